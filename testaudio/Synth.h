#ifndef DUETTO_TEST_SYNTH_H
#define DUETTO_TEST_SYNTH_H

#include <functional>
#include <vector>

// A small deterministic synthesizer for test audio: notes made of harmonics
// with an exponential decay. The same note list and recipe always give the
// same samples, so tests can regenerate their audio instead of shipping it.
namespace testaudio {

struct Note {
    double onsetSec;
    double durationSec;
    int midiPitch;     // 69 is A 440 Hz
    float velocity;    // peak amplitude of the note, 0 ... 1
};

enum class Timbre {
    Bright,   // strong upper harmonics, fast decay (plucked)
    Mellow,   // mostly the fundamental, a little slower decay
    Organ     // odd and even harmonics held at one level to the note's end
};

// A melody of noteCount notes, one every beatSec seconds from startSec,
// pitches drawn from a major scale by a seeded generator.
std::vector<Note> makeTune(unsigned seed, int noteCount, double beatSec, double startSec = 0.0);

// The same notes with every onset and end moved through timeMap (seconds in,
// seconds out): another performance of the tune, not a resampling.
std::vector<Note> retime(const std::vector<Note> &notes,
                         const std::function<double(double)> &timeMap);

// Mono samples at rate, totalSec long (notes past the end are cut).
std::vector<float> render(const std::vector<Note> &notes, double rate,
                          double totalSec, Timbre timbre);

// Silence of the given length, then the samples.
std::vector<float> delayed(const std::vector<float> &samples, double rate, double silenceSec);

// Deterministic white noise in [-amplitude, amplitude].
std::vector<float> noise(unsigned seed, size_t count, float amplitude);

enum class Colour {
    White,
    Pink,         // power falling 3 dB an octave
    Brown,        // power falling 6 dB an octave (above about 20 Hz)
    LowPassed,    // white through two one-pole low-passes at 300 Hz
    BandPassed    // white between one-pole filters at 1 and 3 kHz
};

// Deterministic noise of that colour at rate, scaled to the given RMS
// level in dB below full scale.
std::vector<float> colouredNoise(unsigned seed, size_t count, Colour colour, double rate, double rmsDbfs);

}

#endif
