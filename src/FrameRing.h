#ifndef DUETTO_FRAME_RING_H
#define DUETTO_FRAME_RING_H

#include "DistanceMetric.h"

#include <vector>

/**
 * The last B frames one matcher has consumed (frame k in slot k mod B), and
 * the distances of a new row against them.
 *
 * Besides the frames themselves the ring keeps a copy in the batch layout of
 * DistanceMetric::calcDistances (tiles of frames, element by element), so
 * that the partner computes a whole row's distances many frames at a time.
 * The copy is kept while every frame has the length of the first and the
 * implementation is not the reference; otherwise rows are computed one
 * calcDistance at a time, which also asserts equal lengths.
 */
class FrameRing
{
public:
    /** B slots; nothing is allocated until init(). */
    FrameRing(int blockSize, DistanceMetric::Implementation implementation);

    /** Allocates the B slots and the scratch row. */
    void init();

    /** Stores frame k (in slot k mod B), replacing frame k - B. */
    void store(int k, std::vector<double> frame);

    /** Frame k, one of the B newest stored. */
    const std::vector<double> &frame(int k) const {
        return m_frames[size_t(k % m_blockSize)];
    }

    /**
     * The distances of own frame k (as f1) to the partner's frames start to
     * end - 1 (as f2), end > start and end - start <= B, into a scratch row
     * that this ring reuses: entry n is the distance to frame start + n.
     * Valid until the next call.
     */
    const double *rowDistances(const DistanceMetric &metric, int k, const FrameRing &partner,
                               int start, int end);

    DistanceMetric::Implementation implementation() const { return m_implementation; }

private:
    friend struct MatcherTestAccess;

    /** Keeps the batch-layout copy up to date with slot s. */
    void storeLanes(const std::vector<double> &frame, int s);

    /** Whether rows against partner may be computed from its batch-layout copy. */
    bool batchesWith(const FrameRing &partner) const;

    int m_blockSize;
    DistanceMetric::Implementation m_implementation;
    std::vector<std::vector<double>> m_frames;

    /** Elements of the first frame stored; -1 before it. */
    int m_featureSize;

    /** Whether every frame stored so far had m_featureSize elements. */
    bool m_uniformFrames;

    /**
     * The ring in the batch layout, twice over: the frame in slot s is frame
     * s and frame s + B of the layout, so the B newest frames follow one
     * another from any starting slot.
     */
    std::vector<double> m_lanes;

    /** The row computed last (B entries). */
    std::vector<double> m_row;
};

#endif
