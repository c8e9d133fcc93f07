#ifndef DUETTO_FOLLOW_SCOREPROFILE_H
#define DUETTO_FOLLOW_SCOREPROFILE_H

#include "AnalysisSettings.h"
#include "Follower.h"

#include <cstddef>
#include <vector>

namespace duetto { class Score; }

namespace duetto::follow {

// The pitch-class profile a score's notes make, as a refinement's frames
// (RefinementFeatures::chroma) hear a performance of them: each class's
// log power over the refinement's floor, the bins below the crossover
// first and then C to B, normalised to sum 1.
//
// A note (the drum channel's aside) sounds from its start with its first
// six harmonics, the h-th at 1/h^4 of the fundamental's power, in the
// chroma map's bin nearest it. Its power starts at a hundredth of a
// full-scale sine's, times the square of its velocity's share of 127, and
// falls by e every 0.15 s (so that the profile weighs most where each note
// starts, which sets it apart from the note before whatever the
// instrument), and by e every 0.05 s after its end; it is silent once its
// power is a millionth of its start's. While any note sounds, every class
// gets 1 more than its log power: what an instrument and a room spread over
// the classes no note holds. A window's power is
// the mean of the powers at the centres of its four quarters.
class ScoreProfile {
public:
    // The notes of score, heard through windows of windowSamples at rateHz.
    ScoreProfile(const duetto::Score &score, int rateHz, size_t windowSamples);

    // The profile of the window that starts at startSec of the score's own
    // time, into profile (RefinementFeatures::chromaSize values); false,
    // leaving profile as it is, when no note sounds in that window.
    bool of(double startSec, double *profile) const;

    // Notes heard.
    size_t notes() const { return m_notes.size(); }

private:
    static const int harmonics = 6;

    struct Note {
        double onSec;
        double offSec;
        double silentSec;           // from here on the note adds nothing
        double power;               // the fundamental's, at the start
        int classes[harmonics];     // the chroma feature of each harmonic (-1: above the highest bin)
    };

    double powerAt(const Note &note, double sec) const;

    int m_rate;
    double m_windowSec;
    double m_floor;
    double m_longestSec = 0;        // the longest a note sounds
    std::vector<Note> m_notes;      // in order of their starts
};

// The reference's BandExtras with the score's profile (ScoreProfile over
// the refinement window each band frame takes, BandExtras::windowStart)
// blended in: half the rendering's profile, half the score's, in every
// frame in which a note sounds. leadInSec is the silence before the
// score's own time in the frames.
void blendScoreProfile(ReferenceFrames &frames, const duetto::Score &score, double leadInSec,
                       const AnalysisSettings &settings);

}

#endif
