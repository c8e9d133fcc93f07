#ifndef DUETTO_FOLLOW_RELOCALISER_H
#define DUETTO_FOLLOW_RELOCALISER_H

#include "DistanceMetric.h"

#include <limits>
#include <thread>
#include <vector>

namespace duetto::follow {

// Finds where in the whole reference the last few seconds of live input
// were played: a subsequence alignment of those live frames against every
// reference frame, free to start and end anywhere in the reference, with
// the band's distances (DistanceMetric) and its step weights (a diagonal
// step costs diagonalWeight times the distance, a straight one the
// distance). A match is scored by its path cost over its length in steps
// (live frames plus reference frames), as the band's frontier is.
//
// The search runs at a coarser step than the band: both the reference and
// the query are averaged over runs of `step` frames first, which makes a
// search step x step times cheaper and still places the match within a
// run (the band that starts there finds the frame). The distances of each
// query frame to every reference frame are taken in batches
// (DistanceMetric::calcDistances), which give the bits of calcDistance
// pair by pair, in a fraction of the time. A search runs on a thread of
// its own, so that the live frames keep coming while it runs; the caller
// collects it with wait().
class Relocaliser {
public:
    struct Match {
        long end = -1;       // the reference frame matched to the query's last frame
        long start = -1;     // ... and to its first
        double score = std::numeric_limits<double>::infinity();   // the best match's cost per step
        // The best score of a match ending within nearFrames of the
        // position the search was asked about (where the follower was).
        double nearScore = std::numeric_limits<double>::infinity();
    };

    Relocaliser(const std::vector<std::vector<double>> &reference, int step,
                DistanceMetric::DistanceNormalisation norm, float diagonalWeight);
    ~Relocaliser();
    Relocaliser(const Relocaliser &) = delete;
    Relocaliser &operator=(const Relocaliser &) = delete;

    // Starts a search for query (live frames, oldest first); around is
    // the reference frame the follower placed the query's last frame at.
    // The match given is the one whose score, raised by farPenalty for
    // every frame its end lies from around, is lowest. A search still
    // running is waited for and dropped first.
    void start(std::vector<std::vector<double>> query, double around, long nearFrames, double farPenalty = 0);

    bool searching() const { return m_worker.joinable(); }

    // The result of the search started last (waiting for it to end).
    Match wait();

    // Frames averaged over runs of step frames (a shorter last run too).
    static std::vector<std::vector<double>> coarse(const std::vector<std::vector<double>> &frames, int step);

    // Frames of size features in the batch layout (DistanceMetric::tileIndex).
    static std::vector<double> tiled(const std::vector<std::vector<double>> &frames, int size);

    // The search itself, on the calling thread, at the frames' own step.
    // With tiles (reference in the batch layout, tiled()) and an
    // implementation other than ReferenceImplementation, each query
    // frame's distances are taken in one batch; otherwise one pair at a
    // time. The bits, and so the match, are the same either way.
    static Match search(const std::vector<std::vector<double>> &reference,
                        const std::vector<std::vector<double>> &query,
                        const DistanceMetric &metric, float diagonalWeight,
                        double around, long nearFrames, double farPenalty = 0,
                        const std::vector<double> *tiles = nullptr,
                        DistanceMetric::Implementation implementation = DistanceMetric::ReferenceImplementation);

private:
    int m_step;
    std::vector<std::vector<double>> m_reference;   // coarse
    std::vector<double> m_tiles;                    // ... in the batch layout
    DistanceMetric m_metric;
    float m_diagonalWeight;
    std::thread m_worker;
    std::vector<std::vector<double>> m_query;
    Match m_result;
};

}

#endif
