/*
 * Builds test audio in stages: a seeded generator draws a list of notes, the list can be passed
 * through a time map, and rendering sums decaying harmonics into a mono buffer. Note times stay in
 * seconds until rendering turns them into sample positions, so a retimed performance keeps its
 * pitches and timbre. The noise functions draw from the same generator, and each call creates its
 * own from the seed, so calls share no state.
 */
#include "Synth.h"

#include <cmath>
#include <cstdint>

namespace testaudio {

namespace {

// xorshift32: tiny and identical on every platform.
struct Random {
    // A zero state would stay zero through every shift and xor, so seed 0 is replaced by a nonzero
    // constant.
    explicit Random(unsigned seed) : state(seed ? seed : 0x9e3779b9u) { }
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    // Dividing by 2^32 keeps the result below 1, even for the largest 32-bit state.
    double uniform() { return next() / 4294967296.0; }
    uint32_t state;
};

struct Recipe {
    std::vector<float> harmonics;   // amplitude of harmonic 1, 2, ...
    double decayPerSec;             // exponential decay rate
};

Recipe recipeFor(Timbre timbre)
{
    switch (timbre) {
    case Timbre::Bright: return { { 1.0f, 0.7f, 0.5f, 0.35f, 0.25f, 0.15f, 0.1f }, 3.0 };
    case Timbre::Mellow: return { { 1.0f, 0.2f, 0.05f, 0.3f }, 2.5 };
    case Timbre::Organ: return { { 1.0f, 0.5f, 0.6f, 0.3f, 0.2f }, 0.0 };
    }
    return { { 1.0f }, 1.0 };
}

} // namespace

std::vector<Note>
makeTune(unsigned seed, int noteCount, double beatSec, double startSec)
{
    static const int scale[] = { 0, 2, 4, 5, 7, 9, 11, 12 };
    Random random(seed);
    std::vector<Note> notes;
    int degree = 3;
    for (int i = 0; i < noteCount; ++i) {
        // A random walk over the scale keeps the tune melodic.
        degree += int(random.next() % 5) - 2;
        // Steps past either end turn back inside the scale: from 0 a step of -2 gives 1, from 7 a
        // step of +2 gives 6. This also keeps the index within the eight entries.
        if (degree < 0) degree = 1;
        if (degree > 7) degree = 6;
        const int octave = (random.next() % 4 == 0) ? 12 : 0;
        Note n;
        n.onsetSec = startSec + i * beatSec;
        // A note lasts 0.8 to 1.2 beats, so it may overlap the next one. The order of the random
        // draws is part of the tune: moving or adding one changes the notes that follow for a
        // given seed.
        n.durationSec = beatSec * (0.8 + 0.4 * random.uniform());
        n.midiPitch = 60 + scale[degree] + octave;
        n.velocity = float(0.3 + 0.2 * random.uniform());
        notes.push_back(n);
    }
    return notes;
}

std::vector<Note>
retime(const std::vector<Note> &notes, const std::function<double(double)> &timeMap)
{
    std::vector<Note> out = notes;
    for (Note &n : out) {
        // The end is mapped before onsetSec is overwritten, since it needs the old onset. Mapping
        // both ends lets a duration stretch with the local tempo.
        const double end = timeMap(n.onsetSec + n.durationSec);
        n.onsetSec = timeMap(n.onsetSec);
        n.durationSec = end - n.onsetSec;
    }
    return out;
}

std::vector<float>
render(const std::vector<Note> &notes, double rate, double totalSec, Timbre timbre)
{
    const Recipe recipe = recipeFor(timbre);
    const size_t total = size_t(totalSec * rate);
    std::vector<float> out(total, 0.0f);
    const double attackSec = 0.005;
    const double releaseSec = 0.05;
    for (const Note &n : notes) {
        // Equal temperament: pitch 81 is 12 semitones above 69, giving 880 Hz.
        const double f0 = 440.0 * std::pow(2.0, (n.midiPitch - 69) / 12.0);
        const size_t start = size_t(n.onsetSec * rate);
        const size_t length = size_t((n.durationSec + releaseSec) * rate);
        for (size_t k = 0; k < length && start + k < total; ++k) {
            const double t = k / rate;
            double env = std::exp(-recipe.decayPerSec * t);
            if (t < attackSec) env *= t / attackSec;
            // A linear fade after the note's end: 25 ms past it the factor is 0.5.
            if (t > n.durationSec) env *= std::max(0.0, 1.0 - (t - n.durationSec) / releaseSec);
            double v = 0.0;
            for (size_t h = 0; h < recipe.harmonics.size(); ++h) {
                const double f = f0 * double(h + 1);
                // Harmonics at or above half the sample rate would alias; frequencies rise with h,
                // so the rest can be skipped too.
                if (f >= rate / 2) break;
                v += recipe.harmonics[h] * std::sin(2.0 * M_PI * f * t);
            }
            // Added rather than assigned, so that overlapping notes and release tails mix.
            out[start + k] += float(n.velocity * env * v * 0.4);
        }
    }
    return out;
}

std::vector<float>
delayed(const std::vector<float> &samples, double rate, double silenceSec)
{
    std::vector<float> out(size_t(silenceSec * rate), 0.0f);
    out.insert(out.end(), samples.begin(), samples.end());
    return out;
}

std::vector<float>
noise(unsigned seed, size_t count, float amplitude)
{
    Random random(seed);
    std::vector<float> out(count);
    for (float &v : out) v = float((random.uniform() * 2.0 - 1.0) * amplitude);
    return out;
}

std::vector<float>
colouredNoise(unsigned seed, size_t count, Colour colour, double rate, double rmsDbfs)
{
    Random random(seed);
    // One-pole filter coefficient for a corner at hz.
    auto pole = [rate](double hz) { return std::exp(-2.0 * M_PI * hz / rate); };
    std::vector<double> out(count);
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    double y1 = 0, y2 = 0, x1 = 0;
    const double brown = pole(20.0);
    const double low = pole(300.0);
    const double high = pole(1000.0);
    const double top = pole(3000.0);
    for (double &v : out) {
        const double w = random.uniform() * 2.0 - 1.0;
        switch (colour) {
        case Colour::White:
            v = w;
            break;
        case Colour::Pink:
            // Seven first-order sections whose sum falls 3 dB an octave
            // over the audio band (Kellet's refined filter).
            b0 = 0.99886 * b0 + w * 0.0555179;
            b1 = 0.99332 * b1 + w * 0.0750759;
            b2 = 0.96900 * b2 + w * 0.1538520;
            b3 = 0.86650 * b3 + w * 0.3104856;
            b4 = 0.55000 * b4 + w * 0.5329522;
            b5 = -0.7616 * b5 - w * 0.0168980;
            // b6 is read before it is updated, so it contributes the previous sample's white
            // value.
            v = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
            b6 = w * 0.115926;
            break;
        case Colour::Brown:
            y1 = brown * y1 + w;
            v = y1;
            break;
        case Colour::LowPassed:
            // The factor 1 - low gives each stage unit gain at DC. Brown can do without such a
            // factor because the final scaling sets the level.
            y1 = low * y1 + (1.0 - low) * w;
            y2 = low * y2 + (1.0 - low) * y1;
            v = y2;
            break;
        case Colour::BandPassed:
            // High-pass at 1 kHz (the input less its low-pass), then low-pass at 3 kHz.
            x1 = high * x1 + (1.0 - high) * w;
            y1 = top * y1 + (1.0 - top) * (w - x1);
            v = y1;
            break;
        }
    }
    double sum = 0;
    for (double v : out) sum += v * v;
    const double rms = count ? std::sqrt(sum / double(count)) : 0.0;
    // With a measured RMS of 0.5 and a target of -20 dB, the gain is 0.1 / 0.5 = 0.2. An empty or
    // all-zero buffer gets gain 0 instead of a division by zero. Peaks are not clipped.
    const double gain = rms > 0 ? std::pow(10.0, rmsDbfs / 20.0) / rms : 0.0;
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) samples[i] = float(out[i] * gain);
    return samples;
}

}
