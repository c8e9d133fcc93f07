// End to end: generated pairs of renditions run through the built module,
// first through the host SDK (its input-domain adapter windowing and
// transforming, as real hosts do), then through vamp-simple-host on a stereo
// WAV file; the A-B timeline is checked against the known time map.

#include "HostRun.h"
#include "Scenarios.h"
#include "WavFile.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <future>
#include <sstream>

using testaudio::Scenario;
using testhost::RunResult;

namespace {

// A scenario's onset errors must be small: a median of at most 50 ms and
// at least 95% within 200 ms.
void expectAccurate(const Scenario &s, const std::vector<std::pair<double, double>> &timeline)
{
    ASSERT_FALSE(timeline.empty());
    const auto errors = testaudio::onsetErrors(s, timeline);
    std::ostringstream detail;
    for (size_t i = 0; i < errors.size(); ++i) {
        detail << s.onsetsA[i] << "s: " << errors[i] * 1000 << "ms\n";
    }
    EXPECT_LE(testaudio::median(errors), 0.050) << s.name << "\n" << detail.str();
    EXPECT_GE(testaudio::shareWithin(errors, 0.200), 0.95) << s.name << "\n" << detail.str();
}

std::string runCommand(const std::string &command, int &status)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) { status = -1; return out; }
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    status = pclose(p);
    return out;
}

class ScenarioTest : public ::testing::TestWithParam<std::string> { };

} // namespace

TEST(AlignmentTest, SameRecordingOnBothChannelsGivesTheDiagonal)
{
    const Scenario s = testaudio::makeScenario("identical");
    const RunResult r = testhost::runDuetto(s.a, s.a, float(s.rate));
    ASSERT_TRUE(r.initialised);
    const auto &path = r.output("path");
    ASSERT_GT(path.size(), r.blocks / 2);
    const double shift = testhost::toSec(r.startTime + r.timestampAdjustment);
    for (const auto &f : path) {
        // Stamped with B's time, carrying A's: equal on the diagonal.
        EXPECT_NEAR(testhost::toSec(f.timestamp) - shift, f.values[0], 1e-6);
    }
    // The last point is the last frame with sound, of both.
    EXPECT_NEAR(path.back().values[0], testhost::toSec(path.back().timestamp) - shift, 1e-6);
}

TEST_P(ScenarioTest, TimelineFollowsTheTimeMapThroughTheHostSdk)
{
    const Scenario s = testaudio::makeScenario(GetParam());
    const RunResult r = testhost::runDuetto(s.a, s.b, float(s.rate));
    ASSERT_TRUE(r.initialised);
    expectAccurate(s, testhost::abTimeline(r));

    // Every end-of-run output is well formed: one value, timestamped, no NaN.
    for (const char *id : { "path", "a_b", "b_a", "a_b_divergence", "a_b_temporatio" }) {
        for (const auto &f : r.output(id)) {
            ASSERT_TRUE(f.hasTimestamp) << id;
            ASSERT_EQ(f.values.size(), 1u) << id;
            ASSERT_TRUE(std::isfinite(f.values[0])) << id;
        }
    }
    EXPECT_EQ(r.output("a_features").size(), r.blocks);
    EXPECT_EQ(r.output("b_features").size(), r.blocks);
}

TEST_P(ScenarioTest, TimelineFollowsTheTimeMapThroughVampSimpleHost)
{
    const Scenario s = testaudio::makeScenario(GetParam());
    const std::string dir = testaudio::scratchDir("simplehost-" + s.name);
    const std::string wav = dir + "/pair.wav";
    ASSERT_TRUE(testaudio::writeWav(wav, { s.a, s.b }, s.rate));

    int status = 0;
    const std::string out = runCommand(testhost::externalHostEnv() + "vamp-simple-host duetto-vamp:duetto:a_b '" +
                                       wav + "' 2>/dev/null", status);
    ASSERT_EQ(status, 0) << out;

    // Lines read " STAMP: VALUE": stamped with B's time, carrying A's. The
    // host's adapter shifts stamps by half a block.
    const double shift = 1024.0 / s.rate;
    std::vector<std::pair<double, double>> timeline;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        double stamp, value;
        if (std::sscanf(line.c_str(), " %lf: %lf", &stamp, &value) == 2) {
            timeline.emplace_back(value, stamp - shift);
        }
    }
    expectAccurate(s, timeline);
}

INSTANTIATE_TEST_SUITE_P(Pairs, ScenarioTest,
                         ::testing::Values("identical", "tempo", "tempochange", "silence", "timbre"));

TEST(AlignmentTest, SerialisedRunsOnTwoThreadsMatchRunsOneAfterAnother)
{
    const Scenario s1 = testaudio::makeScenario("tempo");
    const Scenario s2 = testaudio::makeScenario("timbre");
    testhost::RunOptions options;
    options.params["serialise"] = 1;

    const RunResult seq1 = testhost::runDuetto(s1.a, s1.b, float(s1.rate), options);
    const RunResult seq2 = testhost::runDuetto(s2.a, s2.b, float(s2.rate), options);

    auto par1 = std::async(std::launch::async, [&] { return testhost::runDuetto(s1.a, s1.b, float(s1.rate), options); });
    auto par2 = std::async(std::launch::async, [&] { return testhost::runDuetto(s2.a, s2.b, float(s2.rate), options); });
    const RunResult r1 = par1.get();
    const RunResult r2 = par2.get();

    for (const char *id : { "path", "a_b", "b_a", "a_b_divergence", "a_b_temporatio", "a_features" }) {
        const auto &x1 = seq1.output(id), &y1 = r1.output(id);
        const auto &x2 = seq2.output(id), &y2 = r2.output(id);
        ASSERT_EQ(x1.size(), y1.size()) << id;
        ASSERT_EQ(x2.size(), y2.size()) << id;
        for (size_t i = 0; i < x1.size(); ++i) {
            ASSERT_EQ(x1[i].values, y1[i].values) << id;
            ASSERT_EQ(x1[i].timestamp, y1[i].timestamp) << id;
        }
        for (size_t i = 0; i < x2.size(); ++i) {
            ASSERT_EQ(x2[i].values, y2[i].values) << id;
            ASSERT_EQ(x2[i].timestamp, y2[i].timestamp) << id;
        }
    }
}
