#include "BandExtras.h"

#include <cmath>

namespace duetto::follow {

namespace {

// Frames kept of a live stream: more than lie between a band frame's end
// and its refinement frame's, with room for the samples of a push ahead of
// the band.
const size_t liveFramesKept = 64;

}

BandExtras::BandExtras(const AnalysisSettings &settings, bool live) :
    m_step(settings.stepSamples),
    m_block(settings.blockSamples),
    m_features(settings.rateHz)
{
    if (live) m_features.keepNewest(liveFramesKept);
}

const std::vector<double> &
BandExtras::of(long bandFrame)
{
    m_values.assign(size_t(parts), 0.0);
    const long taken = refinementFrame(bandFrame);
    if (taken < 0) return m_values;
    const size_t frame = size_t(taken);
    const size_t made = m_features.finished() ? m_features.frames() : m_features.framesMade();
    if (frame >= made || frame < m_features.firstKept()) return m_values;
    size_t at = 0;
    auto part = [&](const float *x, int count) {
        double sum = 0;
        for (int k = 0; k < count; ++k) sum += std::fabs(double(x[k]));
        for (int k = 0; k < count; ++k) m_values[at++] = sum > 0 ? double(x[k]) / sum : 0.0;
    };
    part(m_features.onsets(frame), duetto::RefinementFeatures::onsetSize);
    part(m_features.chroma(frame), duetto::RefinementFeatures::chromaSize);
    return m_values;
}

long
BandExtras::refinementFrame(long bandFrame) const
{
    // Refinement frame m ends at sample m x hop + its window, band frame n
    // at n x step + its block.
    const long end = bandFrame * long(m_step) + long(m_block) - long(m_features.windowSamples());
    if (end < 0) return -1;
    return end / long(m_features.hopSamples());
}

std::vector<std::vector<double>>
BandExtras::all(size_t frames)
{
    std::vector<std::vector<double>> values;
    values.reserve(frames);
    for (size_t n = 0; n < frames; ++n) values.push_back(of(long(n)));
    return values;
}

}
