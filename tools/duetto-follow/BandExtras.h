#ifndef DUETTO_FOLLOW_BANDEXTRAS_H
#define DUETTO_FOLLOW_BANDEXTRAS_H

#include "AnalysisSettings.h"
#include "Refinement.h"

#include <vector>

namespace duetto::follow {

// What the follower's band may compare beside the conditioned features
// (EstimateRule: bandOnsetWeight, bandChromaWeight): a refinement's frames
// (RefinementFeatures: the rise of the 84 band powers on a loudness scale,
// then the 13 values of the pitch-class profile, over a window twice the
// band's), each part normalised to sum 1. Two instruments playing the same
// notes differ in them far less than in the conditioned features.
//
// Band frame n takes the newest refinement frame whose window has ended by
// the end of its own, so that a live frame's values never wait for samples
// after it; the reference's frames are taken by the same rule, so that
// both sides' values lie alike in time. Fed samples at the analysis rate,
// from the first, in order.
class BandExtras {
public:
    static const int parts = duetto::RefinementFeatures::onsetSize + duetto::RefinementFeatures::chromaSize;

    // With live, only the newest frames are kept, for a stream of any length.
    BandExtras(const AnalysisSettings &settings, bool live);

    void push(const float *samples, size_t count) { m_features.push(samples, count); }
    void finish() { m_features.finish(); }

    // The values of band frame n (parts of them; zeros before the first
    // refinement frame that has ended by then). Live: only once the frame's
    // samples are all pushed, and never for a frame older than the newest
    // few.
    const std::vector<double> &of(long bandFrame);

    // The refinement frame band frame n takes (-1: none, the band frame
    // ends before the first refinement window does), whichever frames are
    // made or kept; its window starts at that times hopSamples().
    long refinementFrame(long bandFrame) const;
    size_t hopSamples() const { return m_features.hopSamples(); }
    size_t windowSamples() const { return m_features.windowSamples(); }

    // Every band frame's values, of `frames` band frames (a whole input,
    // pushed and finished).
    std::vector<std::vector<double>> all(size_t frames);

private:
    size_t m_step;
    size_t m_block;
    duetto::RefinementFeatures m_features;
    std::vector<double> m_values;
};

}

#endif
