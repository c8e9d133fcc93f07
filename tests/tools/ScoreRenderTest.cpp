// The score renderer itself: its parts rendered on threads give the very
// bits they give one after another, a note sounds from its own sample, and
// a rendering shared by inputs opened one after another gives each the
// samples it would render itself; a released note falls silent soon.

#include "AudioInput.h"
#include "RenderedScore.h"
#include "ScoreAudio.h"
#include "ScoreInputs.h"
#include "ToolRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace tooltest;

namespace {

// The small General MIDI SoundFont (timgm6mb-soundfont), quick to load.
const char *const smallSoundFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";

std::vector<float> rendered(const std::shared_ptr<const duetto::Score> &score, int rate, bool threads)
{
    duetto::setSoundFont(smallSoundFont);
    duetto::ScoreRenderer renderer(score, rate, "the score", threads);
    std::vector<float> samples(size_t(renderer.totalFrames()) + 100);
    // Odd counts, so that reads straddle the renderer's blocks.
    size_t done = 0;
    for (size_t got; (got = renderer.render(samples.data() + done, 7919)) > 0;) done += got;
    EXPECT_EQ(done, size_t(renderer.totalFrames()));
    samples.resize(done);
    return samples;
}

// A score of chords on two channels with a pedal, a pitch bend and a
// program change, so that every part plays notes and every part needs the
// channels' state.
midi::MidiFile chordsFile()
{
    midi::MidiFile file = scoreFile();
    midi::MidiTrack &notes = file.tracks[1];
    for (int i = 0; i < 12; ++i) {
        const unsigned long at = scoreDivision * unsigned(i + 1);
        for (int step : { 4, 7, 12 }) {
            notes.events.push_back(midiEvent(at, { 0x91, uint8_t(48 + i + step), 80 }));
            notes.events.push_back(midiEvent(at + 300, { 0x81, uint8_t(48 + i + step), 0 }));
        }
    }
    notes.events.push_back(midiEvent(0, { 0xc1, 48 }));
    notes.events.push_back(midiEvent(scoreDivision * 3, { 0xb0, 64, 127 }));
    notes.events.push_back(midiEvent(scoreDivision * 5, { 0xe1, 0, 80 }));
    notes.events.push_back(midiEvent(scoreDivision * 6, { 0xb0, 64, 0 }));
    std::stable_sort(notes.events.begin(), notes.events.end(),
                     [](const midi::MidiEvent &x, const midi::MidiEvent &y) { return x.tick < y.tick; });
    return file;
}

TEST(ScoreRender, ThreadsGiveTheBitsOfOnePartAfterAnother)
{
    const midi::MidiFile file = chordsFile();
    const auto score = std::make_shared<const duetto::Score>(duetto::Score::fromBytes(file.bytes(), "the score"));

    const std::vector<float> threaded = rendered(score, 22050, true);
    const std::vector<float> sequential = rendered(score, 22050, false);
    ASSERT_EQ(threaded.size(), sequential.size());
    EXPECT_EQ(0, std::memcmp(threaded.data(), sequential.data(), threaded.size() * sizeof(float)));
    float peak = 0;
    for (float x : threaded) peak = std::max(peak, std::fabs(x));
    EXPECT_GT(peak, 0.05f);
}

// A lone note sounds from the sample nearest its time (within the
// synthesizer's 64-sample block), at any rate: as late after the same note
// at 0 s (whose sample may start softly) as its time says.
TEST(ScoreRender, ANoteSoundsFromItsSample)
{
    auto firstSound = [](unsigned long tick, int rate, size_t &length) {
        midi::MidiFile file;
        file.division = 1000;   // 120 quarter notes a minute: 2000 ticks a second
        midi::MidiTrack track;
        track.events = { midiEvent(tick, { 0x90, 69, 100 }), midiEvent(tick + 1000, { 0x80, 69, 0 }) };
        file.tracks = { track };
        const auto score = std::make_shared<const duetto::Score>(duetto::Score::fromBytes(file.bytes(), "the note"));
        const std::vector<float> samples = rendered(score, rate, true);
        length = samples.size();
        size_t first = 0;
        while (first < samples.size() && samples[first] == 0.0f) ++first;
        return double(first);
    };
    for (int rate : { 22050, 44100, 48000 }) {
        size_t atZeroLength = 0, length = 0;
        const double atZero = firstSound(0, rate, atZeroLength);
        const double late = firstSound(1234, rate, length);
        const double onset = 1234 / 2000.0 * rate;
        EXPECT_GE(late - atZero, onset - 1) << rate << " Hz";
        EXPECT_LE(late - atZero, onset + 64) << rate << " Hz";
        // The note ends half a second on, and a second of release follows.
        EXPECT_EQ(length, size_t(std::llround((2234 / 2000.0 + 1.0) * rate))) << rate << " Hz";
    }
}


// A released note falls silent soon after its note-off, however the
// channel came to it: the synthesizer's reset messages (a GM reset, a
// system reset, every controller reset) and a change of instrument leave the
// release as short as on a channel that had none.
TEST(ScoreRender, AReleasedNoteFallsSilentSoon)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> before;   // an event half a second before the note
    };
    const std::vector<Case> cases = {
        { "a volume change", { 0xb0, 7, 100 } },
        { "a GM reset", { 0xf0, 5, 0x7e, 0x7f, 0x09, 0x01, 0xf7 } },
        { "a GS reset", { 0xf0, 10, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7f, 0x00, 0x41, 0xf7 } },
        { "every controller reset", { 0xb0, 121, 0 } },
        { "a change of instrument", { 0xc0, 19 } },
    };
    const int rate = 22050;
    for (const Case &c : cases) {
        midi::MidiFile file;
        file.division = 1000;   // 120 quarter notes a minute: 2000 ticks a second
        midi::MidiTrack track;
        // A held note before it, so that the channel has voices sounding
        // when the event comes.
        track.events = { midiEvent(0, { 0x90, 60, 100 }), midiEvent(500, { 0x80, 60, 0 }),
                         midiEvent(1000, c.before),
                         midiEvent(2000, { 0x90, 69, 100 }), midiEvent(4000, { 0x80, 69, 0 }) };
        file.tracks = { track };
        const auto score = std::make_shared<const duetto::Score>(duetto::Score::fromBytes(file.bytes(), "the note"));
        const std::vector<float> samples = rendered(score, rate, true);
        const size_t noteOn = size_t(rate), noteOff = size_t(rate) * 2;
        ASSERT_GT(samples.size(), noteOff + size_t(rate) / 2) << c.name;
        float peak = 0;
        for (size_t i = noteOn; i < noteOff; ++i) peak = std::max(peak, std::fabs(samples[i]));
        ASSERT_GT(peak, 0.01f) << c.name;
        size_t last = noteOff;
        for (size_t i = noteOff; i < samples.size(); ++i) {
            if (std::fabs(samples[i]) > peak * 1e-3f) last = i;
        }
        // Its instrument's own release takes about 0.4 s to fall 60 dB.
        const double tailSec = double(last - noteOff) / rate;
        EXPECT_LT(tailSec, 0.12) << c.name;
        EXPECT_GT(tailSec, 0.01) << c.name << ": a short release still follows the note-off";
    }
}

}

namespace {

// An input's stream after a lead-in, from the sample skip on, read in odd
// counts.
std::vector<float> streamOf(duetto::AudioInput &input, int rate, int64_t skip, size_t most = SIZE_MAX)
{
    input.setOutputRate(rate);
    input.startWithLeadIn();
    EXPECT_EQ(skip, input.skip(skip));
    std::vector<float> samples;
    std::vector<float> chunk(4999);
    while (samples.size() < most) {
        const size_t got = input.read(chunk.data(), std::min(chunk.size(), most - samples.size()));
        if (got == 0) break;
        samples.insert(samples.end(), chunk.begin(), chunk.begin() + long(got));
    }
    return samples;
}

}

// Inputs opened one after another on one score and sharing its rendering,
// as the windows of a long pair are, read the very samples a fresh input
// reads: the first from the start, lead-in and all, stopping part way; the
// next after passing over most of what the first read, on past where it
// stopped; inputs on threads of their own, reading it at once. An input at
// another rate than the shared rendering's renders its own.
TEST(ScoreRender, ASharedRenderingGivesTheSamplesOfAFreshOne)
{
    duetto::setSoundFont(smallSoundFont);
    const std::string path = testScratchDir() + "/chords.mid";
    const std::vector<uint8_t> bytes = chordsFile().bytes();
    writeTextFile(path, std::string(bytes.begin(), bytes.end()));
    const int rate = 22050;

    duetto::AudioInput fresh(path, "A");
    const std::vector<float> whole = streamOf(fresh, rate, 0);
    ASSERT_GT(whole.size(), size_t(rate) * 8);

    duetto::AudioInput first(path, "A");
    const auto shared = std::make_shared<duetto::RenderedScore>(first.score(), rate, first.what());
    first.shareRendering(shared);
    const size_t firstPart = whole.size() / 2;
    const std::vector<float> head = streamOf(first, rate, 0, firstPart);
    ASSERT_EQ(firstPart, head.size());
    EXPECT_EQ(0, std::memcmp(head.data(), whole.data(), firstPart * sizeof(float)));

    duetto::AudioInput next(path, "A");
    next.shareRendering(shared);
    const int64_t skip = int64_t(firstPart * 3 / 4);
    const std::vector<float> tail = streamOf(next, rate, skip);
    ASSERT_EQ(whole.size() - size_t(skip), tail.size());
    EXPECT_EQ(0, std::memcmp(tail.data(), whole.data() + skip, tail.size() * sizeof(float)));

    // Inputs on threads of their own reading one rendering at once, from
    // different places, while it is being made; and one that is given up
    // after its first samples, its rendering stopped part way.
    const auto together = std::make_shared<duetto::RenderedScore>(first.score(), rate, first.what());
    std::vector<float> fromStart, fromLater;
    std::thread early([&] {
        duetto::AudioInput input(path, "A");
        input.shareRendering(together);
        fromStart = streamOf(input, rate, 0);
    });
    std::thread late([&] {
        duetto::AudioInput input(path, "A");
        input.shareRendering(together);
        fromLater = streamOf(input, rate, skip);
    });
    early.join();
    late.join();
    ASSERT_EQ(whole.size(), fromStart.size());
    EXPECT_EQ(0, std::memcmp(fromStart.data(), whole.data(), whole.size() * sizeof(float)));
    ASSERT_EQ(whole.size() - size_t(skip), fromLater.size());
    EXPECT_EQ(0, std::memcmp(fromLater.data(), whole.data() + skip, fromLater.size() * sizeof(float)));
    {
        duetto::AudioInput given(path, "A");
        given.shareRendering(std::make_shared<duetto::RenderedScore>(given.score(), rate, given.what()));
        const std::vector<float> start = streamOf(given, rate, 0, 100);
        ASSERT_EQ(size_t(100), start.size());
        EXPECT_EQ(0, std::memcmp(start.data(), whole.data(), start.size() * sizeof(float)));
    }

    duetto::AudioInput otherRate(path, "A");
    otherRate.shareRendering(shared);
    duetto::AudioInput freshOther(path, "A");
    const std::vector<float> own = streamOf(otherRate, 16000, 0);
    const std::vector<float> expected = streamOf(freshOther, 16000, 0);
    ASSERT_EQ(expected.size(), own.size());
    EXPECT_EQ(0, std::memcmp(own.data(), expected.data(), own.size() * sizeof(float)));
}
