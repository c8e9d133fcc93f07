// The refinement of a path, as duetto-align and the Python module call it:
// the plug-in's path and the decoded audio of both files in, a path out.

#include "Refinement.h"

#include "WavFile.h"
#include "Synth.h"
#include "TestInputs.h"
#include "ToolRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace duetto;
using testaudio::Note;
using testaudio::Timbre;
using namespace tooltest;

namespace {

const int rate = 22050;

std::unique_ptr<RefinementFeatures> featuresOf(const std::vector<float> &samples)
{
    std::unique_ptr<RefinementFeatures> f(new RefinementFeatures(rate));
    // In uneven blocks, as a decoder hands them over.
    for (size_t at = 0; at < samples.size();) {
        const size_t n = std::min<size_t>(samples.size() - at, 1000 + at % 777);
        f->push(samples.data() + at, n);
        at += n;
    }
    f->finish();
    return f;
}

// A path on the plug-in's 20 ms grid that follows map (a time of B for a
// time of A), up to lastA, in unit steps.
std::vector<TimePair> gridPath(const std::function<double(double)> &map, double offsetSec, double lastA)
{
    const double step = 0.02;
    std::vector<TimePair> path;
    long i = 0, j = 0;
    while (offsetSec + i * step < lastA) {
        const double wantB = map(offsetSec + (i + 1) * step);
        if (offsetSec + (j + 1) * step <= wantB) {
            ++j;
            if (offsetSec + (j + 1) * step <= wantB) {
                path.push_back({ offsetSec + i * step, offsetSec + j * step });
                continue;
            }
        }
        ++i;
        path.push_back({ offsetSec + i * step, offsetSec + j * step });
    }
    return path;
}

// The time of B the path gives for timeA: that of its last point at or
// before timeA.
double bAt(const std::vector<TimePair> &path, double timeA)
{
    double b = 0.0;
    for (const TimePair &p : path) {
        if (p.timeASec > timeA) break;
        b = p.timeBSec;
    }
    return b;
}

void expectWellFormed(const Refinement &r, const RefinementFeatures &a, const RefinementFeatures &b,
                      const std::vector<TimePair> &online)
{
    ASSERT_FALSE(r.path.empty());
    double prevA = r.frameOffsetSec, prevB = r.frameOffsetSec;
    for (const TimePair &p : r.path) {
        ASSERT_GE(p.timeASec, prevA);
        ASSERT_GE(p.timeBSec, prevB);
        ASSERT_TRUE(p.timeASec > prevA || p.timeBSec > prevB) << "a point repeated";
        ASSERT_LE(p.timeASec, a.timeOf(double(a.frames() - 1)) + 1e-9);
        ASSERT_LE(p.timeBSec, b.timeOf(double(b.frames() - 1)) + 1e-9);
        prevA = p.timeASec;
        prevB = p.timeBSec;
    }
    // It ends where the path taken in ends, to within a refinement frame.
    const double hop = double(a.hopSamples()) / rate;
    EXPECT_NEAR(r.path.back().timeASec, online.back().timeASec, hop);
    EXPECT_NEAR(r.path.back().timeBSec, online.back().timeBSec, hop);
}

}

// A path off by a constant lag, as a slow attack puts it, comes back onto
// the notes, whichever way the lag goes; one on the notes stays there.
TEST(Refinement, BringsALaggingPathBackOntoTheNotes)
{
    const std::vector<Note> tuneA = testaudio::makeTune(7, 24, 0.35, 0.5);
    auto toB = [](double t) { return 0.8 + 1.2 * t; };
    const std::vector<Note> tuneB = testaudio::retime(tuneA, toB);
    const double lengthA = 0.5 + 24 * 0.35 + 1.0;
    const auto a = featuresOf(testaudio::render(tuneA, rate, lengthA, Timbre::Bright));
    const auto b = featuresOf(testaudio::render(tuneB, rate, toB(lengthA), Timbre::Mellow));
    const double offset = 1024.0 / rate;

    for (double lagSec : { 0.15, -0.15, 0.0 }) {
        SCOPED_TRACE("lag " + std::to_string(lagSec));
        const std::vector<TimePair> online =
            gridPath([&](double t) { return std::max(offset, toB(t) + lagSec); }, offset, lengthA - 0.6);
        const Refinement r = refinePath(online, offset, *a, *b);
        ASSERT_TRUE(r.refined) << r.reason;
        expectWellFormed(r, *a, *b, online);
        int near = 0, notes = 0;
        for (const Note &n : tuneA) {
            if (n.onsetSec > lengthA - 1.5) continue;
            ++notes;
            if (std::fabs(bAt(r.path, n.onsetSec) - toB(n.onsetSec)) <= 0.03) ++near;
        }
        EXPECT_GE(near, notes * 9 / 10) << near << " of " << notes << " onsets within 30 ms";
        // B's lead-in is the longer, and the path taken in starts with a
        // long hold: the time map of the refined path takes the first note
        // to the first note, both ways.
        Alignment after;
        after.frameOffsetSec = offset;
        after.durationASec = lengthA;
        after.durationBSec = toB(lengthA);
        after.path = r.path;
        const double first = tuneA.front().onsetSec;
        EXPECT_NEAR(TimeMap(after, false)(first), toB(first), 0.03);
        EXPECT_NEAR(TimeMap(after, true)(toB(first)), first, 0.03);
    }
}

// B's lead-in is longer, and the path taken in runs through both silences
// and then holds A at its first note while B's silence goes on, as the
// plug-in's does: the refined path waits in the silences instead and meets
// the first note in both at once, and the last one too.
TEST(Refinement, WaitsInTheSilencesForTheFirstAndLastNotes)
{
    const std::vector<Note> tuneA = testaudio::makeTune(5, 20, 0.35, 0.6);
    auto toB = [](double t) { return 2.0 + 1.1 * t; };
    const std::vector<Note> tuneB = testaudio::retime(tuneA, toB);
    const double lengthA = 0.6 + 20 * 0.35 + 1.5;
    std::vector<float> b = testaudio::render(tuneB, rate, toB(lengthA), Timbre::Mellow);
    // B is played in a room with a low rumble (noise, each sample mostly
    // the one before).
    std::vector<float> rumble = testaudio::noise(5, b.size(), 0.3f);
    for (size_t n = 1; n < b.size(); ++n) rumble[n] = 0.95f * rumble[n - 1] + 0.05f * rumble[n];
    for (size_t n = 0; n < b.size(); ++n) b[n] += rumble[n];
    const auto fa = featuresOf(testaudio::render(tuneA, rate, lengthA, Timbre::Bright));
    const auto fb = featuresOf(b);
    const double offset = 1024.0 / rate;
    const double firstA = tuneA.front().onsetSec, lastA = tuneA.back().onsetSec;
    const std::vector<TimePair> online = gridPath(
        [&](double t) { return t < firstA + 0.08 ? t : toB(t); }, offset, lengthA - 0.3);
    const Refinement r = refinePath(online, offset, *fa, *fb);
    ASSERT_TRUE(r.refined) << r.reason;
    expectWellFormed(r, *fa, *fb, online);
    EXPECT_NEAR(bAt(r.path, firstA + 0.01), toB(firstA + 0.01), 0.03);
    EXPECT_NEAR(bAt(r.path, lastA + 0.01), toB(lastA + 0.01), 0.03);
}

// Nothing to go by: the path is kept, with the reason, and the result says
// it was not refined.
TEST(Refinement, KeepsThePathAgainstAFileWithoutSound)
{
    const std::vector<Note> tune = testaudio::makeTune(3, 16, 0.4, 0.3);
    const double length = 8.0;
    const size_t samples = size_t(length * rate);
    const std::vector<float> music = testaudio::render(tune, rate, length, Timbre::Bright);
    struct Case {
        const char *what;
        std::vector<float> a, b;
    };
    const std::vector<Case> cases = {
        { "B digital silence", music, std::vector<float>(samples, 0.0f) },
        { "A below the floor", std::vector<float>(samples, 1e-5f), music },
    };
    const double offset = 1024.0 / rate;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto a = featuresOf(c.a);
        const auto b = featuresOf(c.b);
        const std::vector<TimePair> online = gridPath([](double t) { return t; }, offset, length - 1.0);
        const Refinement r = refinePath(online, offset, *a, *b);
        EXPECT_FALSE(r.refined) << "contrast " << r.contrast ;
        EXPECT_FALSE(r.reason.empty());

        Alignment alignment;
        alignment.path = online;
        alignment.frameOffsetSec = offset;
        const Alignment kept = refined(alignment, *a, *b);
        ASSERT_EQ(kept.path.size(), online.size());
        EXPECT_EQ(kept.path.back().timeBSec, online.back().timeBSec);
        ASSERT_EQ(kept.warnings.size(), 1u);
        EXPECT_NE(kept.warnings[0].find(r.reason), std::string::npos) << kept.warnings[0];
    }
}

// Through the built program: --refine gives a path on the refinement's
// grid that keeps to the performances' time map at every onset at least as
// well as the plug-in's; against a silent file, and for noise against
// noise, it keeps the plug-in's path and says so in one line.
TEST(RefinementThroughTheTool, RefinesOrSaysWhyNot)
{
    const std::string dir = testScratchDir();
    const tooltest::Performance &b = tooltest::slowFlac();
    const std::string a = tooltest::inputPath(dir, tooltest::inputA);
    const std::string bPath = tooltest::inputPath(dir, b.file);
    const ToolResult plain = runTool({ "--no-refine", a, bPath });
    const ToolResult refinedRun = runTool({ "--refine", a, bPath });
    ASSERT_EQ(plain.exitStatus, 0) << plain.err;
    ASSERT_EQ(refinedRun.exitStatus, 0) << refinedRun.err;
    EXPECT_EQ(refinedRun.err, "");
    EXPECT_NE(refinedRun.out, plain.out);
    auto worstError = [&](const std::string &csv) {
        std::vector<TimePair> path;
        for (const CsvRow &row : parseCsv(csv, "time_a_sec,time_b_sec")) path.push_back({ row.first, row.second });
        double worst = 0.0;
        for (double t : tooltest::pinnedOnsets()) worst = std::max(worst, std::fabs(bAt(path, t) - b.fromA(t)));
        return worst;
    };
    EXPECT_LE(worstError(refinedRun.out), std::max(0.03, worstError(plain.out)));

    // Nothing to go by, through the program: a file without sound against
    // music, and noise against other noise (white, and a darker noise: each
    // sample mostly the one before).
    auto darker = [](std::vector<float> x) {
        for (size_t n = 1; n < x.size(); ++n) x[n] = 0.95f * x[n - 1] + 0.05f * x[n];
        return x;
    };
    const size_t seconds = 6 * 44100;
    struct Case {
        const char *what;
        std::string a;
        std::vector<float> b;
    } cases[] = {
        { "silence", a, std::vector<float>(seconds, 0.0f) },
        { "white noise", dir + "/noise-a.wav", testaudio::noise(11, 5 * seconds, 0.3f) },
        { "darker noise", dir + "/noise-c.wav", darker(testaudio::noise(13, 4 * seconds, 0.3f)) },
    };
    ASSERT_TRUE(testaudio::writeWav(dir + "/noise-a.wav", { testaudio::noise(12, 4 * seconds, 0.3f) }, 44100));
    ASSERT_TRUE(testaudio::writeWav(dir + "/noise-c.wav", { darker(testaudio::noise(14, 5 * seconds, 0.3f)) }, 44100));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string other = dir + "/other.wav";
        ASSERT_TRUE(testaudio::writeWav(other, { c.b }, 44100));
        const ToolResult kept = runTool({ "--refine", c.a, other });
        ASSERT_EQ(kept.exitStatus, 0) << kept.err;
        EXPECT_EQ(kept.out, runTool({ "--no-refine", c.a, other }).out);
        const std::string line = "warning: the path was not refined (";
        const size_t at = kept.err.find(line);
        EXPECT_NE(at, std::string::npos) << kept.err;
        EXPECT_EQ(kept.err.find(line, at + 1), std::string::npos) << "said more than once";
    }
}

// Held chords, B slower than A in its first half and faster in its second,
// with a little room noise: inside a chord nothing tells one pairing of
// frames from another, and the path the search finds cheapest may hold one
// file for most of the chord and then run diagonally. Through the built
// program, the refined path keeps to the performances' time map inside
// every chord that another follows, as well as at the chords' onsets.
TEST(RefinementThroughTheTool, KeepsTheTempoInsideHeldChords)
{
    const std::string dir = testScratchDir();
    const int chords[][3] = { { 60, 64, 67 }, { 62, 65, 69 }, { 57, 60, 64 }, { 59, 62, 67 },
                              { 60, 65, 69 }, { 55, 59, 62 }, { 57, 62, 65 }, { 60, 64, 67 } };
    const double start = 0.5, held = 1.2;
    std::vector<Note> notesA;
    for (size_t k = 0; k < 8; ++k) {
        for (int pitch : chords[k]) notesA.push_back({ start + double(k) * held, held, pitch, 0.3f });
    }
    const double middle = start + 4 * held, lengthA = start + 8 * held + 1.0;
    auto toB = [&](double t) { return t < middle ? 0.3 + 1.4 * t : 0.3 + 1.4 * middle + 0.75 * (t - middle); };
    std::vector<float> b = testaudio::render(testaudio::retime(notesA, toB), 44100, toB(lengthA), Timbre::Mellow);
    const std::vector<float> room =
        testaudio::colouredNoise(5, b.size(), testaudio::Colour::Pink, 44100, -50.0);
    for (size_t n = 0; n < b.size(); ++n) b[n] += room[n];
    const std::string a = dir + "/chords-a.wav", bPath = dir + "/chords-b.wav";
    ASSERT_TRUE(testaudio::writeWav(a, { testaudio::render(notesA, 44100, lengthA, Timbre::Mellow) }, 44100));
    ASSERT_TRUE(testaudio::writeWav(bPath, { b }, 44100));

    std::vector<std::string> args = { a, bPath };
    std::vector<double> times;
    for (size_t k = 0; k < 7; ++k) {
        for (double share : { 0.0, 0.25, 0.5, 0.75 }) {
            times.push_back(start + (double(k) + share) * held + 0.01);
            args.push_back("--at");
            args.push_back(std::to_string(times.back()));
        }
    }
    const ToolResult r = runTool(args);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<double> mapped;
    std::istringstream lines(r.out);
    for (double t; lines >> t;) mapped.push_back(t);
    ASSERT_EQ(mapped.size(), times.size()) << r.out;
    for (size_t k = 0; k < times.size(); ++k) {
        EXPECT_NEAR(mapped[k], toB(times[k]), 0.06) << "at " << times[k] << " s of A";
    }
}
