/*
 * Builds a MIDI score in memory and writes it beside audio that plays the same notes at times
 * computed from its ticks, so a test can know where each beat falls. Ticks become score seconds in
 * scoreSecAt and then recording seconds in performanceSec, and both performance writers place
 * their notes through that pair. The pitches come from testTune, while the timing comes from the
 * constants in the header. writeRendering instead reads an existing score file back as audio, so
 * the score must be written first.
 */
#include "ScoreInputs.h"

#include "AudioFiles.h"
#include "AudioInput.h"
#include "ToolRun.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>

namespace tooltest {

// Piecewise linear and continuous at the tempo change: tick 3840 gives 3.2 s, and tick 4320, one
// slower beat later, gives 3.8 s. The two beat lengths must agree with the tempo events in
// scoreFile.
double scoreSecAt(unsigned long tick)
{
    const double fast = 0.4 / double(scoreDivision);
    const double slow = 0.6 / double(scoreDivision);
    if (tick <= scoreTempoChangeTick) return double(tick) * fast;
    return double(scoreTempoChangeTick) * fast + double(tick - scoreTempoChangeTick) * slow;
}

double performanceSec(double scoreSec) { return 0.3 + 1.25 * scoreSec; }

midi::MidiEvent midiEvent(unsigned long tick, std::vector<uint8_t> data)
{
    midi::MidiEvent e;
    e.tick = tick;
    e.data = std::move(data);
    return e;
}

namespace {

// Callers index the result up to scoreNoteCount - 1 unchecked, so testTune must hold at least that
// many notes.
std::vector<int> pitches()
{
    std::vector<int> out;
    for (const testaudio::Note &n : testTune()) out.push_back(n.midiPitch);
    return out;
}

}

midi::MidiFile scoreFile()
{
    midi::MidiFile file;
    file.format = 1;
    file.division = uint16_t(scoreDivision);
    midi::MidiTrack conductor;
    conductor.events = { midiEvent(0, { 0xff, 0x51, 0x03, 0x06, 0x1a, 0x80 }),        // 400000 us
                         midiEvent(0, { 0xff, 0x58, 0x04, 0x03, 0x02, 0x18, 0x08 }),  // 3/4
                         midiEvent(scoreTempoChangeTick, { 0xff, 0x51, 0x03, 0x09, 0x27, 0xc0 }),   // 600000 us
                         midiEvent(scoreTempoChangeTick, { 0xff, 0x2f, 0x00 }) };
    midi::MidiTrack notes;
    notes.events.push_back(midiEvent(0, { 0xc0, 0 }));
    const std::vector<int> p = pitches();
    for (int i = 0; i < scoreNoteCount; ++i) {
        // Note i starts at beat i + 1, leaving the first beat silent; its note-off 400 ticks later
        // leaves an 80-tick gap before the next note.
        const unsigned long on = scoreDivision * unsigned(i + 1);
        notes.events.push_back(midiEvent(on, { 0x90, uint8_t(p[size_t(i)]), 100 }));
        notes.events.push_back(midiEvent(on + 400, { 0x80, uint8_t(p[size_t(i)]), 0 }));
    }
    notes.events.push_back(midiEvent(scoreDivision * (scoreNoteCount + 1), { 0xff, 0x2f, 0x00 }));
    file.tracks = { conductor, notes };
    return file;
}

void writeBytes(const std::string &path, const std::vector<uint8_t> &bytes)
{
    // The iterator pair carries the length, so zero bytes in the MIDI data survive.
    writeTextFile(path, std::string(bytes.begin(), bytes.end()));
}

void writeScoreAndPerformance(const std::string &scorePath, const std::string &performancePath)
{
    writeBytes(scorePath, scoreFile().bytes());
    std::vector<testaudio::Note> played;
    const std::vector<int> p = pitches();
    for (int i = 0; i < scoreNoteCount; ++i) {
        const unsigned long on = scoreDivision * unsigned(i + 1);
        const double start = performanceSec(scoreSecAt(on));
        // Both ends go through the tempo map, so 400 ticks last about 0.417 s before the tempo
        // change and 0.625 s after it.
        played.push_back({ start, performanceSec(scoreSecAt(on + 400)) - start, p[size_t(i)], 0.5f });
    }
    const double total = performanceSec(scoreSecAt(scoreDivision * (scoreNoteCount + 1))) + 1.0;
    writeAudioFile(performancePath, { testaudio::render(played, 44100, total, testaudio::Timbre::Bright) },
                   44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
}

void writeScoreAndSlowPerformance(const std::string &scorePath, const std::string &performancePath,
                                  double attackSec)
{
    writeBytes(scorePath, scoreFile().bytes());
    const int rate = 44100;
    const std::vector<int> p = pitches();
    const double total = performanceSec(scoreSecAt(scoreDivision * (scoreNoteCount + 1))) + 1.0;
    std::vector<float> samples(size_t(total * rate), 0.0f);
    for (int i = 0; i < scoreNoteCount; ++i) {
        const double start = performanceSec(scoreSecAt(scoreDivision * unsigned(i + 1)));
        // The next note's onset plus 0.2 s, so neighbours overlap; the last note uses the beat
        // after it.
        const double end = performanceSec(scoreSecAt(scoreDivision * unsigned(i + 2))) + 0.2;
        // One note alone, from its onset, under its attack ramp.
        const std::vector<float> note = testaudio::render({ { 0.0, end - start, p[size_t(i)], 0.4f } }, rate,
                                                          end - start + 0.3, testaudio::Timbre::Mellow);
        const size_t from = size_t(std::lround(start * rate));
        for (size_t n = 0; n < note.size() && from + n < samples.size(); ++n) {
            // Added rather than assigned, because overlapping notes share samples. With attackSec
            // 0.2 the gain reaches one half at sample 4410 and stays at 1 from 8820.
            samples[from + n] += note[n] * float(std::min(1.0, double(n) / (attackSec * rate)));
        }
    }
    const std::vector<float> room = testaudio::colouredNoise(7, samples.size(), testaudio::Colour::Brown, rate, -50.0);
    for (size_t n = 0; n < samples.size(); ++n) samples[n] += room[n];
    writeAudioFile(performancePath, { samples }, rate, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
}

double writeRendering(const std::string &scorePath, const std::string &renderingPath)
{
    duetto::AudioInput score(scorePath, "score");
    score.setOutputRate(44100);
    std::vector<float> samples(size_t(score.expectedOutputFrames()));
    // Trims the buffer to the frames actually read, so the file and the returned length leave out
    // any unfilled tail.
    samples.resize(score.read(samples.data(), samples.size()));
    writeAudioFile(renderingPath, { samples }, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    return double(samples.size()) / 44100;
}

}
