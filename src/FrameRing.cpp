/*
 * Keeps one matcher's newest frames in a circular store and computes distances from one of them to
 * a run of the partner ring's frames. Each stored frame goes into its slot and, while batching is
 * possible, into a tiled copy that the partner reads. init() has to come before the first store or
 * row, because the slots and the scratch row have no size until then.
 */
#include "FrameRing.h"

#include <utility>

FrameRing::FrameRing(int blockSize, DistanceMetric::Implementation implementation) :
    m_blockSize(blockSize),
    m_implementation(implementation),
    m_featureSize(-1),
    m_uniformFrames(true)
{
}

void
FrameRing::init()
{
    m_frames.assign(size_t(m_blockSize), std::vector<double>());
    m_row.assign(size_t(m_blockSize), 0.0);
}

void
FrameRing::store(int k, std::vector<double> frame)
{
    const int s = k % m_blockSize;
    // Must come before the move below, which gives the frame's contents away.
    storeLanes(frame, s);
    m_frames[size_t(s)] = std::move(frame);
}

void
FrameRing::storeLanes(const std::vector<double> &frame, int s)
{
    const int size = int(frame.size());
    const int columns = 2 * m_blockSize;
    if (m_featureSize < 0) {
        m_featureSize = size;
        if (m_implementation != DistanceMetric::ReferenceImplementation) {
            // Whole tiles, the last one padded.
            const int tiles = (columns + DistanceMetric::tileFrames - 1) / DistanceMetric::tileFrames;
            m_lanes.assign(size_t(tiles) * DistanceMetric::tileFrames * size_t(size), 0.0);
        }
    }
    if (size != m_featureSize) {
        // From now on the rows use the reference, which compares lengths.
        m_uniformFrames = false;
        // m_uniformFrames never becomes true again, so one odd length ends batching for this ring
        // for good.
        m_lanes.clear();
        m_lanes.shrink_to_fit();
    }
    if (!m_uniformFrames || m_lanes.empty()) {
        return;
    }
    // With B = 4, frame 6 fills columns 2 and 6, so a run of four from slot 3 reads columns 3 to 6
    // without wrapping.
    for (int column : {s, s + m_blockSize}) {
        for (int k = 0; k < size; ++k) {
            m_lanes[DistanceMetric::tileIndex(column, k, size)] = frame[size_t(k)];
        }
    }
}

bool
FrameRing::batchesWith(const FrameRing &partner) const
{
    // Only the partner's copy is read, so it alone must be non-empty; it stays empty when the
    // partner uses the reference.
    return m_implementation != DistanceMetric::ReferenceImplementation &&
        m_uniformFrames && partner.m_uniformFrames && m_featureSize > 0 &&
        partner.m_featureSize == m_featureSize && !partner.m_lanes.empty();
}

const double *
FrameRing::rowDistances(const DistanceMetric &metric, int k, const FrameRing &partner,
                        int start, int end)
{
    const std::vector<double> &own = frame(k);
    if (batchesWith(partner)) {
        // The partner's frames start ... end - 1 sit side by side from the
        // column of frame start on.
        metric.calcDistances(own.data(), m_featureSize, partner.m_lanes.data(),
                             start % partner.m_blockSize, end - start, m_row.data(),
                             m_implementation);
    } else {
        for (int j = start; j < end; ++j) {
            m_row[size_t(j - start)] = metric.calcDistance(own, partner.frame(j));
        }
    }
    return m_row.data();
}
