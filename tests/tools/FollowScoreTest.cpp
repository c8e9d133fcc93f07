// duetto-follow with a MIDI score as its reference, through the built
// binary: the score rendered in memory, every JSON line giving the bar and
// beat of its position, and /duetto/beat sent over real UDP on loopback for
// every beat the position moves past.

#include "FollowRuns.h"
#include "ScoreInputs.h"
#include "Synth.h"
#include "ToolRun.h"

#include <gtest/gtest.h>
#include <lo/lo.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace tooltest;

namespace {

struct BeatMessage {
    int bar;
    int beat;
    float scoreSec;
    float liveSec;
};

// The bar and the fractional beat of a score time, counted as the follower
// counts them: 3/4 from bar 1, beat 1 at 0 s.
std::pair<long, double> barAndBeat(double scoreSec)
{
    size_t i = 0;
    while (i + 1 <= size_t(scoreNoteCount) && scoreSecAt(scoreDivision * (i + 1)) <= scoreSec) ++i;
    const double from = scoreSecAt(scoreDivision * i);
    const double to = scoreSecAt(scoreDivision * (i + 1));
    return { long(i / 3 + 1), double(i % 3 + 1) + (scoreSec - from) / (to - from) };
}

// The lines duetto-follow prints following the live file against the
// reference, its exit checked.
std::vector<Line> followedLines(const std::string &reference, const std::string &live)
{
    RunSpec spec;
    spec.binary = followBinary();
    spec.args = { reference, live };
    const ToolResult r = runTool(spec);
    EXPECT_EQ(0, r.exitStatus) << r.err;
    return parseLines(r.out);
}

TEST(FollowScore, LinesGiveBarAndBeatAndEveryBeatCrossedIsSent)
{
    const std::string dir = testScratchDir();
    writeScoreAndPerformance(dir + "/score.mid", dir + "/performance.wav");

    std::vector<BeatMessage> received;
    lo_server server = lo_server_new_with_proto(nullptr, LO_UDP, nullptr);
    ASSERT_NE(nullptr, server);
    lo_server_add_method(server, "/duetto/beat", "iiff",
        [](const char *, const char *, lo_arg **argv, int, lo_message, void *data) {
            // liblo's arguments are only 4-byte aligned: copied out.
            BeatMessage m;
            std::memcpy(&m.bar, argv[0], sizeof m.bar);
            std::memcpy(&m.beat, argv[1], sizeof m.beat);
            std::memcpy(&m.scoreSec, argv[2], sizeof m.scoreSec);
            std::memcpy(&m.liveSec, argv[3], sizeof m.liveSec);
            static_cast<std::vector<BeatMessage> *>(data)->push_back(m);
            return 0;
        }, &received);
    const std::string port = std::to_string(lo_server_get_port(server));

    RunSpec spec;
    spec.binary = followBinary();
    spec.args = { "--format", "jsonl", "--every", "0.1", "--beat-osc", "127.0.0.1:" + port,
                  dir + "/score.mid", dir + "/performance.wav" };
    const ToolResult r = runTool(spec);
    ASSERT_EQ(0, r.exitStatus) << r.err;
    EXPECT_EQ("", r.err);
    while (lo_server_recv_noblock(server, 200) > 0) { }
    lo_server_free(server);

    // Each line's bar and beat are those of its reference position, and
    // while the notes play most lie within half a beat of the beat played.
    size_t lines = 0, placed = 0, positioned = 0;
    for (const std::string &line : tooltest::lines(r.out)) {
        const nlohmann::json j = nlohmann::json::parse(line);
        if (j.contains("ready")) continue;
        ++lines;
        const std::pair<long, double> at = barAndBeat(j.at("reference_sec").get<double>());
        EXPECT_EQ(at.first, j.at("bar").get<long>()) << line;
        EXPECT_NEAR(at.second, j.at("beat").get<double>(), 0.002) << line;
        const double live = j.at("live_sec").get<double>();
        const double truth = (live - 0.3) / 1.25;
        if (truth < scoreSecAt(scoreDivision) || truth > scoreSecAt(scoreDivision * (scoreNoteCount - 1))) continue;
        ++positioned;
        const std::pair<long, double> played = barAndBeat(truth);
        const double beats = double(played.first - at.first) * 3 + played.second - at.second;
        if (std::fabs(beats) <= 0.5) ++placed;
    }
    EXPECT_GT(lines, 80u);
    EXPECT_GE(double(placed), 0.8 * double(positioned)) << placed << " of " << positioned;

    // One message per beat, in order, each sent once the performance has
    // played it (and not long after): the beats from the first note on
    // were all crossed, whatever --every thinned from the lines.
    ASSERT_GE(received.size(), size_t(scoreNoteCount - 1));
    for (size_t i = 0; i < received.size(); ++i) {
        const BeatMessage &m = received[i];
        EXPECT_EQ(long(i / 3 + 1), m.bar) << "message " << i;
        EXPECT_EQ(int(i % 3 + 1), m.beat) << "message " << i;
        EXPECT_NEAR(scoreSecAt(scoreDivision * i), m.scoreSec, 1e-5) << "message " << i;
        if (i >= 1 && i + 2 < size_t(scoreNoteCount)) {
            EXPECT_NEAR(performanceSec(m.scoreSec), m.liveSec, 0.25) << "message " << i;
        }
    }
}

// The reference's times are the score's own seconds, though it is analysed
// after a lead-in of silence: followed against its own rendering, every
// line, the length on the ready line and --final give the live time from
// the first note on, and nothing outside the score.
TEST(FollowScore, PositionsAreInTheScoresOwnSeconds)
{
    const std::string dir = testScratchDir();
    writeScoreAndPerformance(dir + "/score.mid", dir + "/performance.wav");
    const double length = writeRendering(dir + "/score.mid", dir + "/rendering.wav");
    const double firstNote = scoreSecAt(scoreDivision);
    const double lastNote = scoreSecAt(scoreDivision * scoreNoteCount);
    for (const char *format : { "csv", "jsonl" }) {
        SCOPED_TRACE(format);
        RunSpec spec;
        spec.binary = followBinary();
        spec.args = { "--format", format, "--final", dir + "/final.csv", dir + "/score.mid", dir + "/rendering.wav" };
        const ToolResult r = runTool(spec);
        ASSERT_EQ(0, r.exitStatus) << r.err;
        std::vector<Line> positions;
        if (std::string(format) == "csv") {
            positions = parseLines(r.out);
        } else {
            for (const std::string &line : tooltest::lines(r.out)) {
                const nlohmann::json j = nlohmann::json::parse(line);
                if (j.contains("ready")) {
                    EXPECT_NEAR(length, j.at("reference_sec").get<double>(), 0.001) << line;
                    continue;
                }
                positions.push_back({ j.at("live_sec").get<double>(), j.at("reference_sec").get<double>() });
            }
        }
        ASSERT_GT(positions.size(), 200u);
        for (const Line &l : positions) {
            EXPECT_GE(l.referenceSec, 0) << l.liveSec;
            if (l.liveSec > firstNote + 0.2 && l.liveSec < lastNote) {
                EXPECT_NEAR(l.liveSec, l.referenceSec, 0.1) << l.liveSec;
            }
        }
        const std::vector<CsvRow> final = parseCsv(readFile(dir + "/final.csv"), "time_a_sec,time_b_sec");
        ASSERT_GT(final.size(), 200u);
        for (const CsvRow &p : final) {
            EXPECT_GE(p.first, 0);
            EXPECT_LE(p.first, length);
            if (p.second > firstNote && p.second < lastNote) {
                EXPECT_NEAR(p.first, p.second, 0.1) << p.second;
            }
        }
    }
}

// Chords sung on "aah", each struck twice: in the score's rendering a
// chord struck again while it still sounds hardly rises, so that its
// features miss strikes, while the score knows every one. The follower
// waits at each strike the score has until the performer plays it,
// instead of running on into it (before it knew the score's onsets, 13 of
// 19 strikes ran on; now 1).
TEST(FollowScore, WaitsAtEveryStrikeTheScoreHas)
{
    const std::string dir = testScratchDir();
    midi::MidiFile file;
    file.format = 1;
    file.division = 480;
    midi::MidiTrack conductor;
    conductor.events = { midiEvent(0, { 0xff, 0x51, 0x03, 0x07, 0xa1, 0x20 }),   // 500000 us: 0.5 s a beat
                         midiEvent(0, { 0xff, 0x2f, 0x00 }) };
    midi::MidiTrack notes;
    notes.events.push_back(midiEvent(0, { 0xc0, 52 }));   // Choir Aahs
    std::vector<testaudio::Note> strikes;
    unsigned long tick = 480;
    for (int k = 0; k < 10; ++k) {
        const unsigned long held = 480 + 120 * unsigned((k * 5) % 3);
        for (int strike = 0; strike < 2; ++strike) {
            for (int pitch : { 48 + (k * 7) % 12, 55 + (k * 5) % 12, 64 + (k * 3) % 12 }) {
                notes.events.push_back(midiEvent(tick, { 0x90, uint8_t(pitch), 90 }));
                notes.events.push_back(midiEvent(tick + held - 10, { 0x80, uint8_t(pitch), 0 }));
                strikes.push_back({ double(tick) / 960.0, double(held) / 960.0, pitch, 0.25f });
            }
            tick += held;
        }
    }
    notes.events.push_back(midiEvent(tick + 480, { 0xff, 0x2f, 0x00 }));
    std::stable_sort(notes.events.begin(), notes.events.end(),
                     [](const midi::MidiEvent &a, const midi::MidiEvent &b) { return a.tick < b.tick; });
    file.tracks = { conductor, notes };
    writeBytes(dir + "/chords.mid", file.bytes());

    // Played 0.8 times as long, in the test synthesizer's plucked timbre.
    auto map = [](double scoreSec) { return 0.5 + 0.8 * scoreSec; };
    writeFloatWav(dir + "/live.wav", testaudio::render(testaudio::retime(strikes, map), 44100,
                                                      map(double(tick) / 960.0) + 1.0, testaudio::Timbre::Bright));
    const std::vector<Line> lines = followedLines(dir + "/chords.mid", dir + "/live.wav");
    int near = 0, ranOn = 0, after = 0;
    for (size_t n = 3; n < strikes.size(); n += 3) {
        const double scoreSec = strikes[n].onsetSec;
        const double before = estimateAt(lines, map(scoreSec) - 0.01);
        ++after;
        near += std::fabs(before - scoreSec) <= 0.2;
        ranOn += before > scoreSec + 0.05;
    }
    EXPECT_LE(ranOn, 4) << "of " << after << " strikes";
    EXPECT_GE(near, after - 3);
}

// Tunes written for clarinet (program 71), whose odd harmonics put much of
// each note's power a twelfth above it, played in the test synthesizer's
// mellow timbre, mostly the fundamental, 1.3 times as long and slowing: the
// rendering's pitch classes are the clarinet's, while those the score's
// notes make are nearer what any instrument playing them holds (before the
// band compared the notes' pitch classes too, 78 of 96 notes were placed
// within 0.2 s; now 88).
TEST(FollowScore, PlacesNotesInAnotherTimbreByTheirPitchClasses)
{
    const std::string dir = testScratchDir();
    auto map = [](double scoreSec) { return 0.3 + 1.3 * scoreSec - 0.012 * scoreSec * scoreSec; };
    int placed = 0, notes = 0;
    for (unsigned seed : { 11u, 31u }) {
        SCOPED_TRACE(seed);
        const std::vector<testaudio::Note> tune = testaudio::makeTune(seed, 48, 0.4, 0.5);
        midi::MidiFile file;
        file.format = 0;
        file.division = 480;
        midi::MidiTrack track;
        track.events = { midiEvent(0, { 0xff, 0x51, 0x03, 0x07, 0xa1, 0x20 }),   // 0.5 s a beat
                         midiEvent(0, { 0xc0, 71 }) };
        for (const testaudio::Note &n : tune) {
            track.events.push_back(midiEvent(std::lround(n.onsetSec * 960), { 0x90, uint8_t(n.midiPitch), 90 }));
            track.events.push_back(midiEvent(std::lround((n.onsetSec + n.durationSec) * 960), { 0x80, uint8_t(n.midiPitch), 0 }));
        }
        std::stable_sort(track.events.begin(), track.events.end(),
                         [](const midi::MidiEvent &a, const midi::MidiEvent &b) { return a.tick < b.tick; });
        track.events.push_back(midiEvent(track.events.back().tick + 480, { 0xff, 0x2f, 0x00 }));
        file.tracks = { track };
        writeBytes(dir + "/tune.mid", file.bytes());
        writeFloatWav(dir + "/live.wav", testaudio::render(testaudio::retime(tune, map), 44100,
                                                          map(tune.back().onsetSec + 1.0) + 1.0,
                                                          testaudio::Timbre::Mellow));
        const std::vector<Line> lines = followedLines(dir + "/tune.mid", dir + "/live.wav");
        // 50 ms into each note played, the estimate lies that much into
        // the note written.
        for (const testaudio::Note &n : tune) {
            const double liveSec = map(n.onsetSec) + 0.05;
            ++notes;
            placed += std::fabs(estimateAt(lines, liveSec) - (n.onsetSec + 0.05 / 1.3)) <= 0.2;
        }
    }
    EXPECT_GE(placed, 84) << placed << " of " << notes << " notes";
}

// --beat-osc asks for a score: with a recording as the reference it is a
// command-line error, before any work.
TEST(FollowScore, BeatOscNeedsAScore)
{
    const std::string dir = testScratchDir();
    writeScoreAndPerformance(dir + "/score.mid", dir + "/performance.wav");
    RunSpec spec;
    spec.binary = followBinary();
    spec.args = { "--beat-osc", "127.0.0.1:9", dir + "/performance.wav", dir + "/performance.wav" };
    const ToolResult r = runTool(spec);
    EXPECT_EQ(2, r.exitStatus);
    EXPECT_EQ("duetto-follow: --beat-osc needs a MIDI score as the reference; reference '" + dir +
              "/performance.wav' is not one\n", r.err);
    EXPECT_EQ("", r.out);
}

}
