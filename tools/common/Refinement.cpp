#include "Refinement.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>

namespace duetto {

namespace {

// The largest power of two of at most sec seconds, and at least 64 samples.
size_t powerOfTwoWithin(double sec, int rateHz)
{
    size_t n = 64;
    while (double(n * 2) <= sec * rateHz) n *= 2;
    return n;
}

// Power of a full-scale sine's peak bin under a periodic Hann window of n
// samples, unscaled: (n / 4)^2.
double fullScalePower(size_t n)
{
    return double(n) * double(n) / 16.0;
}

FeatureExtractor::Parameters extractorParameters(int rateHz, size_t block, bool chroma)
{
    FeatureExtractor::Parameters p { float(rateHz), int(block) };
    p.useChromaFrequencyMap = chroma;
    return p;
}

FeatureConditioner::Parameters conditionerParameters(FeatureConditioner::OutputOrder order,
                                                     FeatureConditioner::Normalisation norm)
{
    FeatureConditioner::Parameters p;
    p.order = order;
    p.norm = norm;
    // The features are log powers above the floor: a frame none of whose
    // bands reaches the floor has a total of 0 and gives zeros.
    p.silenceThreshold = 0.0;
    return p;
}

void logPowers(std::vector<double> &features, double floorPower)
{
    for (double &f : features) f = std::log1p(f / floorPower);
}

}

// The sum of absolute differences over the sum of both frames (0 for two
// frames without energy): 0 for equal frames, 1 for frames with nothing in
// common. Both sums run in eight lanes, element k in lane k mod 8, and the
// lanes are added in order: the same bits wherever it runs, and a loop the
// compiler can keep in vector registers.
double frameDistance(const float *x, const float *y, int size)
{
    const int lanes = 8;
    float diff[lanes] = {};
    float total[lanes] = {};
    int k = 0;
    for (; k + lanes <= size; k += lanes) {
        for (int l = 0; l < lanes; ++l) {
            diff[l] += std::fabs(x[k + l] - y[k + l]);
            total[l] += x[k + l] + y[k + l];
        }
    }
    for (int l = 0; k < size; ++k, ++l) {
        diff[l] += std::fabs(x[k] - y[k]);
        total[l] += x[k] + y[k];
    }
    float d = 0.0f;
    float t = 0.0f;
    for (int l = 0; l < lanes; ++l) {
        d += diff[l];
        t += total[l];
    }
    return t > 0.0f ? double(d) / double(t) : 0.0;
}

RefinementFeatures::RefinementFeatures(int rateHz, const RefinementSettings &settings) :
    m_rate(rateHz),
    m_hop(std::max<size_t>(1, size_t(std::lround(settings.hopSec * rateHz)))),
    m_onsetStream(std::max(powerOfTwoWithin(settings.onsetWindowSec, rateHz), m_hop), m_hop),
    m_chromaStream(std::max(powerOfTwoWithin(settings.chromaWindowSec, rateHz),
                            m_onsetStream.blockSize()), m_hop),
    m_bands(extractorParameters(rateHz, m_onsetStream.blockSize(), false)),
    m_pitchClasses(extractorParameters(rateHz, m_chromaStream.blockSize(), true)),
    m_bandRise(conditionerParameters(FeatureConditioner::OutputRectifiedDerivative,
                                     FeatureConditioner::NoNormalisation)),
    m_pitchRise(conditionerParameters(FeatureConditioner::OutputRectifiedDerivative,
                                      FeatureConditioner::NoNormalisation)),
    m_profile(conditionerParameters(FeatureConditioner::OutputFeatures,
                                    FeatureConditioner::NormaliseToSum1))
{
    const double floorRatio = std::pow(10.0, settings.floorDb / 10.0);
    m_onsetFloor = fullScalePower(m_onsetStream.blockSize()) * floorRatio;
    m_chromaFloor = fullScalePower(m_chromaStream.blockSize()) * floorRatio;
    m_offsetSec = HostSpectrum::timeShiftSec(m_chromaStream.blockSize(), rateHz);
    // The shorter onset window starts this much later, so that frame n of
    // both windows has one centre.
    m_skip = (m_chromaStream.blockSize() - m_onsetStream.blockSize()) / 2;
    // One window for both: one transform per frame.
    m_oneWindow = m_skip == 0;
}

void
RefinementFeatures::push(const float *samples, size_t count)
{
    m_pushed += int64_t(count);
    if (m_oneWindow) {
        m_onsetStream.push(samples, count, [this](const float *s, int64_t) {
            onOnsetSpectrum(s);
            onChromaSpectrum(s);
        });
        return;
    }
    m_chromaStream.push(samples, count, [this](const float *s, int64_t) { onChromaSpectrum(s); });
    const size_t skipped = std::min(m_skip, count);
    m_skip -= skipped;
    m_onsetStream.push(samples + skipped, count - skipped,
                       [this](const float *s, int64_t) { onOnsetSpectrum(s); });
}

void
RefinementFeatures::finish()
{
    m_finished = true;
    if (m_oneWindow) {
        m_onsetStream.finish([this](const float *s, int64_t) {
            onOnsetSpectrum(s);
            onChromaSpectrum(s);
        });
    }
    m_chromaStream.finish([this](const float *s, int64_t) { onChromaSpectrum(s); });
    m_onsetStream.finish([this](const float *s, int64_t) { onOnsetSpectrum(s); });
    // The onset window, starting later, may have one frame fewer or more
    // at the end; only the frames both have count.
    m_frames = std::min(m_onsetFrames, m_chromaFrames);
    const size_t kept = m_frames - m_first;
    m_onsets.resize(kept * onsetSize);
    m_level.resize(kept);
    m_chroma.resize(kept * chromaSize);
    m_chromaOnsets.resize(kept * chromaSize);
    m_onsets.shrink_to_fit();
    m_level.shrink_to_fit();
    m_chroma.shrink_to_fit();
    m_chromaOnsets.shrink_to_fit();
}

void
RefinementFeatures::onOnsetSpectrum(const float *spectrum)
{
    std::vector<double> bands = m_bands.process(spectrum);
    double total = 0.0;
    for (double b : bands) total += b;
    m_level.push_back(float(total > 0.0 ? 10.0 * std::log10(total / fullScalePower(m_onsetStream.blockSize()))
                                        : -200.0));
    logPowers(bands, m_onsetFloor);
    for (double r : m_bandRise.process(bands)) m_onsets.push_back(float(r));
    ++m_onsetFrames;
    dropOld();
}

void
RefinementFeatures::onChromaSpectrum(const float *spectrum)
{
    std::vector<double> classes = m_pitchClasses.process(spectrum);
    logPowers(classes, m_chromaFloor);
    for (double r : m_pitchRise.process(classes)) m_chromaOnsets.push_back(float(r));
    for (double p : m_profile.process(classes)) m_chroma.push_back(float(p));
    ++m_chromaFrames;
    dropOld();
}

void
RefinementFeatures::dropOld()
{
    // Dropped a batch at a time, once twice as many as are kept are held,
    // so that each frame is moved about once.
    if (m_keep == 0 || framesMade() - m_first < 2 * m_keep) return;
    const size_t drop = framesMade() - m_keep - m_first;
    m_onsets.erase(m_onsets.begin(), m_onsets.begin() + long(drop * onsetSize));
    m_level.erase(m_level.begin(), m_level.begin() + long(drop));
    m_chroma.erase(m_chroma.begin(), m_chroma.begin() + long(drop * chromaSize));
    m_chromaOnsets.erase(m_chromaOnsets.begin(), m_chromaOnsets.begin() + long(drop * chromaSize));
    m_first += drop;
}

namespace {

// The frames one search compares: a file's refinement frames, or those
// frames pooled a few at a time for the wide search.
struct FrameView {
    size_t frames = 0;
    double hopSamples = 1;
    int rateHz = 1;
    double offsetSec = 0;
    const float *onsets = nullptr;
    const float *chromaOnsets = nullptr;
    const float *chroma = nullptr;
    // Frames before firstSound and after lastSound are the file's leading
    // and trailing silence.
    long firstSound = 0;
    long lastSound = -1;

    double timeOf(double n) const { return n * hopSamples / rateHz + offsetSec; }
    double frameOf(double t) const { return (t - offsetSec) * rateHz / hopSamples; }
};

FrameView viewOf(const RefinementFeatures &f)
{
    FrameView v;
    v.frames = f.frames();
    v.hopSamples = double(f.hopSamples());
    v.rateHz = f.rateHz();
    v.offsetSec = f.offsetSec();
    if (f.frames() > 0) {
        v.onsets = f.onsets(0);
        v.chromaOnsets = f.chromaOnsets(0);
        v.chroma = f.chroma(0);
    }
    return v;
}

// A file's frames pooled `count` at a time: the rises summed, the profile
// summed (the distance does not see the scale), frame k made of frames
// k × count to k × count + count - 1 and centred among them. A last,
// shorter group is pooled as far as it goes.
struct PooledFrames {
    std::vector<float> onsets, chromaOnsets, chroma;
    FrameView view;

    PooledFrames(const RefinementFeatures &f, size_t count)
    {
        const size_t frames = (f.frames() + count - 1) / count;
        const int o = RefinementFeatures::onsetSize, c = RefinementFeatures::chromaSize;
        onsets.assign(frames * o, 0.0f);
        chromaOnsets.assign(frames * c, 0.0f);
        chroma.assign(frames * c, 0.0f);
        for (size_t n = 0; n < f.frames(); ++n) {
            const size_t k = n / count;
            for (int e = 0; e < o; ++e) onsets[k * o + e] += f.onsets(n)[e];
            for (int e = 0; e < c; ++e) chromaOnsets[k * c + e] += f.chromaOnsets(n)[e];
            for (int e = 0; e < c; ++e) chroma[k * c + e] += f.chroma(n)[e];
        }
        view.frames = frames;
        view.hopSamples = double(f.hopSamples()) * double(count);
        view.rateHz = f.rateHz();
        view.offsetSec = f.timeOf(double(count - 1) / 2.0);
        view.onsets = onsets.data();
        view.chromaOnsets = chromaOnsets.data();
        view.chroma = chroma.data();
    }
};

// The first and last frames of f that are louder than its silence: above
// the level share of the way from its quiet frames (the 5th percentile of
// its levels, at least the floor) up to its loud ones (the 95th). None:
// first past last.
std::pair<long, long> soundingFrames(const RefinementFeatures &f, double share, double floorDb)
{
    if (f.frames() == 0 || share <= 0) return { 0, long(f.frames()) - 1 };
    std::vector<float> levels(f.frames());
    for (size_t n = 0; n < f.frames(); ++n) levels[n] = f.levelDb(n);
    const size_t loudRank = levels.size() * 95 / 100, quietRank = levels.size() * 5 / 100;
    std::nth_element(levels.begin(), levels.begin() + long(loudRank), levels.end());
    const double loud = levels[loudRank];
    std::nth_element(levels.begin(), levels.begin() + long(quietRank), levels.begin() + long(loudRank));
    const double floor = std::max(double(levels[quietRank]), floorDb);
    const double quiet = floor + share * (loud - floor);
    long first = 0, last = long(f.frames()) - 1;
    while (first <= last && f.levelDb(size_t(first)) <= quiet) ++first;
    while (last >= first && f.levelDb(size_t(last)) <= quiet) --last;
    return { first, last };
}

// What one search over a corridor found.
struct Search {
    std::string reason;                       // empty: found
    std::vector<std::pair<long, long>> cells; // frames of A and B, first to last
    double contrast = 0;
    size_t visited = 0;
};

// Aligns the frames of a and b again between the frames at or after the
// first of points and at or before the last, within radiusSec along B of
// points (a path, in order, drawn on the frames' grid), by dynamic
// programming over the corridor's cells only.
Search corridorSearch(const std::vector<TimePair> &points, const FrameView &a, const FrameView &b,
                      double radiusSec, const RefinementSettings &settings)
{
    Search result;
    const TimePair &from = points.front();
    const TimePair &to = points.back();
    auto clampTo = [](long x, size_t n) { return std::min(std::max(x, 0L), long(n) - 1); };
    const double eps = 1e-6;
    const long firstRow = clampTo(long(std::ceil(a.frameOf(from.timeASec) - eps)), a.frames);
    const long firstCol = clampTo(long(std::ceil(b.frameOf(from.timeBSec) - eps)), b.frames);
    const long lastRow = clampTo(long(std::floor(a.frameOf(to.timeASec) + eps)), a.frames);
    const long lastCol = clampTo(long(std::floor(b.frameOf(to.timeBSec) + eps)), b.frames);
    if (lastRow <= firstRow || lastCol <= firstCol) {
        result.reason = "the stretch of shared music is shorter than a frame";
        return result;
    }
    const size_t rows = size_t(lastRow - firstRow) + 1;

    // The path taken in, drawn on the grid: the first and last column it
    // touches in each row of the stretch.
    std::vector<long> first(rows, std::numeric_limits<long>::max());
    std::vector<long> last(rows, -1);
    auto mark = [&](double r, double c) {
        const long i = std::min(std::max(std::lround(r), firstRow), lastRow) - firstRow;
        const long j = std::min(std::max(std::lround(c), firstCol), lastCol);
        first[size_t(i)] = std::min(first[size_t(i)], j);
        last[size_t(i)] = std::max(last[size_t(i)], j);
    };
    mark(double(firstRow), double(firstCol));
    double r0 = a.frameOf(from.timeASec);
    double c0 = b.frameOf(from.timeBSec);
    for (size_t k = 1; k < points.size(); ++k) {
        const double r1 = a.frameOf(points[k].timeASec);
        const double c1 = b.frameOf(points[k].timeBSec);
        const int steps = std::max(1, int(std::ceil(std::max(std::fabs(r1 - r0), std::fabs(c1 - c0)))));
        for (int s = 1; s <= steps; ++s) mark(r0 + (r1 - r0) * s / steps, c0 + (c1 - c0) * s / steps);
        r0 = r1;
        c0 = c1;
    }
    mark(double(lastRow), double(lastCol));
    // Rows the drawing skipped take their neighbours' columns.
    for (size_t i = 1; i < rows; ++i) {
        if (last[i] < 0) {
            first[i] = last[i - 1];
            last[i] = last[i - 1];
        }
    }

    // The corridor: every cell of a row within the radius, along B, of the
    // columns the drawn path takes in that row.
    const long radius = std::max(1L, std::lround(radiusSec * b.rateHz / b.hopSamples));
    std::vector<long> lo(rows), hi(rows);
    for (size_t i = 0; i < rows; ++i) {
        lo[i] = std::max(firstCol, first[i] - radius);
        hi[i] = std::min(lastCol, last[i] + radius);
    }

    // Cumulative cost over the corridor, a row at a time; each cell keeps
    // the step it was reached by.
    enum Step : uint8_t { Start = 0, Diagonal = 1, AlongA = 2, AlongB = 3 };
    std::vector<size_t> rowStart(rows + 1, 0);
    for (size_t i = 0; i < rows; ++i) rowStart[i + 1] = rowStart[i] + size_t(hi[i] - lo[i] + 1);
    std::vector<uint8_t> steps(rowStart[rows]);
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> previous, current;
    double corridorTotal = 0.0;
    const int onsetSize = RefinementFeatures::onsetSize, chromaSize = RefinementFeatures::chromaSize;
    // Silence matches silence: a cell in both files' leading silence, or in
    // both files' trailing silence, costs nothing, so that the path waits
    // there and meets the first and last notes of both at once.
    auto distance = [&](size_t i, size_t j) {
        if ((long(i) < a.firstSound && long(j) < b.firstSound) || (long(i) > a.lastSound && long(j) > b.lastSound)) {
            return 0.0;
        }
        double d = 0.0;
        if (settings.onsetWeight > 0) {
            d += settings.onsetWeight * frameDistance(a.onsets + i * onsetSize, b.onsets + j * onsetSize, onsetSize);
        }
        if (settings.chromaOnsetWeight > 0) {
            d += settings.chromaOnsetWeight *
                 frameDistance(a.chromaOnsets + i * chromaSize, b.chromaOnsets + j * chromaSize, chromaSize);
        }
        if (settings.chromaWeight > 0) {
            d += settings.chromaWeight * frameDistance(a.chroma + i * chromaSize, b.chroma + j * chromaSize, chromaSize);
        }
        return d;
    };
    // The distances of a block of rows at a time, rows shared out among
    // threads (each cell computed alone, so the bits do not depend on the
    // threads), then the block's sums in row order.
    const size_t blockRows = 2048;
    const size_t threads = std::max<size_t>(1, std::min<size_t>(8, std::thread::hardware_concurrency()));
    std::vector<double> cellDistance;
    for (size_t block = 0; block < rows; block += blockRows) {
        const size_t end = std::min(rows, block + blockRows);
        cellDistance.assign(rowStart[end] - rowStart[block], 0.0);
        const size_t rowsEach = (end - block + threads - 1) / threads;
        std::vector<std::thread> workers;
        for (size_t t = 0; t < threads && block + t * rowsEach < end; ++t) {
            workers.emplace_back([&, t] {
                for (size_t i = block + t * rowsEach; i < std::min(end, block + (t + 1) * rowsEach); ++i) {
                    for (long j = lo[i]; j <= hi[i]; ++j) {
                        cellDistance[rowStart[i] - rowStart[block] + size_t(j - lo[i])] =
                            distance(size_t(firstRow) + i, size_t(j));
                    }
                }
            });
        }
        for (std::thread &w : workers) w.join();
        for (size_t i = block; i < end; ++i) {
            current.assign(size_t(hi[i] - lo[i] + 1), inf);
            for (long j = lo[i]; j <= hi[i]; ++j) {
                const double d = cellDistance[rowStart[i] - rowStart[block] + size_t(j - lo[i])];
                corridorTotal += d;
                double best = inf;
                uint8_t step = Start;
                if (i == 0 && j == firstCol) {
                    best = d;
                } else {
                    if (i > 0 && j - 1 >= lo[i - 1] && j - 1 <= hi[i - 1]) {
                        best = previous[size_t(j - 1 - lo[i - 1])] + settings.diagonalWeight * d;
                        step = Diagonal;
                    }
                    if (i > 0 && j >= lo[i - 1] && j <= hi[i - 1]) {
                        const double c = previous[size_t(j - lo[i - 1])] + d;
                        if (c < best) { best = c; step = AlongA; }
                    }
                    if (j > lo[i]) {
                        const double c = current[size_t(j - 1 - lo[i])] + d;
                        if (c < best) { best = c; step = AlongB; }
                    }
                }
                current[size_t(j - lo[i])] = best;
                steps[rowStart[i] + size_t(j - lo[i])] = step;
            }
            previous.swap(current);
        }
    }
    result.visited = steps.size();

    // Back from the last cell to the first.
    long i = long(rows) - 1, j = lastCol;
    double pathTotal = 0.0;
    while (true) {
        result.cells.push_back({ firstRow + i, j });
        pathTotal += distance(size_t(firstRow + i), size_t(j));
        const uint8_t step = steps[rowStart[size_t(i)] + size_t(j - lo[size_t(i)])];
        if (step == Start) break;
        if (step != AlongB) --i;
        if (step != AlongA) --j;
    }
    std::reverse(result.cells.begin(), result.cells.end());

    const double corridorMean = corridorTotal / double(steps.size());
    const double pathMean = pathTotal / double(result.cells.size());
    result.contrast = corridorMean > 0.0 ? 1.0 - pathMean / corridorMean : 0.0;
    if (result.cells.front() != std::make_pair(firstRow, firstCol)) {
        result.reason = "the corridor does not reach both starts";
    }
    return result;
}

// The sum of a frame's band onsets: how much louder it is than the frame
// before.
double onsetStrength(const RefinementFeatures &f, size_t n)
{
    const float *o = f.onsets(n);
    float s = 0.0f;
    for (int k = 0; k < RefinementFeatures::onsetSize; ++k) s += o[k];
    return double(s);
}

// The cells of a path (frames of A and B, in order), straight between the
// notes. A note of A is a frame whose onset strength is the largest within
// settings.onsetFrames either side (the first of equals) and at least
// settings.onsetShare of the 95th percentile of A's along the path, more
// than a window after A's start; it keeps one cell, that within
// settings.onsetFrames rows of it whose frame of B has the strongest onset. Between two such cells at most
// settings.straightSec apart in both files the path is drawn as the
// straight line between them; before the first note and after the last,
// and across longer gaps, it stays as it was. Inside a held note nothing
// tells one pairing of frames from another, and the search's cheapest path
// may hold one file and then run diagonally; the line keeps the tempo
// between the notes instead.
std::vector<std::pair<long, long>> straightened(const std::vector<std::pair<long, long>> &cells,
                                                const RefinementFeatures &a, const RefinementFeatures &b,
                                                const RefinementSettings &settings)
{
    if (settings.onsetShare <= 0 || cells.size() < 3) return cells;
    const long firstRow = cells.front().first, lastRow = cells.back().first;
    std::vector<double> strength(size_t(lastRow - firstRow + 1));
    for (long i = firstRow; i <= lastRow; ++i) strength[size_t(i - firstRow)] = onsetStrength(a, size_t(i));
    std::vector<double> sorted = strength;
    const size_t rank = sorted.size() * 95 / 100;
    std::nth_element(sorted.begin(), sorted.begin() + long(rank), sorted.end());
    const double least = settings.onsetShare * sorted[rank];
    const long reach = std::max(0L, long(settings.onsetFrames));
    const long rows = long(strength.size());
    // A note that sounds from a file's start has no earlier frame without
    // it: the frames within a window of the start show no onset of their
    // own, and are no notes (in A) and no matches for one (in B).
    auto firstSeen = [](const RefinementFeatures &f) {
        return long(std::ceil(2.0 * f.offsetSec() * f.rateHz() / double(f.hopSamples())));
    };
    const long firstA = firstSeen(a), firstB = firstSeen(b);
    auto isNote = [&](long i) {
        const double si = strength[size_t(i)];
        if (firstRow + i < firstA || si <= 0 || si < least) return false;
        for (long k = std::max(0L, i - reach); k <= std::min(rows - 1, i + reach); ++k) {
            if (strength[size_t(k)] > si || (k < i && strength[size_t(k)] == si)) return false;
        }
        return true;
    };
    // The cells the notes keep, in path order (none at either end).
    std::vector<size_t> kept;
    size_t k = 1;
    for (long i = 0; i < rows; ++i) {
        if (!isNote(i)) continue;
        const long row = firstRow + i;
        while (k + 1 < cells.size() && cells[k].first < row - reach) ++k;
        size_t best = 0;
        double bestStrength = 0.0;
        for (size_t m = k; m + 1 < cells.size() && cells[m].first <= row + reach; ++m) {
            if ((!kept.empty() && m <= kept.back()) || cells[m].second < firstB) continue;
            const double sb = onsetStrength(b, size_t(cells[m].second));
            if (best == 0 || sb > bestStrength) {
                best = m;
                bestStrength = sb;
            }
        }
        if (best > 0) kept.push_back(best);
    }
    const double hopSec = double(a.hopSamples()) / a.rateHz();
    const long longest = std::lround(settings.straightSec / hopSec);
    std::vector<std::pair<long, long>> out;
    out.reserve(cells.size());
    size_t next = 0;  // the first cell not yet in out
    for (size_t n = 1; n < kept.size(); ++n) {
        const std::pair<long, long> p = cells[kept[n - 1]], q = cells[kept[n]];
        const long di = q.first - p.first, dj = q.second - p.second;
        if (di > longest || dj > longest) continue;
        out.insert(out.end(), cells.begin() + long(next), cells.begin() + long(kept[n - 1]) + 1);
        const long steps = std::max(di, dj);
        for (long s = 1; s < steps; ++s) {
            out.push_back({ p.first + long(std::floor(double(di) * double(s) / double(steps) + 0.5)),
                            p.second + long(std::floor(double(dj) * double(s) / double(steps) + 0.5)) });
        }
        next = kept[n];
    }
    out.insert(out.end(), cells.begin() + long(next), cells.end());
    return out;
}

// Appends p to path where it moves on from the path's last point (or, for
// an empty path, from start) in either file and goes back in neither.
void appendAfter(std::vector<TimePair> &path, const TimePair &start, const TimePair &p)
{
    const TimePair &before = path.empty() ? start : path.back();
    if (p.timeASec >= before.timeASec && p.timeBSec >= before.timeBSec &&
        (p.timeASec > before.timeASec || p.timeBSec > before.timeBSec)) {
        path.push_back(p);
    }
}

}

Refinement
refinePath(const std::vector<TimePair> &path, double frameOffsetSec,
           const RefinementFeatures &a, const RefinementFeatures &b,
           const RefinementSettings &settings)
{
    Refinement result;
    result.frameOffsetSec = frameOffsetSec;
    if (a.frames() == 0 || b.frames() == 0 || path.empty()) {
        result.reason = "nothing to refine";
        return result;
    }

    // Only the music both files share is refined: the long holds at the
    // ends of the path (one file's leading silence, the shorter file's end)
    // stay as they are, so that the time map still finds where they meet
    // the music. sharedFrom is the last point of the path kept before the
    // refined stretch (-1: its start, frame 0 of both), sharedTo the first
    // kept after it (path.size(): none).
    Alignment whole;
    whole.path = path;
    whole.frameOffsetSec = frameOffsetSec;
    whole.durationASec = whole.durationBSec = std::numeric_limits<double>::max();
    const TimeMap map(whole, false);
    long sharedFrom = -1;
    size_t sharedTo = path.size();
    for (size_t k = 0; k < path.size(); ++k) {
        const TimePair &p = path[k];
        if (p.timeASec == map.knots().front().key && p.timeBSec == map.firstValueSec() && p.timeASec > frameOffsetSec) {
            sharedFrom = long(k);
        }
        if (p.timeASec == map.lastKeySec() && p.timeBSec == map.lastValueSec() && sharedTo == path.size() &&
            k + 1 < path.size()) {
            sharedTo = k;
        }
    }
    if (long(sharedTo) <= sharedFrom) {
        result.reason = "the path shows no music the files share";
        return result;
    }
    const TimePair origin { frameOffsetSec, frameOffsetSec };
    const TimePair from = sharedFrom < 0 ? origin : path[size_t(sharedFrom)];
    const TimePair to = sharedTo < path.size() ? path[sharedTo] : path.back();
    const TimePair end = path.back();
    const double hop = double(a.hopSamples()) / a.rateHz();

    // Before the shared music the time map runs one to one back from where
    // it starts, and after it on from where it ends. The path says the same:
    // a leading hold at the start of the file with the shorter lead-in, then
    // a diagonal to the shared music; after it, a diagonal on to the end of
    // the shorter file, then a hold to the path's end. The search starts and
    // ends a corridor's width into these diagonals, so that it places the
    // music's first and last notes itself.
    std::vector<TimePair> leadIn, tail, stretch;
    const long reach = std::lround(settings.corridorSec / hop);
    if (sharedFrom >= 0) {
        const long diagonal = long(std::floor((std::min(from.timeASec, from.timeBSec) - frameOffsetSec) / hop + 1e-6));
        const TimePair corner { from.timeASec - diagonal * hop, from.timeBSec - diagonal * hop };
        // The hold, along the file with the longer lead-in, on the grid
        // back from the corner.
        const bool alongB = corner.timeBSec - frameOffsetSec > corner.timeASec - frameOffsetSec;
        const double held = alongB ? corner.timeBSec - frameOffsetSec : corner.timeASec - frameOffsetSec;
        const long holdSteps = long(std::ceil(held / hop - 1e-6));
        for (long k = holdSteps - 1; k >= 1; --k) {
            appendAfter(leadIn, origin, alongB ? TimePair { corner.timeASec, corner.timeBSec - k * hop }
                                               : TimePair { corner.timeASec - k * hop, corner.timeBSec });
        }
        const long kept = std::max(0L, diagonal - reach);
        for (long k = 0; k <= kept; ++k) {
            appendAfter(leadIn, origin, TimePair { corner.timeASec + k * hop, corner.timeBSec + k * hop });
        }
        for (long k = kept; k < diagonal; ++k) {
            stretch.push_back({ corner.timeASec + k * hop, corner.timeBSec + k * hop });
        }
        stretch.push_back(from);
    } else {
        stretch.push_back(origin);
    }
    for (size_t k = size_t(sharedFrom + 1); k <= std::min(sharedTo, path.size() - 1); ++k) stretch.push_back(path[k]);
    if (sharedTo < path.size() - 1) {
        const long diagonal = long(std::floor(std::min(end.timeASec - to.timeASec, end.timeBSec - to.timeBSec) / hop + 1e-6));
        const TimePair corner { to.timeASec + diagonal * hop, to.timeBSec + diagonal * hop };
        const long searched = std::min(diagonal, reach);
        for (long k = 1; k <= searched; ++k) stretch.push_back({ to.timeASec + k * hop, to.timeBSec + k * hop });
        for (long k = searched + 1; k <= diagonal; ++k) tail.push_back({ to.timeASec + k * hop, to.timeBSec + k * hop });
        const bool alongB = end.timeBSec - corner.timeBSec > end.timeASec - corner.timeASec;
        const double held = alongB ? end.timeBSec - corner.timeBSec : end.timeASec - corner.timeASec;
        const long holdSteps = long(std::ceil(held / hop - 1e-6));
        for (long k = 1; k < holdSteps; ++k) {
            tail.push_back(alongB ? TimePair { corner.timeASec, corner.timeBSec + k * hop }
                                  : TimePair { corner.timeASec + k * hop, corner.timeBSec });
        }
        tail.push_back(end);
    }

    // A wide search first, over frames pooled a few at a time, then the
    // narrow one on the refinement's frames around what it found.
    FrameView fineA = viewOf(a), fineB = viewOf(b);
    const std::pair<long, long> soundA = soundingFrames(a, settings.silenceShare, settings.floorDb),
                                soundB = soundingFrames(b, settings.silenceShare, settings.floorDb);
    fineA.firstSound = soundA.first;
    fineA.lastSound = soundA.second;
    fineB.firstSound = soundB.first;
    fineB.lastSound = soundB.second;
    std::vector<TimePair> around = stretch;
    bool searchedWide = false;
    if (settings.searchSec > settings.corridorSec && settings.poolFrames > 1) {
        const size_t pool = size_t(settings.poolFrames);
        PooledFrames coarseA(a, pool), coarseB(b, pool);
        coarseA.view.firstSound = fineA.firstSound / long(pool);
        coarseA.view.lastSound = fineA.lastSound / long(pool);
        coarseB.view.firstSound = fineB.firstSound / long(pool);
        coarseB.view.lastSound = fineB.lastSound / long(pool);
        const Search wide = corridorSearch(stretch, coarseA.view, coarseB.view, settings.searchSec, settings);
        result.cells += wide.visited;
        result.searchContrast = wide.contrast;
        if (wide.reason.empty()) {
            searchedWide = true;
            around.assign(1, stretch.front());
            for (const auto &cell : wide.cells) {
                const TimePair p { coarseA.view.timeOf(double(cell.first)), coarseB.view.timeOf(double(cell.second)) };
                if (p.timeASec < stretch.back().timeASec && p.timeBSec < stretch.back().timeBSec) {
                    appendAfter(around, stretch.front(), p);
                }
            }
            around.push_back(stretch.back());
        }
    }
    const Search narrow = corridorSearch(around, fineA, fineB, settings.corridorSec, settings);
    result.cells += narrow.visited;
    result.contrast = narrow.contrast;
    if (!narrow.reason.empty()) {
        result.reason = narrow.reason;
        return result;
    }
    const std::vector<std::pair<long, long>> cells = straightened(narrow.cells, a, b, settings);
    // Against a file without sound (no frame above the floor), any path
    // through the other file's quiet frames looks good.
    const long firstRow = cells.front().first, firstCol = cells.front().second;
    const long lastRow = cells.back().first, lastCol = cells.back().second;
    for (const auto &file : { std::make_pair("A", &a), std::make_pair("B", &b) }) {
        const RefinementFeatures &f = *file.second;
        const long lastFrame = &f == &a ? lastRow : lastCol;
        bool sound = false;
        for (long n = &f == &a ? firstRow : firstCol; n <= lastFrame && !sound; ++n) {
            sound = f.levelDb(size_t(n)) > settings.floorDb;
        }
        if (!sound) {
            result.reason = std::string(file.first) + " has no sound along the path";
            return result;
        }
    }
    // Noise against noise matches as well on the path as around it within
    // the narrow corridor, but not as well as real music does against the
    // wide search's corridor: that search's contrast decides, where there is one.
    if ((searchedWide ? result.searchContrast : result.contrast) < settings.minContrast) {
        result.reason = "the path's frames match no better than the frames around them";
        return result;
    }

    // The lead-in, the stretch (its first cell only where it is not the
    // point before it), the tail.
    result.refined = true;
    result.path = leadIn;
    for (const auto &cell : cells) {
        appendAfter(result.path, origin, TimePair { a.timeOf(double(cell.first)), b.timeOf(double(cell.second)) });
    }
    for (const TimePair &p : tail) appendAfter(result.path, origin, p);
    if (result.path.empty()) result.path.push_back(path.front());
    return result;
}

Alignment
refined(const Alignment &alignment, const RefinementFeatures &a, const RefinementFeatures &b,
        const RefinementSettings &settings)
{
    Alignment out = alignment;
    const Refinement r = refinePath(alignment.path, alignment.frameOffsetSec, a, b, settings);
    if (!r.refined) {
        out.warnings.push_back("the path was not refined (" + r.reason + "): it is the plug-in's");
        return out;
    }
    out.path = r.path;
    return out;
}

}
