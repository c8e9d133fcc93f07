// accuracy-corpus: plans the accuracy benchmark's corpus from a seed.
//
//   accuracy-corpus --out DIR [--seed N] [--synth COUNT] [--warped COUNT]
//                   [--rate HZ] --font PATH [--font PATH ...]
//
// For every pair it writes a folder DIR/NAME with the MIDI files of the
// renditions, the ground truth (truth.csv: time in A, time in B, seconds) and
// render.sh, the commands (fluidsynth, sox, rubberband) that turn them into
// a.wav and b.wav. DIR/pairs.tsv lists the pairs (name, kind, description).
// A file is only rewritten when its content changes; a changed pair loses its
// "rendered" marker, so a caller renders again exactly the pairs that changed.
//
// Two kinds of pair:
//   synth   one piece (note list) performed twice: each rendition has its own
//           tempo curve (smooth drift, sudden changes, final ritardando),
//           onset jitter, dynamics, leading silence, instruments and sound
//           font; B is also given a room (reverb) and noise.
//   warped  one rendition against a copy time-stretched along a known
//           piecewise-linear map, then coloured (EQ, reverb, noise).

#include "MidiFile.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

using midi::MillisecondScore;

namespace {

// splitmix64: the same numbers on every platform, unlike the standard
// library's distributions.
class Rng {
public:
    explicit Rng(uint64_t seed) : m_state(seed) { }
    // Each call moves m_state on by one step, so an added, removed or reordered draw changes
    // everything drawn after it from the same generator. The additions and products wrap modulo
    // 2^64, which unsigned arithmetic defines.
    uint64_t next()
    {
        uint64_t z = (m_state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits, and 9007199254740992 is 2^53, so the result is exact in a double and
    // lies in [0, 1), never reaching 1.
    double uniform() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }
    double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    // hi must not be below lo, because hi - lo + 1 is the divisor. range(0, 2) takes next() % 3
    // and gives 0, 1 or 2.
    int range(int lo, int hi) { return lo + int(next() % uint64_t(hi - lo + 1)); }   // inclusive
    bool chance(double p) { return uniform() < p; }
    // Approximately normal, mean 0, deviation 1 (sum of twelve uniforms).
    double gauss()
    {
        // Twelve uniforms have mean 6 and variance 12 * 1/12 = 1, so subtracting 6 centres the
        // sum. The result stays within -6 and 6, and each call uses up twelve draws.
        double s = 0.0;
        for (int i = 0; i < 12; ++i) s += uniform();
        return s - 6.0;
    }
    // v must not be empty, because its size is the divisor. The result refers into v, so v has to
    // outlive it.
    template <typename T> const T &pick(const std::vector<T> &v) { return v[next() % v.size()]; }

private:
    uint64_t m_state;
};

// A note as written, without tempo or expression. perform and scoreMidi each convert the beats to
// time in their own way.
struct ScoreNote {
    double beat;      // onset, in beats from the start of the piece
    double beats;     // written length
    int pitch;        // MIDI note number
    // Also serves as the MIDI channel of the note in both kinds of MIDI file.
    int voice;        // 0 melody, 1 accompaniment
};

// makePiece leaves notes sorted by beat, and distinctOnsets and perform depend on that order.
struct Piece {
    std::string material;
    double baseBpm = 100.0;
    // Includes the four beats of the closing chord, so it is 16 * phrases + 4.
    double totalBeats = 0.0;
    std::vector<ScoreNote> notes;
};

// The planners pick from this list by pair index, so its order decides which pair gets which
// material. makePhrase takes a name other than the first three as the arpeggio case.
const std::vector<std::string> materials = { "scale", "chords", "melody", "arpeggio" };

// Maps scale degrees to MIDI note numbers in one key. Degree 0 is the tonic, 7 the tonic an octave
// higher, and negative degrees lie below.
class Harmony {
public:
    Harmony(int tonic, bool minor) : m_tonic(tonic), m_minor(minor) { }
    int pitch(int degree) const
    {
        static const int major[7] = { 0, 2, 4, 5, 7, 9, 11 };
        // The last step is 11, not 10, so the triad on degree 4 has a major third in minor keys
        // too.
        static const int minor[7] = { 0, 2, 3, 5, 7, 8, 11 };
        // Rounds down, where plain division would round towards zero: degree -1 gives octave -((6
        // + 1) / 7) = -1 and step 6, the note just below the tonic.
        const int octave = degree >= 0 ? degree / 7 : -((6 - degree) / 7);
        const int step = degree - 7 * octave;
        return m_tonic + 12 * octave + (m_minor ? minor[step] : major[step]);
    }
    // Nearest degree to d that belongs to the triad on root.
    static int nearestChordTone(int d, int root)
    {
        // Searches outwards with the lower side first, so ties go down: d = 1 on root 0 gives 0,
        // not 2. Every degree is a chord tone or next to one, so a match comes by offset 1.
        for (int offset = 0; offset < 4; ++offset) {
            for (int sign : { -1, 1 }) {
                const int c = d + sign * offset;
                const int rel = ((c - root) % 7 + 7) % 7;
                if (rel == 0 || rel == 2 || rel == 4) return c;
            }
        }
        return d;
    }

private:
    int m_tonic;
    bool m_minor;
};

// Each row gives the chord roots of the four bars as degrees counted from 0. makePhrase reads
// entries 0 to 3, so a row needs all four.
const std::vector<std::vector<int>> progressions = {
    { 0, 3, 4, 0 }, { 0, 5, 3, 4 }, { 0, 4, 5, 3 }, { 5, 3, 0, 4 },
    { 0, 1, 4, 0 }, { 0, 3, 0, 4 }, { 3, 4, 0, 5 }, { 0, 2, 3, 4 },
};

// One four-bar phrase of the given material, beats from the phrase's start.
std::vector<ScoreNote> makePhrase(Rng &rng, const std::string &material, const Harmony &h, double bpm)
{
    std::vector<ScoreNote> out;
    const auto &prog = rng.pick(progressions);
    auto add = [&](double beat, double beats, int pitch, int voice) {
        out.push_back(ScoreNote { beat, beats, pitch, voice });
    };
    auto triad = [&](double beat, double beats, int root, int inversion, int voice) {
        for (int k = 0; k < 3; ++k) {
            // An inversion lifts the lowest chord tones by an octave: root 0 with inversion 1
            // gives degrees 2, 4 and 7. Roots above 3 go down an octave to keep the chords in a
            // similar range, so root 5 without inversion gives -2, 0 and 2.
            const int d = root + 2 * ((k + inversion) % 3) + (k + inversion >= 3 ? 7 : 0);
            add(beat, beats, h.pitch(d + (root > 3 ? -7 : 0)), voice);
        }
    };
    // The uses below add 7 back, so a bar's bass note is one octave under its root: root 3 gives
    // degree -4.
    const int bass = -14;   // two octaves of degrees below the tonic
    if (material == "scale") {
        int degree = rng.range(-2, 7);
        int dir = rng.chance(0.5) ? 1 : -1;
        // Shorter notes at slow tempos keep the run moving: 0.25 beat at 66 bpm and 0.5 beat at
        // 132 bpm both last about 0.23 s.
        const double unit = bpm < 84 ? 0.25 : 0.5;
        for (int bar = 0; bar < 4; ++bar) {
            const int root = prog[bar];
            add(4.0 * bar, 4.0, h.pitch(root + bass + 7), 1);
            triad(4.0 * bar + 2.0, 2.0, root, 0, 1);
            // The last bar's run stops after two beats to leave room for the held chord tone at
            // beat 14.
            const double end = bar == 3 ? 2.0 : 4.0;
            for (double b = 0.0; b < end - 1e-9; b += unit) {
                add(4.0 * bar + b, unit, h.pitch(degree), 0);
                // The run turns at the edges of its range or, now and then, by chance. The ||
                // skips the random draw when an edge already forces the turn.
                if (degree + dir > 11 || degree + dir < -3 || rng.chance(0.08)) dir = -dir;
                degree += dir;
            }
            if (bar == 3) add(14.0, 2.0, h.pitch(Harmony::nearestChordTone(degree, root)), 0);
        }
    } else if (material == "chords") {
        static const std::vector<std::vector<double>> rhythms = {
            { 0, 2 }, { 0, 1, 2, 3 }, { 0, 1.5, 2, 3 }, { 0, 2.5, 3 }, { 0, 3 }, { 0, 1, 2 },
        };
        const auto &rhythm = rng.pick(rhythms);
        const bool withMelody = rng.chance(0.6);
        for (int bar = 0; bar < 4; ++bar) {
            const int root = prog[bar];
            const int inversion = rng.range(0, 2);
            for (size_t k = 0; k < rhythm.size(); ++k) {
                // Each chord lasts until the next one or the end of the bar, so { 0, 1.5, 2, 3 }
                // gives lengths 1.5, 0.5, 1 and 1.
                const double next = k + 1 < rhythm.size() ? rhythm[k + 1] : 4.0;
                add(4.0 * bar + rhythm[k], next - rhythm[k], h.pitch(root + bass + 7), 1);
                triad(4.0 * bar + rhythm[k], next - rhythm[k], root, inversion, 1);
            }
            if (withMelody) {
                for (int half = 0; half < 2; ++half) {
                    add(4.0 * bar + 2.0 * half, 2.0,
                        h.pitch(Harmony::nearestChordTone(rng.range(5, 11), root)), 0);
                }
            }
        }
    } else if (material == "melody") {
        static const std::vector<std::vector<double>> rhythms = {
            { 1, 1, 1, 1 }, { 0.5, 0.5, 1, 2 }, { 1.5, 0.5, 1, 1 }, { 2, 1, 1 },
            { 1, 0.5, 0.5, 2 }, { 0.5, 0.5, 0.5, 0.5, 1, 1 }, { 3, 1 }, { 1, 1, 2 },
        };
        // Repeated entries act as weights. Of the 19, four go up one degree and four down one,
        // three each go two degrees up or down, and 0, 3, -3, 4 and -4 appear once.
        static const std::vector<int> steps = { 0, 1, 1, 1, 1, -1, -1, -1, -1, 2, 2, 2, -2, -2, -2, 3, -3, 4, -4 };
        int degree = rng.range(2, 7);
        for (int bar = 0; bar < 4; ++bar) {
            const int root = prog[bar];
            add(4.0 * bar, 2.0, h.pitch(root + bass + 7), 1);
            // root + bass + 11 is root - 3, the chord's fifth (root + 4) taken down an octave.
            add(4.0 * bar + 2.0, 2.0, h.pitch(root + bass + 11), 1);
            // The last bar has a fixed rhythm that closes on a two-beat note, and it takes no draw
            // for the rhythm.
            const std::vector<double> rhythm = bar == 3 ? std::vector<double> { 1, 1, 2 } : rng.pick(rhythms);
            double b = 0.0;
            for (size_t k = 0; k < rhythm.size(); ++k) {
                degree = std::clamp(degree + rng.pick(steps), -2, 11);
                if (k == 0) degree = Harmony::nearestChordTone(degree, root);
                // The first note of a bar is always played; a later one is dropped one time in
                // ten. b moves on either way, so a dropped note leaves a rest and the others keep
                // their beats.
                if (k == 0 || !rng.chance(0.1)) add(4.0 * bar + b, rhythm[k], h.pitch(degree), 0);
                b += rhythm[k];
            }
        }
    } else {
        static const std::vector<std::vector<int>> patterns = {
            { 0, 1, 2, 3, 2, 1, 2, 1 }, { 0, 2, 1, 2, 0, 2, 1, 2 }, { 0, 1, 2, 3, 0, 1, 2, 3 }, { 0, 2, 3, 2, 1, 2, 3, 2 },
        };
        const auto &pattern = rng.pick(patterns);
        const double unit = bpm < 80 ? 0.25 : 0.5;
        for (int bar = 0; bar < 4; ++bar) {
            const int root = prog[bar];
            // From low to high: the root an octave down, the third and fifth above it, then the
            // root itself. The patterns index this array, so their entries must stay within 0 to
            // 3.
            const int tones[4] = { root + bass + 7, root + 2 - 7, root + 4 - 7, root };
            int k = 0;
            // At half-beat notes the eight-entry pattern fills the bar once, at quarter-beat notes
            // twice, which is why k is taken modulo 8.
            for (double b = 0.0; b < 4.0 - 1e-9; b += unit, ++k) {
                add(4.0 * bar + b, unit, h.pitch(tones[pattern[k % 8]]), 1);
            }
            if (bar == 3) {
                add(12.0, 4.0, h.pitch(Harmony::nearestChordTone(rng.range(5, 11), root)), 0);
            } else {
                for (int half = 0; half < 2; ++half) {
                    add(4.0 * bar + 2.0 * half, 2.0, h.pitch(Harmony::nearestChordTone(rng.range(4, 11), root)), 0);
                }
            }
        }
    }
    return out;
}

// A piece of roughly targetSec at its base tempo: phrases in a form with
// repeats, ended by a held tonic chord.
Piece makePiece(Rng &rng, const std::string &material, double targetSec)
{
    Piece p;
    p.material = material;
    p.baseBpm = rng.uniform(66.0, 132.0);
    const Harmony h(rng.range(55, 67), rng.chance(0.35));
    // A phrase is 16 beats. 60 s at 96 bpm is 96 beats, so 6 phrases; the minimum of two keeps an
    // opening and a closing slot.
    const int phraseCount = std::max(2, int(std::lround(targetSec * p.baseBpm / 60.0 / 16.0)));
    // About half as many different phrases as slots, so material comes back: 6 slots share 3
    // phrases. The lower bound of 1 keeps the range drawn below valid.
    const int distinct = std::clamp(phraseCount / 2, 1, 4);
    std::vector<std::vector<ScoreNote>> phrases;
    for (int i = 0; i < distinct; ++i) phrases.push_back(makePhrase(rng, material, h, p.baseBpm));
    for (int slot = 0; slot < phraseCount; ++slot) {
        // The piece opens and closes with phrase 0; the slots between repeat any of the phrases.
        const int id = (slot == 0 || slot == phraseCount - 1) ? 0 : rng.range(0, distinct - 1);
        for (ScoreNote n : phrases[id]) {
            n.beat += 16.0 * slot;
            p.notes.push_back(n);
        }
    }
    const double end = 16.0 * phraseCount;
    p.notes.push_back(ScoreNote { end, 4.0, h.pitch(-14), 1 });
    for (int d : { 0, 2, 4 }) p.notes.push_back(ScoreNote { end, 4.0, h.pitch(d - 7), 1 });
    p.notes.push_back(ScoreNote { end, 4.0, h.pitch(7), 0 });
    p.totalBeats = end + 4.0;
    // makePhrase adds voices one after the other, so the notes are not yet in onset order. A
    // stable sort keeps notes on the same beat as they were added, which fixes the order in which
    // perform draws for them.
    std::stable_sort(p.notes.begin(), p.notes.end(),
                     [](const ScoreNote &x, const ScoreNote &y) { return x.beat < y.beat; });
    return p;
}

// Beats per minute along the piece: a rendition's overall tempo, a slow drift
// of two sine waves, sudden changes at phrase boundaries and a final
// ritardando, turned into seconds by integration.
class TempoCurve {
public:
    TempoCurve(Rng &rng, const Piece &p, double overall)
        : m_totalBeats(p.totalBeats)
    {
        m_bpm = p.baseBpm * overall;
        for (int i = 0; i < 2; ++i) {
            m_waves.push_back(Wave { rng.uniform(0.03, 0.08), rng.uniform(8.0, 40.0), rng.uniform(0.0, 2.0 * M_PI) });
        }
        // totalBeats is 16 * phrases + 4, so cutting off the fraction gives back the number of
        // phrases.
        const int phrases = int(p.totalBeats / 16.0);
        const int changes = phrases >= 3 ? rng.range(1, 2) : 1;
        // Alternately slower and faster, so that the changes do not pile up.
        bool slower = rng.chance(0.5);
        for (int i = 0; i < changes; ++i, slower = !slower) {
            const double at = 16.0 * rng.range(1, std::max(1, phrases - 1));
            // The two ranges are close to reciprocal (0.72 * 1.38 = 0.99, 0.86 * 1.16 = 1.00), so
            // one change of each kind roughly cancels out.
            const double factor = slower ? rng.uniform(0.72, 0.86) : rng.uniform(1.16, 1.38);
            m_changes.emplace_back(at, factor);
        }
        // The closing chord takes the last four beats, so the ritardando begins two to six beats
        // before it.
        m_ritStart = p.totalBeats - rng.uniform(6.0, 10.0);
        m_ritEnd = rng.uniform(0.45, 0.7);

        // bpm() reads the waves, the changes and the ritardando, so this table has to be filled
        // after them. m_sec[i] is the time at beat i / 32, and each step uses the tempo at its
        // middle: a steady 120 bpm adds 0.5 / 32 = 0.015625 s per step.
        const int steps = int(std::ceil(p.totalBeats * stepsPerBeat)) + 1;
        m_sec.assign(steps + 1, 0.0);
        for (int i = 0; i < steps; ++i) {
            const double mid = (i + 0.5) / stepsPerBeat;
            m_sec[i + 1] = m_sec[i] + (60.0 / bpm(mid)) / stepsPerBeat;
        }
    }

    double bpm(double beat) const
    {
        double drift = 1.0;
        // The two depths add up to at most 0.16, so drift stays between 0.84 and 1.16. The tempo
        // therefore stays positive, as the division in the constructor needs, and the time grows
        // with the beat.
        for (const auto &w : m_waves) drift += w.depth * std::sin(2.0 * M_PI * beat / w.periodBeats + w.phase);
        double t = m_bpm * drift;
        for (const auto &c : m_changes) {
            // Changes multiply once both are passed: x0.8 followed by x1.25 returns to the
            // starting tempo.
            if (beat >= c.first) t *= c.second;
        }
        if (beat > m_ritStart) {
            // x runs from 0 at the start of the ritardando to 1 on the last beat, where the tempo
            // is multiplied by m_ritEnd. The table reaches slightly past the end, and the min
            // holds the final tempo there.
            const double x = std::min(1.0, (beat - m_ritStart) / (m_totalBeats - m_ritStart));
            t *= 1.0 - (1.0 - m_ritEnd) * x;
        }
        return t;
    }

    // Seconds from the first beat to beat.
    double seconds(double beat) const
    {
        // Converts to table steps and interpolates between two entries; beats outside the table
        // take its end values. Capping i at size - 2 keeps entry i + 1 valid when beat is at the
        // very end.
        const double x = std::clamp(beat, 0.0, double(m_sec.size() - 1) / stepsPerBeat) * stepsPerBeat;
        const size_t i = std::min(size_t(x), m_sec.size() - 2);
        return m_sec[i] + (m_sec[i + 1] - m_sec[i]) * (x - double(i));
    }

    std::string describe() const
    {
        std::ostringstream s;
        s.precision(3);
        s << m_bpm << " bpm";
        for (const auto &c : m_changes) s << ", x" << c.second << " at beat " << c.first;
        s << ", rit. to x" << m_ritEnd;
        return s.str();
    }

private:
    static constexpr double stepsPerBeat = 32.0;
    struct Wave { double depth, periodBeats, phase; };
    double m_totalBeats;
    double m_bpm;
    std::vector<Wave> m_waves;
    // (beat from which the change holds, tempo factor)
    std::vector<std::pair<double, double>> m_changes;
    double m_ritStart, m_ritEnd;
    std::vector<double> m_sec;
};

struct Instruments {
    int melody;          // General MIDI programs, 0-based
    int accompaniment;
    std::string name;
};

// planSynth gives the first entry to A and the second to B; planWarped uses the first alone, since
// its B is made from A's audio.
const std::vector<std::pair<Instruments, Instruments>> pairings = {
    { { 0, 0, "piano" }, { 0, 0, "piano" } },
    { { 0, 0, "piano" }, { 48, 48, "strings" } },
    { { 0, 0, "piano" }, { 19, 19, "church organ" } },
    { { 0, 0, "piano" }, { 24, 24, "nylon guitar" } },
    { { 40, 46, "violin+harp" }, { 0, 0, "piano" } },
    { { 25, 25, "steel guitar" }, { 0, 0, "piano" } },
    { { 73, 0, "flute+piano" }, { 71, 48, "clarinet+strings" } },
    { { 6, 6, "harpsichord" }, { 4, 4, "electric piano" } },
    { { 16, 16, "drawbar organ" }, { 0, 0, "piano" } },
    { { 11, 12, "vibraphone+marimba" }, { 0, 24, "piano+guitar" } },
    { { 0, 0, "piano" }, { 61, 60, "brass+horn" } },
    { { 26, 42, "jazz guitar+cello" }, { 65, 0, "sax+piano" } },
};

// One rendition of a piece: its MIDI file and the time of every distinct
// score onset, in milliseconds from the start of the file.
struct Rendition {
    MillisecondScore midi;
    std::vector<long> onsetMs;
    long endMs = 0;
};

// Compares each note with the last beat kept, so the notes must be sorted. A chord gives one
// entry, as beats within 1e-9 count as the same. The list depends on the piece alone, so index k
// means the same onset in each rendition of it.
std::vector<double> distinctOnsets(const Piece &p)
{
    std::vector<double> beats;
    for (const auto &n : p.notes) {
        if (beats.empty() || n.beat > beats.back() + 1e-9) beats.push_back(n.beat);
    }
    return beats;
}

// Places the score in time with tempo, shifts each distinct onset once, then writes the notes. All
// notes of a chord share the shifted onset, and the rounded onsetMs is the very value given to the
// MIDI note, so the ground truth built from it matches the file.
Rendition perform(Rng &rng, const Piece &p, const TempoCurve &tempo, const Instruments &inst,
                  double leadSec, double jitterSec, int reverbSend)
{
    Rendition r;
    r.midi.programChange(0, 0, inst.melody);
    r.midi.programChange(0, 1, inst.accompaniment);
    for (int ch : { 0, 1 }) {
        r.midi.controlChange(0, ch, 7, 110);    // channel volume
        r.midi.controlChange(0, ch, 91, reverbSend);
        r.midi.controlChange(0, ch, 93, 0);     // no chorus
    }

    const auto beats = distinctOnsets(p);
    std::vector<double> onsetSec(beats.size());
    for (size_t k = 0; k < beats.size(); ++k) onsetSec[k] = leadSec + tempo.seconds(beats[k]);
    // Jitter each onset, never by more than a third of the gap to either
    // neighbour, so the onsets keep their order.
    std::vector<double> played(onsetSec);
    for (size_t k = 0; k < beats.size(); ++k) {
        double room = 0.025;
        if (k > 0) room = std::min(room, (onsetSec[k] - onsetSec[k - 1]) / 3.0);
        if (k + 1 < beats.size()) room = std::min(room, (onsetSec[k + 1] - onsetSec[k]) / 3.0);
        // With onsets 45 ms apart room is 15 ms, so even two neighbours moving towards each other
        // stay 15 ms apart. With wide gaps the limit is 25 ms.
        played[k] += std::clamp(jitterSec * rng.gauss(), -room, room);
        r.onsetMs.push_back(std::lround(played[k] * 1000.0));
    }

    const double legato = rng.uniform(0.8, 0.97);
    const double dynamicsPeriod = rng.uniform(12.0, 48.0), dynamicsPhase = rng.uniform(0.0, 2.0 * M_PI);
    const double loudness = rng.uniform(70.0, 95.0);
    // Notes and beats are both in beat order, so k never has to go back while it follows the
    // notes.
    size_t k = 0;
    for (const auto &n : p.notes) {
        while (k + 1 < beats.size() && beats[k] < n.beat - 1e-9) ++k;
        const long on = r.onsetMs[k];
        const double endSec = leadSec + tempo.seconds(n.beat + n.beats * legato);
        // The end comes from the unshifted tempo curve while the onset carries jitter, so a short
        // note could shrink to almost nothing; it gets at least 40 ms.
        const long off = std::max(on + 40, std::lround(endSec * 1000.0));
        // A slow swell of up to 18 either way, the melody raised above the accompaniment, an
        // accent on the first beat of each bar and some random spread. With loudness 80 and
        // neither swell nor spread, a melody note on beat 4 gets 80 + 8 + 6 = 94.
        double velocity = loudness + 18.0 * std::sin(2.0 * M_PI * n.beat / dynamicsPeriod + dynamicsPhase)
            + (n.voice == 0 ? 8.0 : -6.0) + (std::fmod(n.beat, 4.0) < 1e-9 ? 6.0 : 0.0) + rng.uniform(-6.0, 6.0);
        r.midi.note(on, off, n.voice, n.pitch, int(std::lround(std::clamp(velocity, 25.0, 127.0))));
        r.endMs = std::max(r.endMs, off);
    }
    return r;
}

// Quotes s as one word for the shell. A single quote cannot stand inside single quotes, so it
// closes them, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
std::string quoted(const std::string &s)
{
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes content to path unless it is there already; returns true if written.
bool writeIfChanged(const std::string &path, const std::string &content, bool &failed)
{
    struct stat st;
    // stat tells a missing file from an empty one. By readFile alone the two look alike, and a
    // file with empty content would never be created.
    if (stat(path.c_str(), &st) == 0 && readFile(path) == content) return false;
    std::ofstream out(path, std::ios::binary);
    out << content;
    out.close();
    // Tested after close, so an error while flushing the buffer counts too. failed is set but
    // never cleared, which lets one flag collect the result of many calls.
    if (!out) failed = true;
    return true;
}

std::string midiBytes(const MillisecondScore &m)
{
    const auto b = m.bytes();
    return std::string(b.begin(), b.end());
}

// The piece as a score: every note at its written beat and for its written
// length, at the piece's one steady tempo (a tempo event, 480 ticks a
// quarter note), in 4/4, both voices on the piano at one velocity.
std::string scoreMidi(const Piece &p)
{
    const unsigned long division = 480;
    struct Timed {
        unsigned long tick;
        int group;   // note-offs before other events at one tick
        std::vector<uint8_t> data;
    };
    std::vector<Timed> events;
    for (const auto &n : p.notes) {
        const unsigned long on = (unsigned long)std::lround(n.beat * division);
        // At least one tick after the onset, so no note has zero length. Beat 1.5 is tick 720.
        const unsigned long off = std::max(on + 1, (unsigned long)std::lround((n.beat + n.beats) * division));
        events.push_back({ on, 1, { uint8_t(0x90 | n.voice), uint8_t(n.pitch), 90 } });
        events.push_back({ off, 0, { uint8_t(0x80 | n.voice), uint8_t(n.pitch), 0 } });
    }
    // Where a pitch is repeated without a gap, its old note-off and new note-on share a tick. With
    // the note-on first, the note-off would end the new note at once.
    std::stable_sort(events.begin(), events.end(), [](const Timed &x, const Timed &y) {
        return x.tick != y.tick ? x.tick < y.tick : x.group < y.group;
    });
    // 120 bpm gives 500000 microseconds per quarter note. The tempo event holds this in three
    // bytes, high byte first; base tempos of 66 to 132 bpm give at most 909091, which fits.
    const unsigned long microseconds = (unsigned long)std::lround(60e6 / p.baseBpm);
    midi::MidiTrack track;
    track.events.push_back({ 0, { 0xff, 0x51, 0x03, uint8_t(microseconds >> 16), uint8_t(microseconds >> 8),
                                  uint8_t(microseconds) } });
    // Time signature: the second data byte is a power of two, so 4 and 2 mean 4/4.
    track.events.push_back({ 0, { 0xff, 0x58, 0x04, 0x04, 0x02, 0x18, 0x08 } });
    track.events.push_back({ 0, { 0xc0, 0 } });
    track.events.push_back({ 0, { 0xc1, 0 } });
    for (const Timed &e : events) track.events.push_back({ e.tick, e.data });
    midi::MidiFile file;
    file.format = 0;
    file.division = uint16_t(division);
    file.tracks.push_back(std::move(track));
    const auto b = file.bytes();
    return std::string(b.begin(), b.end());
}

std::string truthCsv(const std::vector<std::pair<double, double>> &truth)
{
    std::ostringstream s;
    s << "time_a_sec,time_b_sec\n";
    char line[64];
    for (const auto &t : truth) {
        // perform's onsets are whole milliseconds, so three decimals keep them exactly; score and
        // warped times are rounded to that.
        std::snprintf(line, sizeof line, "%.3f,%.3f\n", t.first, t.second);
        s << line;
    }
    return s.str();
}

struct Options {
    std::string out;
    uint64_t seed = 1;
    int synth = 24;
    int warped = 8;
    int rate = 44100;
    // main refuses an empty list, which the planners rely on when they take a draw modulo its
    // size.
    std::vector<std::string> fonts;
};

// effects switches the synthesizer's reverb and chorus together. The font path comes from the
// command line and is quoted; midi and wav are plain names set by the planners.
std::string fluidsynthLine(const Options &o, const std::string &font, const std::string &midi,
                           const std::string &wav, bool effects)
{
    std::ostringstream s;
    s << "fluidsynth -q -n -i -R " << (effects ? 1 : 0) << " -C " << (effects ? 1 : 0)
      << " -g 0.5 -r " << o.rate << " -O float -T wav -F " << wav << " " << quoted(font) << " " << midi
      << " >/dev/null\n";
    return s.str();
}

// Room and noise for a B rendition: reverb, then pink or brown noise at
// levels from about 20 to 40 dB below the music.
std::string roomAndNoise(Rng &rng, const Options &o, const std::string &in, const std::string &extraEffects,
                         std::string &description)
{
    char buf[512];
    const int reverberance = rng.range(25, 80), room = rng.range(40, 100), predelay = rng.range(0, 25);
    const double wet = rng.uniform(-6.0, 0.0), noise = rng.uniform(0.004, 0.03);
    const char *colour = rng.chance(0.5) ? "pinknoise" : "brownnoise";
    // The dry input is mixed to one channel and normalised to 6 dB below full scale, which leaves
    // headroom for the reverb. The noise takes its length from soxi when the script runs, because
    // the length of b.wet.wav is not known while planning. The last command mixes both and
    // normalises again.
    std::snprintf(buf, sizeof buf,
                  "sox -V1 -R %s b.wet.wav remix - %s gain -n -6 reverb %d 50 %d 100 %d %.1f\n"
                  "duration=$(soxi -D b.wet.wav)\n"
                  "sox -V1 -R -n -r %d -c 1 b.noise.wav synth \"$duration\" %s vol %.4f\n"
                  "sox -V1 -R -m -v 1 b.wet.wav -v 1 b.noise.wav -b 16 b.wav gain -n -3\n",
                  in.c_str(), extraEffects.c_str(), reverberance, room, predelay, wet, o.rate, colour, noise);
    std::ostringstream d;
    d.precision(3);
    d << "reverb " << reverberance << "/" << room << ", " << colour << " " << noise;
    description = d.str();
    return buf;
}

// Everything a pair will put on disk, held in memory so that main can compare it with the files
// already there.
struct PlannedPair {
    std::string name, kind, description;
    std::map<std::string, std::string> files;    // file name -> content
};

PlannedPair planSynth(Rng &rng, const Options &o, int index)
{
    PlannedPair pp;
    const std::string material = materials[index % materials.size()];
    char name[64];
    std::snprintf(name, sizeof name, "s%02d-%s", index + 1, material.c_str());
    pp.name = name;
    pp.kind = "synth";

    const Piece piece = makePiece(rng, material, rng.uniform(30.0, 80.0));
    // 5 has no common factor with the 12 pairings, so twelve pairs in a row use each of them once:
    // 0, 5, 10, 3 and so on.
    const auto &pairing = pairings[(index * 5) % pairings.size()];
    const size_t fontA = rng.next() % o.fonts.size();
    // Steps on from fontA by 1 to size - 1 places, so B gets another entry of the list whenever
    // there is more than one. With three fonts and fontA = 2, a step of 1 or 2 gives 0 or 1.
    const size_t fontB = o.fonts.size() > 1 ? (fontA + 1 + rng.next() % (o.fonts.size() - 1)) % o.fonts.size() : fontA;
    const double overallA = rng.uniform(0.85, 1.15);
    // B's overall tempo is 8 to 30 % below A's or 8 to 40 % above it, never nearly the same.
    const double overallB = overallA * (rng.chance(0.5) ? rng.uniform(0.7, 0.92) : rng.uniform(1.08, 1.4));
    const TempoCurve tempoA(rng, piece, overallA), tempoB(rng, piece, overallB);
    const Rendition a = perform(rng, piece, tempoA, pairing.first, rng.uniform(0.2, 2.0), 0.010, 0);
    const Rendition b = perform(rng, piece, tempoB, pairing.second, rng.uniform(0.5, 4.0), 0.012, 0);

    std::vector<std::pair<double, double>> truth;
    // Both renditions come from the same piece, so the lists are equally long and entry k is the
    // same beat in each.
    for (size_t k = 0; k < a.onsetMs.size(); ++k) truth.emplace_back(a.onsetMs[k] / 1000.0, b.onsetMs[k] / 1000.0);

    std::string room;
    std::ostringstream script;
    // roomAndNoise draws its numbers and fills in room here, so the description below has to be
    // built afterwards.
    script << fluidsynthLine(o, o.fonts[fontA], "a.mid", "a.raw.wav", false)
           << "sox -V1 -R a.raw.wav -b 16 a.wav remix - gain -n -3\n"
           << fluidsynthLine(o, o.fonts[fontB], "b.mid", "b.raw.wav", false)
           << roomAndNoise(rng, o, "b.raw.wav", "", room);

    std::ostringstream d;
    d.precision(3);
    // For a font path without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the
    // whole name is kept.
    d << material << ", " << piece.notes.size() << " notes; A " << pairing.first.name << " ("
      << o.fonts[fontA].substr(o.fonts[fontA].find_last_of('/') + 1) << "), " << tempoA.describe() << "; B "
      << pairing.second.name << " (" << o.fonts[fontB].substr(o.fonts[fontB].find_last_of('/') + 1) << "), "
      << tempoB.describe() << ", " << room;
    pp.description = d.str();
    pp.files["a.mid"] = midiBytes(a.midi);
    pp.files["b.mid"] = midiBytes(b.midi);
    pp.files["truth.csv"] = truthCsv(truth);
    pp.files["render.sh"] = script.str();
    // The score pair: the piece's score against B, every distinct onset
    // at its written time in the score and its time in B.
    std::vector<std::pair<double, double>> scoreTruth;
    const auto beats = distinctOnsets(piece);
    for (size_t k = 0; k < beats.size(); ++k) {
        // The score runs at the steady base tempo, as scoreMidi writes it, so no TempoCurve is
        // involved: at 120 bpm beat 6 is at 3 s.
        scoreTruth.emplace_back(beats[k] * 60.0 / piece.baseBpm, b.onsetMs[k] / 1000.0);
    }
    pp.files["score.mid"] = scoreMidi(piece);
    pp.files["score-truth.csv"] = truthCsv(scoreTruth);
    return pp;
}

PlannedPair planWarped(Rng &rng, const Options &o, int index)
{
    PlannedPair pp;
    const std::string material = materials[(index + 1) % materials.size()];
    char name[64];
    std::snprintf(name, sizeof name, "w%02d-%s", index + 1, material.c_str());
    pp.name = name;
    pp.kind = "warped";

    const Piece piece = makePiece(rng, material, rng.uniform(30.0, 75.0));
    // 7 has no common factor with 12 either, so this too goes through all pairings, starting 3,
    // 10, 5, 0.
    const auto &pairing = pairings[(index * 7 + 3) % pairings.size()];
    const size_t font = rng.next() % o.fonts.size();
    const TempoCurve tempo(rng, piece, rng.uniform(0.85, 1.15));
    // A is the "recording": the synthesizer's own room on.
    const Rendition a = perform(rng, piece, tempo, pairing.first, rng.uniform(0.2, 2.0), 0.010, 50);
    const double firstSec = a.onsetMs.front() / 1000.0, lastSec = a.onsetMs.back() / 1000.0;

    // Key frames of the map (seconds in A, seconds in B before padding):
    // stretches of 3 to 9 s, each at its own ratio, sudden at every joint.
    std::vector<std::pair<double, double>> keys = { { 0.0, 0.0 } };
    double ratio = 1.0;
    // Stretches are added until the keys reach at least one second past the last onset, so the
    // truth points all fall inside the map.
    while (keys.back().first < lastSec + 1.0) {
        // ratio is seconds of B per second of A: 4 s at 1.25 become 5 s. Drawing in the logarithm
        // spreads slower and faster evenly. After the loop ratio still holds the last stretch's
        // value, which map and the render script use.
        ratio = std::exp(rng.uniform(std::log(0.7), std::log(1.45)));
        const double len = rng.uniform(3.0, 9.0);
        keys.emplace_back(keys.back().first + len, keys.back().second + len * ratio);
    }
    const double padSec = rng.uniform(0.0, 3.0);
    auto map = [&](double t) {
        // Takes the first key at or after t and interpolates from the one before it. Past the last
        // key the final ratio simply goes on.
        for (size_t i = 1; i < keys.size(); ++i) {
            if (t <= keys[i].first) {
                const auto &p = keys[i - 1], &q = keys[i];
                return p.second + (q.second - p.second) * (t - p.first) / (q.first - p.first);
            }
        }
        return keys.back().second + (t - keys.back().first) * ratio;
    };

    std::vector<std::pair<double, double>> truth;
    // The map is known everywhere, so the truth is sampled every 0.25 s, not at onsets. The
    // silence is added after stretching, so padSec is part of the truth but not of the time map.
    for (double t = firstSec; t <= lastSec + 1e-9; t += 0.25) truth.emplace_back(t, padSec + map(t));

    std::ostringstream timemap;
    // Writes sample frames, so 2 s at 44100 Hz is 88200. The last key lies beyond the music at a
    // made-up time, so it is left out and the script adds the real end.
    for (size_t i = 0; i + 1 < keys.size(); ++i) {
        timemap << std::lround(keys[i].first * o.rate) << " " << std::lround(keys[i].second * o.rate) << "\n";
    }

    static const std::vector<std::string> colours = {
        "bass -6 treble +4", "bass +5 treble -6", "equalizer 1000 1q +6 equalizer 3000 2q -8",
        "highpass 200 lowpass 4000", "equalizer 400 1q -8 treble +3", "lowpass 6000 bass +3",
    };
    const std::string colour = colours[index % colours.size()];
    // awk copies the rows and keeps the last one in s and t, then adds the end row. A last row of
    // 88200 110250 with r = 1.25 and 132300 frames gives 110250 + 44100 * 1.25 = 165375. That
    // target, divided by the rate, is the duration passed to rubberband. Each %% becomes a single
    // % in the script.
    char stretch[1024];
    // The last key frame is the end of A, at the last stretch's ratio.
    std::snprintf(stretch, sizeof stretch,
                  "frames=$(soxi -s a.wav)\n"
                  "awk -v n=\"$frames\" -v r=%.9f '{ print; s = $1; t = $2 } "
                  "END { printf \"%%d %%d\\n\", n, t + (n - s) * r }' timemap.part > timemap.txt\n"
                  "target=$(tail -n 1 timemap.txt | cut -d' ' -f2)\n"
                  "rubberband -q -c 6 -D \"$(awk -v t=\"$target\" 'BEGIN { printf \"%%.6f\", t / %d }')\" "
                  "--timemap timemap.txt a.wav b.str.wav >/dev/null\n",
                  ratio, o.rate);
    std::string room;
    std::ostringstream script;
    // B is stretched from the finished a.wav, so it carries A's synthesizer room as well as the
    // one added by roomAndNoise.
    script << fluidsynthLine(o, o.fonts[font], "a.mid", "a.raw.wav", true)
           << "sox -V1 -R a.raw.wav -b 16 a.wav remix - gain -n -3\n"
           << stretch
           << roomAndNoise(rng, o, "b.str.wav", colour + " pad " + std::to_string(padSec), room);

    std::ostringstream d;
    d.precision(3);
    d << material << ", " << piece.notes.size() << " notes, " << pairing.first.name << " ("
      << o.fonts[font].substr(o.fonts[font].find_last_of('/') + 1) << "), " << tempo.describe() << "; B "
      << (keys.size() - 1) << " stretches 0.7-1.45, pad "
      << padSec << " s, " << colour << ", " << room;
    pp.description = d.str();
    pp.files["a.mid"] = midiBytes(a.midi);
    pp.files["timemap.part"] = timemap.str();
    pp.files["truth.csv"] = truthCsv(truth);
    pp.files["render.sh"] = script.str();
    return pp;
}

int usage()
{
    std::cerr << "usage: accuracy-corpus --out DIR [--seed N] [--synth COUNT] [--warped COUNT] [--rate HZ]"
                 " --font PATH [--font PATH ...]\n";
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Every option takes a value, so a last argument standing alone is an error whatever it
        // is.
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (arg == "--out") o.out = value;
        else if (arg == "--seed") o.seed = std::strtoull(value.c_str(), nullptr, 10);
        else if (arg == "--synth") o.synth = std::atoi(value.c_str());
        else if (arg == "--warped") o.warped = std::atoi(value.c_str());
        else if (arg == "--rate") o.rate = std::atoi(value.c_str());
        else if (arg == "--font") o.fonts.push_back(value);
        else return usage();
    }
    // atoi gives 0 for text that is not a number, so such a --rate falls below 8000 and is refused
    // here.
    if (o.out.empty() || o.fonts.empty() || o.synth < 0 || o.warped < 0 || o.rate < 8000) return usage();

    std::vector<PlannedPair> planned;
    for (int i = 0; i < o.synth; ++i) {
        // Each pair has a generator of its own, seeded from the seed and its index, so a higher
        // count adds pairs without changing the earlier ones.
        Rng rng(o.seed * 1000003ULL + uint64_t(i));
        planned.push_back(planSynth(rng, o, i));
    }
    for (int i = 0; i < o.warped; ++i) {
        // The offset keeps warped pairs off the synth pairs' seeds while there are at most 500000
        // of those.
        Rng rng(o.seed * 1000003ULL + 500000ULL + uint64_t(i));
        planned.push_back(planWarped(rng, o, i));
    }

    bool failed = false;
    // The result is ignored because the folder may already exist; if it could not be made, the
    // writes below fail and set failed.
    mkdir(o.out.c_str(), 0755);
    std::ostringstream list;
    for (const auto &pp : planned) {
        const std::string dir = o.out + "/" + pp.name;
        mkdir(dir.c_str(), 0755);
        bool changed = false;
        for (const auto &f : pp.files) {
            std::string content = f.second;
            if (f.first == "render.sh") {
                // The marker is removed first and created last, and set -e stops at a failing
                // command, so it is there only after a complete render.
                content = "#!/bin/bash\n# Renders a.wav and b.wav of pair " + pp.name + ".\nset -euo pipefail\n"
                    "cd \"$(dirname \"$0\")\"\nrm -f rendered\n" + content +
                    "rm -f a.raw.wav b.raw.wav b.str.wav b.wet.wav b.noise.wav\ntouch rendered\n";
            }
            // |= evaluates its right side every time, so the remaining files are written even
            // after one has changed.
            changed |= writeIfChanged(dir + "/" + f.first, content, failed);
        }
        if (changed) std::remove((dir + "/rendered").c_str());
        list << pp.name << "\t" << pp.kind << "\t" << pp.description << "\n";
    }
    writeIfChanged(o.out + "/pairs.tsv", list.str(), failed);
    if (failed) {
        std::cerr << "accuracy-corpus: cannot write into " << o.out << "\n";
        return 1;
    }
    return 0;
}
