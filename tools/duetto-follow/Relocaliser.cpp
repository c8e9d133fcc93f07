/*
 * Finds where a short run of live frames best fits in a whole reference, by dynamic programming
 * over frame distances. The constructor averages the reference into runs of m_step frames and lays
 * it out for batches; start() averages the query the same way and hands both to search() on a
 * worker thread. The worker then turns run indices back into frame indices and leaves them in
 * m_result. That member and m_query have no lock: joining the worker is what makes them free to
 * touch.
 */
#include "Relocaliser.h"

#include <algorithm>
#include <cmath>

#include <sched.h>

namespace duetto::follow {

// m_reference is built from m_step and m_tiles from m_reference, so the header must keep declaring
// them in that order. A step below 1 would stop coarse() from advancing, hence the max.
Relocaliser::Relocaliser(const std::vector<std::vector<double>> &reference, int step,
                         DistanceMetric::DistanceNormalisation norm, float diagonalWeight) :
    m_step(std::max(1, step)),
    m_reference(coarse(reference, m_step)),
    m_tiles(tiled(m_reference, m_reference.empty() ? 0 : int(m_reference.front().size()))),
    m_metric(norm),
    m_diagonalWeight(diagonalWeight)
{
}

Relocaliser::~Relocaliser()
{
    // The worker uses this object's members, and destroying a std::thread that is still joinable
    // ends the program.
    if (m_worker.joinable()) m_worker.join();
}

void
Relocaliser::start(std::vector<std::vector<double>> query, double around, long nearFrames, double farPenalty)
{
    // The old worker must be done before m_query is replaced under it and m_worker is assigned.
    if (m_worker.joinable()) m_worker.join();
    m_query = coarse(query, m_step);
    m_worker = std::thread([this, around, nearFrames, farPenalty] {
        // The search takes what the live frames leave of the processor:
        // on one core it runs only while the follower waits for audio.
        struct sched_param idle = {};
        sched_setscheduler(0, SCHED_IDLE, &idle);
        const double step = double(m_step);
        // Positions and distances shrink by the step, so the penalty per unit grows by it: at step
        // 4, 40 frames away at 0.01 each is 10 runs at 0.04, still 0.4.
        Match match = search(m_reference, m_query, m_metric, m_diagonalWeight,
                             around / step, long(std::ceil(double(nearFrames) / step)), farPenalty * step,
                             &m_tiles, DistanceMetric::defaultImplementation());
        if (match.end >= 0) {
            // The end takes its run's last frame and the start its run's first: at step 4, run 5
            // ends at 23 and starts at 20.
            match.end = match.end * m_step + m_step - 1;
            match.start *= m_step;
        }
        m_result = match;
    });
}

std::vector<std::vector<double>>
Relocaliser::coarse(const std::vector<std::vector<double>> &frames, int step)
{
    std::vector<std::vector<double>> runs;
    for (size_t first = 0; first < frames.size(); first += size_t(step)) {
        const size_t end = std::min(frames.size(), first + size_t(step));
        std::vector<double> sum(frames[first].size(), 0.0);
        for (size_t k = first; k < end; ++k) {
            for (size_t e = 0; e < sum.size() && e < frames[k].size(); ++e) sum[e] += frames[k][e];
        }
        for (double &v : sum) v /= double(end - first);
        runs.push_back(std::move(sum));
    }
    return runs;
}

std::vector<double>
Relocaliser::tiled(const std::vector<std::vector<double>> &frames, int size)
{
    const size_t tile = size_t(DistanceMetric::tileFrames);
    std::vector<double> lanes((frames.size() + tile - 1) / tile * tile * size_t(size), 0.0);
    for (size_t n = 0; n < frames.size(); ++n) {
        for (int k = 0; k < size && size_t(k) < frames[n].size(); ++k) {
            lanes[DistanceMetric::tileIndex(int(n), k, size)] = frames[n][size_t(k)];
        }
    }
    return lanes;
}

Relocaliser::Match
Relocaliser::wait()
{
    // Joining also makes searching() false; a further call returns the same result.
    if (m_worker.joinable()) m_worker.join();
    return m_result;
}

Relocaliser::Match
Relocaliser::search(const std::vector<std::vector<double>> &reference,
                    const std::vector<std::vector<double>> &query,
                    const DistanceMetric &metric, float diagonalWeight,
                    double around, long nearFrames, double farPenalty,
                    const std::vector<double> *tiles, DistanceMetric::Implementation implementation)
{
    Match match;
    const size_t n = reference.size();
    if (n == 0 || query.empty()) return match;
    // One row per query frame over every reference frame: the cheapest
    // path cost into the cell, and the reference frame its path starts at.
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> cost(n), previous(n);
    std::vector<long> from(n), previousFrom(n);
    std::vector<double> distances(n);
    const bool batches = tiles && implementation != DistanceMetric::ReferenceImplementation;
    for (size_t k = 0; k < query.size(); ++k) {
        // A query frame of another size than the reference's can't use the tiles and goes pair by
        // pair.
        if (batches && query[k].size() == reference.front().size()) {
            metric.calcDistances(query[k].data(), int(query[k].size()), tiles->data(), 0, int(n), distances.data(),
                                 implementation);
        } else {
            for (size_t i = 0; i < n; ++i) distances[i] = metric.calcDistance(query[k], reference[i]);
        }
        for (size_t i = 0; i < n; ++i) {
            const double d = distances[i];
            if (k == 0) {
                // A match may start at any reference frame.
                cost[i] = d;
                from[i] = long(i);
                continue;
            }
            double best = previous[i] + d;   // the live side advanced alone
            long start = previousFrom[i];
            if (i > 0) {
                const double diagonal = previous[i - 1] + double(diagonalWeight) * d;
                if (diagonal <= best) {
                    best = diagonal;
                    start = previousFrom[i - 1];
                }
                // cost[i - 1] is already this row's value, so i must ascend. A tie keeps the
                // earlier choice, while the diagonal above wins its ties.
                const double across = cost[i - 1] + d;   // the reference advanced alone
                if (across < best) {
                    best = across;
                    start = from[i - 1];
                }
            }
            cost[i] = best;
            from[i] = start;
        }
        // The row just filled becomes previous, which is also where the scoring below finds the
        // last row.
        std::swap(cost, previous);
        std::swap(from, previousFrom);
    }
    const double steps = double(query.size());
    double bestWeighted = inf;
    for (size_t i = 0; i < n; ++i) {
        // Ten query frames matched to reference frames 40 to 49 divide the cost by 10 + 10.
        const double score = previous[i] / (steps + double(long(i) - previousFrom[i] + 1));
        // Of matches that score alike, the one nearer where the follower
        // was: a performer goes back or on a few bars far more often than
        // across the piece, and a piece repeats itself.
        const double weighted = score * (1.0 + farPenalty * std::fabs(double(i) - around));
        if (weighted < bestWeighted) {
            bestWeighted = weighted;
            match.score = score;
            match.end = long(i);
            match.start = previousFrom[i];
        }
        // Compared without the penalty, so nearScore and match.score are on the same scale.
        if (std::fabs(double(i) - around) <= double(nearFrames)) {
            match.nearScore = std::min(match.nearScore, score);
        }
    }
    // With no finite score, end stays -1, which start() checks before scaling.
    if (!(match.score < inf)) match = Match();
    return match;
}

}
