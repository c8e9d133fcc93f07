#ifndef DUETTO_FOLLOW_LIVEFOLLOW_H
#define DUETTO_FOLLOW_LIVEFOLLOW_H

#include "Alignment.h"
#include "AnalysisSettings.h"
#include "BandExtras.h"
#include "Follower.h"
#include "HostSpectrum.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace duetto { class AudioInput; }

namespace duetto::follow {

// The reference's frames (its conditioned features and their BandExtras),
// read at the analysis rate from its first sample (a score's after its
// lead-in, AudioInput::startWithLeadIn). Throws Failure naming it (what)
// when it holds no audio.
ReferenceFrames referenceFeatures(duetto::AudioInput &reference, const AnalysisSettings &settings,
                                  const std::string &what);

// The frames of the reference's features (as referenceFeatures reads
// them) at which a score's notes start, when the reference is a score;
// nothing for a recording.
std::optional<std::vector<long>> referenceOnsets(const duetto::AudioInput &reference,
                                                 const AnalysisSettings &settings);

// The warnings a reference that was read whole deserves, a line each: how
// it decoded, silence, and a length too short to follow.
std::vector<std::string> referenceWarnings(const duetto::AudioInput &reference);

// A live input followed as its samples arrive: mono samples at the
// analysis rate go in, one position per live frame comes out, as
// duetto-follow writes them (the live frame's time, and the matching time
// of the reference, never past its end). The reference's frames may start
// with referenceLeadInSec of silence before the reference itself (a
// score's lead-in): its times are given in its own time, a moment of the
// lead-in as its first frame (ownTimeSec in Alignment.h).
class LiveFollow {
public:
    using OnPosition = std::function<void(double liveSec, double referenceSec, double tempoRatio)>;

    LiveFollow(const AnalysisSettings &settings, ReferenceFrames reference,
               double referenceEndSec, bool keepPath, EstimateRule rule = EstimateRule(),
               double referenceLeadInSec = 0,
               std::optional<std::vector<long>> referenceOnsets = std::nullopt);

    // Takes count samples; onPosition hears of every frame they complete.
    void push(const float *samples, size_t count, const OnPosition &onPosition);

    // Ends the live input: the frames still open are completed with
    // silence. Nothing may be pushed afterwards.
    void finish(const OnPosition &onPosition);

    // After finish, with keepPath: the back-tracked path through the whole
    // band, time in the reference as A and in the live input as B. Call once.
    duetto::Alignment finalPath();

    const AnalysisSettings &settings() const { return m_settings; }
    const Follower &follower() const { return m_follower; }

private:
    void position(const float *spectrum, int64_t frameNo, const OnPosition &onPosition);

    double referenceSec(double frame) const;

    AnalysisSettings m_settings;
    double m_referenceEndSec;
    double m_referenceLeadInSec;
    Follower m_follower;
    std::unique_ptr<BandExtras> m_extras;   // the live frames', when the follower takes them
    duetto::SpectrumStream m_stream;
};

}

#endif
