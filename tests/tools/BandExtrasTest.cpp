// What the follower's band compares beside the conditioned features, from
// a stream as it is played and from a whole file: the same values for
// every frame however the samples come, none that waits for samples after
// its frame, and a live stream that holds only its newest frames; and the
// pitch classes a score's notes make.

#include "AnalysisSettings.h"
#include "BandExtras.h"
#include "FollowOptions.h"
#include "MidiFile.h"
#include "ScoreAudio.h"
#include "ScoreProfile.h"
#include "Synth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace {

const int rateHz = 44100;

duetto::follow::AnalysisSettings settings()
{
    return duetto::follow::analysisSettings(rateHz, duetto::follow::followDefaults(), "A");
}

std::vector<float> tune(double sec)
{
    return testaudio::render(testaudio::makeTune(7, 24, 0.35, 0.2), rateHz, sec, testaudio::Timbre::Bright);
}

// Band frames whose windows lie wholly within count samples.
size_t wholeFrames(const duetto::follow::AnalysisSettings &s, size_t count)
{
    return count < s.blockSamples ? 0 : (count - s.blockSamples) / s.stepSamples + 1;
}

TEST(BandExtras, AStreamGivesEveryFrameTheWholeFilesValuesAsSoonAsItEnds)
{
    const duetto::follow::AnalysisSettings s = settings();
    const std::vector<float> samples = tune(9.0);
    duetto::follow::BandExtras whole(s, false);
    whole.push(samples.data(), samples.size());
    whole.finish();
    const size_t frames = wholeFrames(s, samples.size());
    const std::vector<std::vector<double>> all = whole.all(frames);
    ASSERT_EQ(frames, all.size());

    // Every value is a share of its part: the rises' and the profile's
    // each sum to 1 once the tune sounds.
    const int rises = duetto::RefinementFeatures::onsetSize;
    int sounding = 0;
    for (const std::vector<double> &v : all) {
        ASSERT_EQ(size_t(duetto::follow::BandExtras::parts), v.size());
        double profile = 0;
        for (size_t k = size_t(rises); k < v.size(); ++k) profile += v[k];
        if (profile > 0) {
            ++sounding;
            EXPECT_NEAR(1.0, profile, 1e-9);
        }
    }
    EXPECT_GT(sounding, int(frames) / 2);

    // A live stream in pieces of every size from one sample to over a
    // window, each frame asked for once its own block has all come in, as
    // the follower asks.
    for (size_t piece : { size_t(1), size_t(97), s.stepSamples, size_t(5000) }) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        duetto::follow::BandExtras live(s, true);
        size_t pushed = 0;
        size_t next = 0;
        while (next < frames) {
            const size_t n = std::min(piece, samples.size() - pushed);
            live.push(samples.data() + pushed, n);
            pushed += n;
            for (; next < std::min(frames, wholeFrames(s, pushed)); ++next) {
                ASSERT_EQ(all[next], live.of(long(next))) << "frame " << next;
            }
        }
    }
}

TEST(BandExtras, AFramesValuesDoNotHangOnAnySampleAfterIt)
{
    const duetto::follow::AnalysisSettings s = settings();
    const std::vector<float> samples = tune(4.0);
    duetto::follow::BandExtras clean(s, false);
    clean.push(samples.data(), samples.size());
    clean.finish();
    // Loud noise from the first sample after frame n's block: no frame up
    // to n may change.
    for (size_t n : { size_t(3), size_t(40), size_t(120) }) {
        std::vector<float> changed = samples;
        const size_t end = n * s.stepSamples + s.blockSamples;
        unsigned state = 1;
        for (size_t i = end; i < changed.size(); ++i) {
            state = state * 1664525u + 1013904223u;
            changed[i] = float(state >> 8) / float(1u << 24) - 0.5f;
        }
        duetto::follow::BandExtras noisy(s, false);
        noisy.push(changed.data(), changed.size());
        noisy.finish();
        for (size_t m = 0; m <= n; ++m) EXPECT_EQ(clean.of(long(m)), noisy.of(long(m))) << "frame " << m << " of " << n;
        EXPECT_NE(clean.of(long(n + 4)), noisy.of(long(n + 4))) << "the noise changes nothing at all";
    }
}


// The tune as a score at 0.5 s a beat, its notes at their times in seconds,
// with a drum played every 0.2 s beside it when drums is set.
duetto::Score tuneScore(const std::vector<testaudio::Note> &tune, bool drums)
{
    auto event = [](double sec, std::vector<uint8_t> data) {
        midi::MidiEvent e;
        e.tick = (unsigned long)std::lround(sec * 960);
        e.data = std::move(data);
        return e;
    };
    midi::MidiTrack track;
    track.events = { event(0, { 0xff, 0x51, 0x03, 0x07, 0xa1, 0x20 }) };
    for (const testaudio::Note &n : tune) {
        track.events.push_back(event(n.onsetSec, { 0x90, uint8_t(n.midiPitch), 100 }));
        track.events.push_back(event(n.onsetSec + n.durationSec, { 0x80, uint8_t(n.midiPitch), 0 }));
    }
    for (double sec = 0.5; drums && sec < tune.back().onsetSec; sec += 0.2) {
        track.events.push_back(event(sec, { 0x99, 38, 100 }));
        track.events.push_back(event(sec + 0.1, { 0x89, 38, 0 }));
    }
    std::stable_sort(track.events.begin(), track.events.end(),
                     [](const midi::MidiEvent &a, const midi::MidiEvent &b) { return a.tick < b.tick; });
    track.events.push_back(event(tune.back().onsetSec + 2.0, { 0xff, 0x2f, 0x00 }));
    midi::MidiFile file;
    file.format = 0;
    file.division = 480;
    file.tracks = { track };
    return duetto::Score::fromBytes(file.bytes(), "the tune");
}

// The pitch classes a score's notes make, window by window, lie nearer a
// performance's of the same window than of the windows of other notes,
// are silent before the first note and after the last has died away, and
// owe nothing to the drum channel, whose notes have no pitch.
TEST(ScoreProfile, TheNotesPitchClassesAreThoseAPerformanceOfThemHolds)
{
    const duetto::follow::AnalysisSettings s = settings();
    const std::vector<testaudio::Note> notes = testaudio::makeTune(5, 20, 0.4, 0.5);
    const double lengthSec = notes.back().onsetSec + 3.0;
    const std::vector<float> samples = testaudio::render(notes, rateHz, lengthSec, testaudio::Timbre::Mellow);
    duetto::follow::BandExtras performance(s, false);
    performance.push(samples.data(), samples.size());
    performance.finish();
    const size_t frames = wholeFrames(s, samples.size());
    const std::vector<std::vector<double>> played = performance.all(frames);

    const duetto::Score score = tuneScore(notes, false);
    const duetto::follow::ScoreProfile profile(score, s.rateHz, performance.windowSamples());
    const duetto::follow::ScoreProfile withDrums(tuneScore(notes, true), s.rateHz, performance.windowSamples());
    EXPECT_EQ(size_t(notes.size()), profile.notes());
    EXPECT_EQ(profile.notes(), withDrums.notes());

    const int rises = duetto::RefinementFeatures::onsetSize, classes = duetto::RefinementFeatures::chromaSize;
    // Two notes on: another note's window of the performance.
    const long otherNote = std::lround(0.8 / s.hopSec());
    const double windowSec = double(performance.windowSamples()) / s.rateHz;
    double same = 0, other = 0;
    int compared = 0, silent = 0;
    for (size_t n = 0; n + size_t(otherNote) < frames; ++n) {
        const long frame = performance.refinementFrame(long(n));
        if (frame < 0) continue;
        const double startSec = double(frame) * double(performance.hopSamples()) / s.rateHz;
        double ofNotes[classes], ofNotesAndDrums[classes];
        const bool sounding = profile.of(startSec, ofNotes);
        ASSERT_EQ(sounding, withDrums.of(startSec, ofNotesAndDrums)) << "frame " << n;
        if (!sounding) {
            EXPECT_TRUE(startSec + windowSec <= notes.front().onsetSec || startSec > notes.back().onsetSec) << "frame " << n;
            ++silent;
            continue;
        }
        EXPECT_TRUE(std::equal(ofNotes, ofNotes + classes, ofNotesAndDrums)) << "frame " << n;
        EXPECT_NEAR(1.0, std::accumulate(ofNotes, ofNotes + classes, 0.0), 1e-9) << "frame " << n;
        std::vector<float> notesProfile(ofNotes, ofNotes + classes), sameWindow, otherWindow;
        for (int k = 0; k < classes; ++k) {
            sameWindow.push_back(float(played[n][size_t(rises + k)]));
            otherWindow.push_back(float(played[n + size_t(otherNote)][size_t(rises + k)]));
        }
        same += duetto::frameDistance(notesProfile.data(), sameWindow.data(), classes);
        other += duetto::frameDistance(notesProfile.data(), otherWindow.data(), classes);
        ++compared;
    }
    EXPECT_GT(compared, 300);
    EXPECT_GT(silent, 20);
    EXPECT_LT(same, 0.8 * other) << "over " << compared << " windows";
}

}
