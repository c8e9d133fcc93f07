// duetto-align's choice of search zone when the command line sets none: a
// narrow zone, and the default one again only over the stretch around a
// hold where the input that moves on has run out of sound, or, on a pair
// aligned in windows, over a stretch where the path matches about as well
// off it as on it though the music goes on (where the narrow zone lost
// the other). Paths are compared with those of either
// zone given explicitly, the plug-in's own (--no-refine), and with the
// notes' true times.

#include "AudioFiles.h"
#include "TestInputs.h"
#include "ToolRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <sndfile.h>

using namespace tooltest;

namespace {

class AlignZone : public ::testing::Test {
protected:
    void SetUp() override { dir = testScratchDir(); }

    static std::string succeed(const std::vector<std::string> &args) {
        const ToolResult r = runTool(args);
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        return r.out;
    }

    std::string dir;
};

TEST_F(AlignZone, TheDefaultZoneOnlyWhereTheNarrowOneLostTheOther)
{
    const std::string a = inputPath(dir, inputA);
    const std::string slow = inputPath(dir, slowFlac().file);
    const int rate = 44100;
    auto write = [&](const std::string &name, const std::vector<testaudio::Note> &notes, double sec) {
        const std::string path = dir + "/" + name;
        writeAudioFile(path, { render(notes, rate, sec, testaudio::Timbre::Bright) }, rate,
                       SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        return path;
    };
    // The tune after 6 s of silence: the path holds A at its start while B
    // runs through the silence, longer than half of a 10 s zone.
    const std::string late = write("late-6s.wav", testaudio::retime(testTune(), [](double t) { return t + 6.0; }),
                                   testTuneSec + 6.0);
    // The tune four times, against the same 2.2 times as fast: the 10 s
    // zone loses the fast one, whose end it reaches halfway through the
    // other, and holds the other still through the fast one's silence.
    std::vector<testaudio::Note> four;
    for (int k = 0; k < 4; ++k) {
        for (const testaudio::Note &n : testaudio::retime(testTune(), [k](double t) { return t + k * testTuneSec; })) {
            four.push_back(n);
        }
    }
    const std::string longA = write("four.wav", four, 4 * testTuneSec);
    const std::string fastB = write("four-fast.wav", testaudio::retime(four, [](double t) { return t / 2.2; }),
                                    4 * testTuneSec / 2.2);

    struct Case {
        std::vector<std::string> options;
        std::string a, b;
        int zone;            // the zone whose path the tool must give
        std::string why;
    };
    const std::vector<Case> cases = {
        { {}, a, slow, 10, "no hold: the narrow zone's path" },
        { {}, a, late, 10, "a hold through the other's lead-in: still the narrow zone's" },
        { {}, longA, fastB, 30, "the fast one run out: aligned again with the default zone" },
        { {}, fastB, longA, 30, "and with the inputs the other way round" },
        { { "--zone-width", "20" }, longA, fastB, 20, "a zone on the command line is used as it is" },
        { { "--zone-width", "5" }, a, late, 5, "and never widened" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<std::string> args = { "--no-refine" };
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(c.a);
        args.push_back(c.b);
        const std::string path = succeed(args);
        EXPECT_EQ(path, succeed({ "--no-refine", "--zone-width", std::to_string(c.zone), c.a, c.b }));
        if (c.options.empty() && c.zone != 10) {
            EXPECT_NE(path, succeed({ "--no-refine", "--zone-width", "10", c.a, c.b }))
                << "the narrow zone alone already gives this path: the case shows nothing";
        }
    }
}

TEST_F(AlignZone, TheDefaultZoneWhereTheNarrowOneLostTheOtherMidPair)
{
    // One melody, in A 30 s, 30 s and 330 s; B, in another timbre, plays
    // the 30 s in the middle three times as fast, so that the 10 s zone
    // runs ahead of it there and loses B, and goes on lost. The music goes
    // on after it in both: A ends with 30 s of a tune B lacks and B with
    // 40 s of one A lacks, so that neither input runs out while the other
    // holds still. A window of 300 s makes the pair a long one.
    auto toB = [](double t) { return t < 30 ? t : t < 60 ? 30 + (t - 30) * 0.33 : 39.9 + (t - 60); };
    const std::vector<testaudio::Note> melody = testaudio::makeTune(11, 974, 0.4, 0.3);
    std::vector<testaudio::Note> notesA = melody;
    for (const testaudio::Note &n : testaudio::makeTune(13, 75, 0.4, 391.0)) notesA.push_back(n);
    std::vector<testaudio::Note> notesB = testaudio::retime(melody, toB);
    for (const testaudio::Note &n : testaudio::makeTune(12, 100, 0.4, toB(391.0))) notesB.push_back(n);
    const int rate = 22050;
    auto write = [&](const std::string &name, const std::vector<testaudio::Note> &notes, double sec,
                     testaudio::Timbre timbre) {
        const std::string path = dir + "/" + name;
        writeAudioFile(path, { render(notes, rate, sec, timbre) }, rate, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        return path;
    };
    const std::string a = write("three-parts.wav", notesA, 421.0, testaudio::Timbre::Bright);
    const std::string b = write("middle-fast.wav", notesB, toB(391.0) + 40.0, testaudio::Timbre::Mellow);

    // The share of the melody's notes whose onset in the first input the
    // path takes to within 200 ms of the same note's onset in the second
    // (the path's first point at or past it), A first or B first.
    auto onTime = [&](const std::vector<std::string> &args, bool aFirst) {
        RunSpec spec;
        spec.args = args;
        spec.setEnv = { { "DUETTO_ALIGN_WINDOW_SEC", "300" } };
        const ToolResult r = runTool(spec);
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::vector<CsvRow> path = parseCsv(r.out, "time_a_sec,time_b_sec");
        int near = 0;
        for (const testaudio::Note &n : melody) {
            const double from = aFirst ? n.onsetSec : toB(n.onsetSec);
            const double to = aFirst ? toB(n.onsetSec) : n.onsetSec;
            const auto at = std::lower_bound(path.begin(), path.end(), from,
                                             [](const CsvRow &r, double t) { return r.first < t; });
            if (at != path.end() && std::fabs(at->second - to) <= 0.2) ++near;
        }
        return double(near) / double(melody.size());
    };
    EXPECT_LT(onTime({ "--no-refine", "--zone-width", "10", a, b }, true), 0.9)
        << "the narrow zone does not lose B here: the case shows nothing";
    EXPECT_GT(onTime({ "--no-refine", a, b }, true), 0.95);
    EXPECT_GT(onTime({ "--no-refine", b, a }, false), 0.95) << "the inputs the other way round";
}

}

namespace {

// A long A against a B that plays its first piece more slowly and then
// stops: the path is further into B than into A where B runs out, and the
// stretch aligned again from there to the end runs B past the pair's end.
// No moment of the path may lie past the longer input's end.
TEST_F(AlignZone, AStretchAlignedAgainEndsInsideThePair)
{
    const int rate = 22050;
    // A: the first piece, a pause, then a long piece B does not have.
    const std::vector<testaudio::Note> first = testaudio::makeTune(11, 200, 0.4);
    const double pieceSec = first.back().onsetSec + first.back().durationSec;
    std::vector<testaudio::Note> tune = first;
    for (const testaudio::Note &n : testaudio::makeTune(12, 300, 0.4, pieceSec + 3.0)) tune.push_back(n);
    const double aSec = tune.back().onsetSec + tune.back().durationSec + 1.0;
    const std::vector<testaudio::Note> slower = testaudio::retime(first, [](double t) { return t / 0.7; });
    const double bSec = slower.back().onsetSec + slower.back().durationSec + 1.0;
    const std::string a = dir + "/long.wav", b = dir + "/first-slower.wav";
    writeAudioFile(a, { render(tune, rate, aSec, testaudio::Timbre::Bright) }, rate, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    writeAudioFile(b, { render(slower, rate, bSec, testaudio::Timbre::Mellow) }, rate, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    ASSERT_GT(aSec, bSec);
    const std::string path = succeed({ "--no-refine", a, b });
    ASSERT_NE(path, succeed({ "--no-refine", "--zone-width", "10", a, b }))
        << "no stretch was aligned again: the case shows nothing";
    double lastA = 0, lastB = 0;
    for (const CsvRow &row : parseCsv(path, "time_a_sec,time_b_sec")) {
        lastA = std::max(lastA, row.first);
        lastB = std::max(lastB, row.second);
    }
    // The one run's path ends at the padded pair's last frame, whose centre
    // may lie up to a step past the longer input's end.
    EXPECT_LE(lastA, aSec + 0.05);
    EXPECT_LE(lastB, aSec + 0.05);
}

}
