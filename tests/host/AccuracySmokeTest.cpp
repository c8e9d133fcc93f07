// The accuracy benchmark's scorer and baseline, and a smoke run of the
// benchmark: two short generated pairs aligned by the built module (through
// the host SDK) and by the baseline, scored as the benchmark scores them.
// The full benchmark (bench/accuracy/run.sh) renders its corpus with
// external synthesizers; this version needs nothing but the build.

#include "AccuracyScore.h"
#include "ChromaDtw.h"
#include "HostRun.h"
#include "Synth.h"
#include "WavFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>

using accuracy::TimePair;

namespace {

// Prediction along a path, for the cases where the path is a straight line,
// holds A still, or has to be extended past its ends.
struct PredictCase {
    const char *name;
    std::vector<TimePair> path;
    double timeA;
    double expectedB;
};

class AccuracyPredictTest : public ::testing::TestWithParam<PredictCase> { };

const PredictCase predictCases[] = {
    { "on a point", { { 0, 0 }, { 1, 2 }, { 2, 4 } }, 1.0, 2.0 },
    { "between points", { { 0, 0 }, { 1, 2 }, { 2, 4 } }, 1.25, 2.5 },
    { "middle of a stretch where A stands still", { { 0, 0 }, { 1, 1 }, { 1, 2 }, { 1, 3 }, { 2, 4 } }, 1.0, 2.0 },
    { "after a stretch where A stands still", { { 0, 0 }, { 1, 1 }, { 1, 3 }, { 2, 4 } }, 1.5, 3.5 },
    { "before the first point", { { 1, 5 }, { 2, 6 } }, 0.2, 5.0 },
    { "after the last point", { { 1, 5 }, { 2, 6 } }, 9.0, 6.0 },
    { "one point", { { 3, 7 } }, 3.0, 7.0 },
};

TEST_P(AccuracyPredictTest, GivesTheTimeInBAlongThePath)
{
    const PredictCase &c = GetParam();
    EXPECT_DOUBLE_EQ(accuracy::predictB(c.path, c.timeA), c.expectedB) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Paths, AccuracyPredictTest, ::testing::ValuesIn(predictCases));

TEST(AccuracyScoreTest, ErrorsAreDistancesFromTheTruthInB)
{
    const std::vector<TimePair> path = { { 0, 0 }, { 10, 20 } };
    const std::vector<TimePair> truth = { { 1, 2 }, { 2, 4.5 }, { 5, 9.25 } };
    const auto errors = accuracy::pointErrors(truth, path);
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_NEAR(errors[0], 0.0, 1e-12);
    EXPECT_NEAR(errors[1], 0.5, 1e-12);
    EXPECT_NEAR(errors[2], 0.75, 1e-12);
}

TEST(AccuracyScoreTest, PathsThatGoBackInAOrAreEmptyAreRefused)
{
    const std::vector<TimePair> truth = { { 1, 1 } };
    EXPECT_THROW(accuracy::pointErrors(truth, { { 0, 0 }, { 2, 1 }, { 1.5, 2 } }), std::invalid_argument);
    EXPECT_THROW(accuracy::pointErrors(truth, {}), std::invalid_argument);
}

TEST(AccuracyScoreTest, StatisticsOfTwentyErrors)
{
    // 10, 20, ..., 200 ms: median 105 ms, mean 105 ms, 95th percentile the
    // 19th value; 5 within 50 ms, 10 within 100 ms, all within 200 ms.
    std::vector<double> errors;
    for (int i = 20; i >= 1; --i) errors.push_back(0.01 * i);
    const auto s = accuracy::summarise(errors);
    EXPECT_EQ(s.points, 20u);
    EXPECT_NEAR(s.medianSec, 0.105, 1e-12);
    EXPECT_NEAR(s.meanSec, 0.105, 1e-12);
    EXPECT_NEAR(s.p95Sec, 0.19, 1e-12);
    const double expectedWithin[] = { 0.25, 0.5, 1.0, 1.0, 1.0 };
    for (size_t k = 0; k < accuracy::withinLimitsSec.size(); ++k) {
        EXPECT_DOUBLE_EQ(s.within[k], expectedWithin[k]) << accuracy::withinLimitsSec[k];
    }
    EXPECT_FALSE(s.lost);
}

TEST(AccuracyScoreTest, APairIsLostWhenFewerThanHalfItsPointsAreWithinOneSecond)
{
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(accuracy::summarise({ 0.1, 0.9, 1.0, 2.0, 3.0, 4.0 }).lost);
    EXPECT_TRUE(accuracy::summarise({ 0.1, 0.9, 1.01, 2.0, 3.0, 4.0 }).lost);
    EXPECT_TRUE(accuracy::summarise({ 0.0, inf, inf }).lost);
    EXPECT_TRUE(accuracy::summarise({}).lost);
}

TEST(AccuracyScoreTest, TimePairFilesReadBackAndMalformedLinesAreReported)
{
    const std::string dir = testaudio::scratchDir("AccuracySmokeTest");
    const std::vector<TimePair> written = { { 0.02, 0.04 }, { 1.5, 3.25 }, { 60.125, 90.5 } };
    ASSERT_TRUE(accuracy::writeTimePairs(dir + "/path.csv", written));
    std::vector<TimePair> read;
    std::string error;
    ASSERT_TRUE(accuracy::readTimePairs(dir + "/path.csv", read, error)) << error;
    EXPECT_EQ(read, written);

    std::ofstream(dir + "/bad.csv") << "time_a_sec,time_b_sec\n1,2\n3;4\n";
    EXPECT_FALSE(accuracy::readTimePairs(dir + "/bad.csv", read, error));
    EXPECT_NE(error.find("bad.csv:3"), std::string::npos) << error;
    EXPECT_FALSE(accuracy::readTimePairs(dir + "/missing.csv", read, error));
}

TEST(AccuracyBaselineTest, CosineDistanceTreatsSilentFramesApart)
{
    accuracy::Chroma silent {}, c {}, e {}, ce {};
    c[0] = 1.0;
    e[4] = 1.0;
    ce[0] = ce[4] = std::sqrt(0.5);
    EXPECT_DOUBLE_EQ(accuracy::cosineDistance(silent, silent), 0.0);
    EXPECT_DOUBLE_EQ(accuracy::cosineDistance(silent, c), 1.0);
    EXPECT_NEAR(accuracy::cosineDistance(c, c), 0.0, 1e-12);
    EXPECT_NEAR(accuracy::cosineDistance(c, e), 1.0, 1e-12);
    EXPECT_NEAR(accuracy::cosineDistance(c, ce), 1.0 - std::sqrt(0.5), 1e-12);
}

TEST(AccuracyBaselineTest, ChromaOfASineIsItsPitchClassAndThePathFollowsARepeatedFrame)
{
    const double rate = 22050;
    std::vector<float> a4(static_cast<size_t>(rate));   // one second of A 440 Hz
    for (size_t i = 0; i < a4.size(); ++i) a4[i] = float(0.5 * std::sin(2.0 * M_PI * 440.0 * i / rate));
    const auto frames = accuracy::chromaFrames(a4, rate, accuracy::ChromaDtwParameters());
    const accuracy::Chroma &mid = frames[frames.size() / 2];
    EXPECT_EQ(std::max_element(mid.begin(), mid.end()) - mid.begin(), 9);   // A
    EXPECT_GT(mid[9], 0.99);

    // b is a with its second frame played three times: the path takes the
    // extra frames of b against that frame of a, diagonal elsewhere.
    accuracy::Chroma c {}, e {}, g {};
    c[0] = e[4] = g[7] = 1.0;
    const auto path = accuracy::dtwPath({ c, e, g }, { c, e, e, e, g });
    const std::vector<std::pair<int, int>> expected = { { 0, 0 }, { 1, 1 }, { 1, 2 }, { 1, 3 }, { 2, 4 } };
    EXPECT_EQ(path, expected);
}

// Two short pairs of the built-in synthesizer's tunes. "easy": B 20% slower,
// after 1.5 s more silence, in the other timbre. "drift": B's tempo drifts
// and jumps 30% faster half way, under noise.
struct SmokePair {
    std::string name;
    std::vector<float> a, b;
    std::vector<TimePair> truth;
};

SmokePair makeSmokePair(const std::string &name, double rate)
{
    SmokePair p;
    p.name = name;
    const auto tune = testaudio::makeTune(name == "easy" ? 5 : 9, 36, 0.45, 0.5);
    std::function<double(double)> map;
    if (name == "easy") {
        map = [](double t) { return 1.5 + 1.2 * t; };
    } else {
        map = [](double t) {
            const double drift = t + 0.6 * std::sin(t / 3.0);
            return drift < 8.0 ? 1.0 + drift : 9.0 + (drift - 8.0) / 1.3;
        };
    }
    const auto tuneB = testaudio::retime(tune, map);
    const double lengthA = tune.back().onsetSec + 1.5;
    p.a = testaudio::render(tune, rate, lengthA, testaudio::Timbre::Bright);
    p.b = testaudio::render(tuneB, rate, map(lengthA), testaudio::Timbre::Mellow);
    if (name != "easy") {
        const auto n = testaudio::noise(3, p.b.size(), 0.01f);
        for (size_t i = 0; i < p.b.size(); ++i) p.b[i] += n[i];
    }
    for (size_t i = 0; i < tune.size(); ++i) p.truth.emplace_back(tune[i].onsetSec, tuneB[i].onsetSec);
    return p;
}

class AccuracySmokeTest : public ::testing::TestWithParam<std::string> { };

TEST_P(AccuracySmokeTest, DuettoAndTheBaselineAlignTheGeneratedPair)
{
    const double rate = 22050;
    const SmokePair p = makeSmokePair(GetParam(), rate);

    const auto result = testhost::runDuetto(p.a, p.b, float(rate));
    ASSERT_TRUE(result.initialised);
    const auto duetto = accuracy::summarise(accuracy::pointErrors(p.truth, testhost::abTimeline(result)));
    const auto baseline = accuracy::summarise(accuracy::pointErrors(p.truth, accuracy::alignChromaDtw(p.a, p.b, rate)));
    EXPECT_FALSE(duetto.lost) << p.name;
    EXPECT_FALSE(baseline.lost) << p.name;
    if (p.name == "easy") {
        EXPECT_LT(duetto.medianSec, 0.1);
        EXPECT_LT(baseline.medianSec, 0.1);
    }
}

INSTANTIATE_TEST_SUITE_P(Pairs, AccuracySmokeTest, ::testing::Values("easy", "drift"));

} // namespace
