#ifndef DUETTO_TOOLS_REFINEMENT_H
#define DUETTO_TOOLS_REFINEMENT_H

#include "Alignment.h"
#include "FeatureConditioner.h"
#include "FeatureExtractor.h"
#include "HostSpectrum.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace duetto {

// How an alignment is refined: the frames it looks at and the corridor it
// searches. The defaults were chosen on the accuracy corpora.
struct RefinementSettings {
    double hopSec = 0.020;           // between refinement frames
    double onsetWindowSec = 0.093;   // window of the band onsets, rounded down to a power of two
    double chromaWindowSec = 0.093;  // window of the chroma (at least the onset window)
    // First a wide search, within searchSec along B of the path taken in,
    // over the frames pooled poolFrames at a time; then a narrow one, within
    // corridorSec of what the wide one found, over the frames themselves.
    // No wide search where searchSec is not wider than corridorSec.
    double searchSec = 5.0;
    double poolFrames = 5;
    double corridorSec = 0.750;
    double floorDb = -60.0;          // band power, relative to a full-scale sine, counted as none
    // A file's leading and trailing frames below this share of the way from
    // its quiet frames up to its loud ones are its silence, and match the
    // other file's silence at no cost (0: no such frames).
    double silenceShare = 0.3;
    double onsetWeight = 1.0;        // weight of the band onsets' distance
    double chromaOnsetWeight = 0.0;  // of the pitch-class onsets' distance
    double chromaWeight = 1.0;       // of the chroma's distance
    double diagonalWeight = 1.4;     // a step in both files, against a step in one
    // Between the notes of A (frames whose onset strength is the largest
    // within onsetFrames either side and at least onsetShare of the 95th
    // percentile along the path; 0: none) the refined path is a straight
    // line, where they are at most straightSec apart.
    double onsetShare = 0.2;
    double onsetFrames = 2;
    double straightSec = 3.0;
    // A refined path whose frames are not this much closer than the wide
    // search's corridor on average (1 - path mean / corridor mean; the
    // narrow corridor's without a wide search) finds nothing to go by, and
    // the path taken in is kept.
    double minContrast = 0.08;
};

// The frames a refinement compares, of one file: every hop, the rise of
// the log power in the plug-in's 84 bands (the positive spectral change,
// on a loudness scale, so that a slow attack rises most where it starts),
// the same for the 12 pitch classes, and the pitch-class profile. Frame n
// is centred on n × hop plus half the chroma window. Fed the file's mono
// samples in order, a block at a time.
class RefinementFeatures {
public:
    RefinementFeatures(int rateHz, const RefinementSettings &settings = RefinementSettings());

    // Appends samples; finish() ends the file (its last frames are padded
    // with silence). Nothing may be pushed after finish().
    void push(const float *samples, size_t count);
    void finish();

    // Samples pushed so far, and whether finish() has been called.
    int64_t samplesPushed() const { return m_pushed; }
    bool finished() const { return m_finished; }

    size_t frames() const { return m_frames; }
    int rateHz() const { return m_rate; }
    size_t hopSamples() const { return m_hop; }
    // The time of frame n, seconds from the file's start.
    double timeOf(double n) const { return n * double(m_hop) / m_rate + m_offsetSec; }
    double offsetSec() const { return m_offsetSec; }

    static const int onsetSize = 84;
    static const int chromaSize = 13;
    const float *onsets(size_t n) const { return m_onsets.data() + (n - m_first) * onsetSize; }
    const float *chromaOnsets(size_t n) const { return m_chromaOnsets.data() + (n - m_first) * chromaSize; }
    const float *chroma(size_t n) const { return m_chroma.data() + (n - m_first) * chromaSize; }
    // The frame's power in dB relative to a full-scale sine (at most about
    // 0; -200 for digital silence).
    float levelDb(size_t n) const { return m_level[n - m_first]; }

    // While samples are still pushed: the frames complete so far (frames()
    // counts them once finished). The window (in samples) a frame's centre
    // is the middle of.
    size_t framesMade() const { return std::min(m_onsetFrames, m_chromaFrames); }
    size_t windowSamples() const { return m_chromaStream.blockSize(); }
    // Keeps only the newest `frames` complete frames (and never fewer)
    // from now on, for a stream that goes on for as long as it is played:
    // the frames before firstKept() are gone. 0: every frame is kept.
    void keepNewest(size_t frames) { m_keep = frames; }
    size_t firstKept() const { return m_first; }

private:
    void onOnsetSpectrum(const float *spectrum);
    void onChromaSpectrum(const float *spectrum);
    void dropOld();

    int m_rate;
    size_t m_hop;
    double m_offsetSec;
    double m_onsetFloor;
    double m_chromaFloor;
    size_t m_skip;          // samples the onset window starts later, to share centres
    bool m_oneWindow;       // both windows the same: the chroma stream is left unused
    SpectrumStream m_onsetStream;
    SpectrumStream m_chromaStream;
    FeatureExtractor m_bands;
    FeatureExtractor m_pitchClasses;
    FeatureConditioner m_bandRise;
    FeatureConditioner m_pitchRise;
    FeatureConditioner m_profile;
    size_t m_onsetFrames = 0;
    size_t m_chromaFrames = 0;
    size_t m_frames = 0;
    int64_t m_pushed = 0;
    bool m_finished = false;
    size_t m_keep = 0;      // frames kept (0: all)
    size_t m_first = 0;     // the first frame kept
    std::vector<float> m_onsets;
    std::vector<float> m_chromaOnsets;
    std::vector<float> m_chroma;
    std::vector<float> m_level;
};

// The distance between two frames of size values each: the sum of their
// absolute differences over the sum of both (0 for two frames without
// energy), from 0 for equal frames to 1 for frames with nothing in common.
double frameDistance(const float *x, const float *y, int size);

// What a refinement made of a path.
struct Refinement {
    bool refined = false;           // false: the path taken in is kept
    std::string reason;             // why not, one line for the user
    std::vector<TimePair> path;     // refined: from the first step after both starts
    double frameOffsetSec = 0;      // the time of the path's start, as given
    double contrast = 0;            // 1 - mean distance on the path / mean in the narrow corridor
    double searchContrast = 0;      // the same in the wide search's corridor (0: none)
    size_t cells = 0;               // cells both searches visited
};

// Aligns a and b again around path (an alignment's path: moments of A and
// B in path order, from the first step after frameOffsetSec in both), by
// dynamic programming over a corridor's cells only: first within
// settings.searchSec along B of path over pooled frames, then within
// settings.corridorSec of what that found over the frames themselves, so
// that its time and memory grow with the path's length times the
// corridors' widths. Only the stretch of music both files share is
// refined, from where the long holds at the path's start meet the music to
// where those at its end leave it (as TimeMap finds them); before it the
// result holds the file with the shorter lead-in and then runs diagonally
// into the music, and after it runs diagonally to the shorter file's end
// and then holds, as the time map reads those parts. Both files' leading
// and trailing silences match each other at no cost, so that the path
// waits in them and meets the first and last notes at once. The result
// never goes back in either file, stays inside both and ends where path
// ends. Against a file without sound along the path, or where the refined
// path matches no better than the wide corridor around it (noise against
// noise, unrelated music), the path is kept, and reason says why.
Refinement refinePath(const std::vector<TimePair> &path, double frameOffsetSec,
                      const RefinementFeatures &a, const RefinementFeatures &b,
                      const RefinementSettings &settings = RefinementSettings());

// The alignment with its path refined (refinePath on its path), or as it
// was, with a warning naming why, when the refinement cannot improve it.
// Only the path changes; the plug-in's other outputs are kept as they were.
Alignment refined(const Alignment &alignment, const RefinementFeatures &a,
                  const RefinementFeatures &b,
                  const RefinementSettings &settings = RefinementSettings());

}

#endif
