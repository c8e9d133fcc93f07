// Inputs a host may hand the built module that no recording sensibly holds:
// spectra with values that are not numbers, infinities and huge finite
// values (fed directly, the plug-in loaded without the input-domain
// adapter), and audio that is empty, one block long, silent, beyond full
// scale or random (through the adapter). Every run must complete with well
// formed, finite outputs and no error on the error stream.

#include "CerrCapture.h"
#include "HostChecks.h"
#include "HostRun.h"
#include "Synth.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

using testhost::RunResult;

namespace {

const float rate = 22050;
const size_t step = 441;
const int bins = 1025;
const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

// An ordinary spectrum: a note with three harmonics whose pitch changes every
// ten blocks, over a little noise; B plays A's notes five blocks late.
std::vector<float> ordinarySpectrum(int channel, size_t block)
{
    const size_t n = channel == 0 ? block : (block < 5 ? 0 : block - 5);
    const int peak = 30 + 9 * int((n / 10) % 7);
    std::vector<float> s(2 * bins);
    for (int k = 0; k < bins; ++k) {
        s[2 * k] = 0.01f * float(std::sin(0.37 * k + 0.1 * double(block) + channel));
        s[2 * k + 1] = 0.01f * float(std::cos(0.53 * k + channel));
    }
    for (int h = 1; h <= 3; ++h) s[2 * h * peak] += 40.f / float(h);
    return s;
}

// Deterministic scatter: true for about one case in every `every`.
bool picked(size_t block, int index, int every)
{
    return (block * 7919 + size_t(index) * 104729) % size_t(every) == 0;
}

struct Pattern {
    const char *name;
    // Changes one channel's ordinary spectrum of a block.
    void (*spoil)(int channel, size_t block, std::vector<float> &s);
};

const Pattern patterns[] = {
    { "A not a number throughout", [](int c, size_t, std::vector<float> &s) {
        if (c == 0) for (float &v : s) v = nan;
    } },
    { "B infinite in every seventh bin of every third block", [](int c, size_t n, std::vector<float> &s) {
        if (c == 1 && n % 3 == 0) for (int k = 0; k < bins; k += 7) s[2 * k] = inf;
    } },
    { "both huge finite in blocks 40 to 59", [](int c, size_t n, std::vector<float> &s) {
        if (n >= 40 && n < 60) for (size_t k = 0; k < s.size(); ++k) s[k] = (k % 2 ? -1e30f : 1e30f) * (c + 1);
    } },
    { "both scattered NaN, -Inf and FLT_MAX", [](int c, size_t n, std::vector<float> &s) {
        for (int k = 0; k < int(s.size()); ++k) {
            if (picked(n, k + c, 97)) s[k] = nan;
            else if (picked(n, k + c, 89)) s[k] = -inf;
            else if (picked(n, k + c, 83)) s[k] = FLT_MAX;
        }
    } },
    { "both not a number throughout", [](int, size_t, std::vector<float> &s) {
        for (float &v : s) v = nan;
    } },
};

// The default settings, raw features (no normalisation, no difference: the
// largest values the host sees), long-term normalisation with plain
// distances, and the chroma map.
const std::map<std::string, float> settings[] = {
    {},
    { { "framenorm", 0 }, { "usespecdiff", 0 } },
    { { "framenorm", 2 }, { "distnorm", 0 } },
    { { "usechroma", 1 }, { "distnorm", 1 }, { "smooth", 0 } },
};

} // namespace

TEST(RobustnessTest, SpectraWithBadValuesGiveFiniteFeaturesAndAPath)
{
    const size_t blocks = 150;
    for (const Pattern &pattern : patterns) {
        for (size_t i = 0; i < sizeof(settings) / sizeof(settings[0]); ++i) {
            SCOPED_TRACE(std::string(pattern.name) + ", settings " + std::to_string(i));
            auto plugin = testhost::loadDuetto(rate, false);
            RunResult r;
            std::string errors;
            {
                CerrCapture err;
                r = testhost::runSpectra(*plugin, blocks, [&](int c, size_t n) {
                    std::vector<float> s = ordinarySpectrum(c, n);
                    pattern.spoil(c, n, s);
                    return s;
                }, rate, step, settings[i]);
                errors = err.text();
            }
            testhost::expectWellFormed(r);
            EXPECT_EQ(r.output("a_features").size(), blocks);
            EXPECT_EQ(r.output("b_features").size(), blocks);
            // Where the path ends depends on which frames still carry
            // energy after conditioning (a huge frame can swamp a long-term
            // average for a while); that it exists is what matters here.
            EXPECT_FALSE(r.output("path").empty());
            EXPECT_EQ(errors.find("ERROR"), std::string::npos) << errors;
        }
    }
}

namespace {

struct AudioCase {
    const char *name;
    std::vector<float> a, b;
    size_t blocks;     // blocks the host feeds
    bool path;         // whether a path is expected
    bool toLastFrame;  // whether it must end at the last frame of both
};

std::vector<AudioCase> audioCases()
{
    using namespace testaudio;
    const auto tune = makeTune(5, 6, 0.4, 0.1);
    const std::vector<float> melody = render(tune, rate, 3.0, Timbre::Bright);
    std::vector<float> loud = melody;
    for (float &v : loud) v *= 8.f;
    const size_t threeSeconds = size_t(3 * rate);
    const size_t threeSecondBlocks = (threeSeconds + step - 1) / step;
    return {
        { "no input", {}, {}, 0, false, false },
        // One frame each: the path starts after (0, 0), so it is empty.
        { "one block", { 0.5f }, { -0.5f }, 1, false, false },
        // Nothing has energy, so the path ends at the last frames.
        { "silence", std::vector<float>(threeSeconds, 0.f), std::vector<float>(threeSeconds, 0.f),
          threeSecondBlocks, true, true },
        { "beyond full scale", loud, melody, threeSecondBlocks, true, false },
        { "random", noise(1, threeSeconds, 1.f), noise(2, threeSeconds, 1.f), threeSecondBlocks, true, false },
        { "random far beyond full scale", noise(3, threeSeconds, 1000.f), loud, threeSecondBlocks, true, false },
    };
}

} // namespace

TEST(RobustnessTest, EveryKindOfAudioCompletesWithWellFormedOutputs)
{
    for (const AudioCase &c : audioCases()) {
        SCOPED_TRACE(c.name);
        auto plugin = testhost::loadDuetto(rate);
        RunResult r;
        std::string errors;
        {
            CerrCapture err;
            r = testhost::BlockFeeder(*plugin, c.a, c.b, rate).run();
            errors = err.text();
        }
        testhost::expectWellFormed(r);
        EXPECT_EQ(r.blocks, c.blocks);
        EXPECT_EQ(r.output("a_features").size(), c.blocks);
        EXPECT_EQ(r.output("b_features").size(), c.blocks);
        EXPECT_EQ(r.output("path").empty(), !c.path);
        if (!c.path) {
            EXPECT_TRUE(r.remaining.empty());
            continue;
        }
        // Path points lie within the run: B's time as the stamp, A's as the
        // value, both from 0 to the last frame's time.
        const auto &path = r.output("path");
        const double last = double((c.blocks - 1) * step) / rate;
        const double shift = testhost::toSec(r.startTime + r.timestampAdjustment);
        for (const auto &f : path) {
            ASSERT_GE(testhost::toSec(f.timestamp) - shift, 0.0);
            ASSERT_LE(testhost::toSec(f.timestamp) - shift, last + 1e-6);
            ASSERT_GE(f.values[0], 0.0f);
            ASSERT_LE(f.values[0], last + 1e-6);
        }
        if (c.toLastFrame) {
            EXPECT_NEAR(testhost::toSec(path.back().timestamp) - shift, last, 1e-6);
            EXPECT_NEAR(path.back().values[0], last, 1e-6);
        }
        EXPECT_EQ(errors.find("ERROR"), std::string::npos) << errors;
    }
}
