#include "LiveFollow.h"

#include "AudioInput.h"
#include "Failure.h"
#include "ScoreProfile.h"
#include "ScoreRefinement.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace duetto::follow {

ReferenceFrames
referenceFeatures(duetto::AudioInput &reference, const AnalysisSettings &settings,
                  const std::string &what)
{
    reference.setOutputRate(settings.rateHz);
    reference.startWithLeadIn();
    ReferenceFrames frames = featuresOf(reference, settings);
    if (frames.features.empty()) throw duetto::Failure(what + " holds no audio");
    // A score knows which notes sound: its rendering's pitch classes are
    // those of one instrument, while the notes' are what any performance
    // of them holds.
    if (reference.score()) blendScoreProfile(frames, *reference.score(), reference.leadInSec(), settings);
    return frames;
}

std::optional<std::vector<long>>
referenceOnsets(const duetto::AudioInput &reference, const AnalysisSettings &settings)
{
    if (!reference.score()) return std::nullopt;
    // A note starts in the first frame whose centre it has reached.
    std::vector<long> frames;
    for (double sec : duetto::noteOnsetsSec(*reference.score())) {
        const double streamSec = sec + reference.leadInSec();
        frames.push_back(long(std::ceil((streamSec - settings.frameTimeSec(0)) / settings.hopSec())));
    }
    return frames;
}

namespace {

// A reference shorter than this gives too few frames to follow anything.
const double shortReferenceSec = 1.0;

}

std::vector<std::string>
referenceWarnings(const duetto::AudioInput &reference)
{
    std::vector<std::string> warnings = reference.warnings();
    for (const std::string &w : duetto::contentWarnings(reference, "the positions are meaningless")) {
        warnings.push_back(w);
    }
    if (reference.durationSec() < shortReferenceSec) {
        char length[32];
        std::snprintf(length, sizeof length, "%.3f s", reference.durationSec());
        warnings.push_back(reference.what() + " is only " + length +
                           " long: too short to follow a performance against");
    }
    return warnings;
}

LiveFollow::LiveFollow(const AnalysisSettings &settings, ReferenceFrames reference,
                       double referenceEndSec, bool keepPath, EstimateRule rule,
                       double referenceLeadInSec, std::optional<std::vector<long>> referenceOnsets) :
    m_settings(settings),
    m_referenceEndSec(referenceEndSec),
    m_referenceLeadInSec(referenceLeadInSec),
    m_follower(settings, std::move(reference), keepPath, rule, std::move(referenceOnsets)),
    m_extras(m_follower.takesExtras() ? new BandExtras(settings, true) : nullptr),
    m_stream(settings.blockSamples, settings.stepSamples, duetto::HostSpectrum::Transform::HostSdk)
{
}

void
LiveFollow::position(const float *spectrum, int64_t frameNo, const OnPosition &onPosition)
{
    // The last frame's window reaches past the reference's end; no
    // estimate does.
    const double referenceFrame = m_follower.follow(spectrum, m_extras ? &m_extras->of(long(frameNo)) : nullptr);
    onPosition(m_settings.frameTimeSec(double(frameNo)),
               std::min(referenceSec(referenceFrame), m_referenceEndSec),
               m_follower.tempoRatio());
}

double
LiveFollow::referenceSec(double frame) const
{
    return duetto::ownTimeSec(m_settings.frameTimeSec(frame), m_referenceLeadInSec, m_settings.frameTimeSec(0));
}

void
LiveFollow::push(const float *samples, size_t count, const OnPosition &onPosition)
{
    auto onFrame = [&](const float *spectrum, int64_t frameNo) { position(spectrum, frameNo, onPosition); };
    if (!m_extras) {
        m_stream.push(samples, count, onFrame);
        return;
    }
    // A step at a time, the extras' stream first: a frame's extras are
    // ready when it is, and the extras' stream is never more than a step
    // ahead of the frames (it keeps only its newest).
    for (size_t at = 0; at < count; at += m_settings.stepSamples) {
        const size_t n = std::min(m_settings.stepSamples, count - at);
        m_extras->push(samples + at, n);
        m_stream.push(samples + at, n, onFrame);
    }
}

void
LiveFollow::finish(const OnPosition &onPosition)
{
    if (m_extras) m_extras->finish();
    m_stream.finish([&](const float *spectrum, int64_t frameNo) {
        position(spectrum, frameNo, onPosition);
    });
}

duetto::Alignment
LiveFollow::finalPath()
{
    duetto::Alignment alignment;
    alignment.frameOffsetSec = m_settings.frameTimeSec(0);
    // The path's times still count the lead-in, so the duration does too: 10 s of reference after
    // 0.5 s of lead-in give 10.5 s. withoutLeadIns() then takes it out; the live side has none,
    // hence the 0.
    alignment.durationASec = m_referenceEndSec + m_referenceLeadInSec;
    for (const auto &point : m_follower.finalPath()) {
        alignment.path.push_back({ m_settings.frameTimeSec(point.first), m_settings.frameTimeSec(point.second) });
    }
    return duetto::withoutLeadIns(std::move(alignment), m_referenceLeadInSec, 0);
}

}
