// The pipeline front end: frame counting, the latest vectors, and the record
// of each performance's last frame with energy.

#include "DuettoPipeline.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Drives a DuettoPipeline through its three feeding and reading routes and checks the state it
// reports. Raw spectra go in to be compared with a hand-built extractor and conditioner chain,
// while ready-made conditioned vectors go in where a test needs exact control of frame energy.
// Each test builds its own pipeline, so frame numbers start at 0.
DuettoPipeline makePipeline()
{
    Matcher::Parameters mp(0.02);
    mp.blockTime = 0.1;   // a band of 5 frames keeps the fixture small
    return DuettoPipeline(FeatureExtractor::Parameters(44100, 2048),
                          FeatureConditioner::Parameters(), mp);
}

std::vector<double> frame(double level, int size = 84)
{
    std::vector<double> f(size);
    // Values cycle through 1, 2 and 3 times level: at 0.1 and 84 values the squares sum to 28 *
    // 0.14 = 3.92, far above the 0.0001 threshold.
    for (int i = 0; i < size; ++i) f[i] = level * (1 + i % 3);
    return f;
}

} // namespace

TEST(DuettoPipelineTest, EmptyBeforeTheFirstFrame)
{
    auto p = makePipeline();
    std::vector<double> f1(3, 1.0), f2(3, 1.0);
    p.extractFeatures(f1, f2);
    EXPECT_TRUE(f1.empty());
    EXPECT_TRUE(f2.empty());
    // The first call emptied f1, so it is refilled to show that this call clears it too.
    f1.assign(3, 1.0);
    p.extractConditionedFeatures(f1, f2);
    EXPECT_TRUE(f1.empty());
    EXPECT_TRUE(f2.empty());
    EXPECT_EQ(p.getFrameCount(), 0);
    EXPECT_EQ(p.getLastFrameIn1(), 0);
    EXPECT_EQ(p.getLastFrameIn2(), 0);
}

TEST(DuettoPipelineTest, LatestVectorsAreWhatTheConditionersProduced)
{
    auto p = makePipeline();
    FeatureExtractor fe(FeatureExtractor::Parameters(44100, 2048));
    // One conditioner per performance, since each carries state from frame to frame; the extractor
    // can serve both.
    FeatureConditioner c1{FeatureConditioner::Parameters()}, c2{FeatureConditioner::Parameters()};

    // 1025 bins from a 2048-sample block, as interleaved real and imaginary parts.
    std::vector<float> a(2050), b(2050);
    for (int n = 0; n < 6; ++n) {
        for (size_t k = 0; k < a.size(); ++k) {
            a[k] = float(std::sin(0.01 * k * (n + 1)));
            b[k] = float(std::cos(0.02 * k + n));
        }
        p.feedFrequencyDomainAudio(a.data(), b.data());
        const auto ra = fe.process(a.data());
        const auto rb = fe.process(b.data());
        const auto ea = c1.process(ra);
        const auto eb = c2.process(rb);
        std::vector<double> f1, f2;
        p.extractFeatures(f1, f2);
        EXPECT_EQ(f1, ra);
        EXPECT_EQ(f2, rb);
        p.extractConditionedFeatures(f1, f2);
        EXPECT_EQ(f1, ea);
        EXPECT_EQ(f2, eb);
        EXPECT_EQ(p.getFrameCount(), n + 1);
    }
}

TEST(DuettoPipelineTest, LastFrameAboveThreshold)
{
    auto p = makePipeline();
    const auto silent = frame(0.0);
    const auto loud = frame(0.1);
    // A sounds in frames 3 and 7 only; B sounds only in frame 0.
    for (int n = 0; n < 12; ++n) {
        p.feedConditionedFeatures((n == 3 || n == 7) ? loud : silent, n == 0 ? loud : silent);
        // Checked at once, then again after four silent frames, which must not move the record.
        if (n == 7) {
            EXPECT_EQ(p.getLastFrameIn1(), 7);
        }
    }
    EXPECT_EQ(p.getLastFrameIn1(), 7);
    EXPECT_EQ(p.getLastFrameIn2(), 0);
    EXPECT_EQ(p.getFrameCount(), 12);
}

TEST(DuettoPipelineTest, ThresholdIsInclusiveAtTheSinglePrecisionTenThousandth)
{
    // 5241^2 + 130^2 + 53^2 = 27487790 and 27487790 * 2^-38 is exactly the
    // float nearest to 0.0001, 9.999999747378752e-05: summed in double
    // without rounding.
    const double s = std::ldexp(1.0, -19);
    const std::vector<double> atThreshold = { 5241 * s, 130 * s, 53 * s };
    const std::vector<double> below = { std::sqrt(0.0000999), 0.0, 0.0 };

    auto p = makePipeline();
    // A silent frame 0 makes the first hit frame 1, distinct from the 0 reported when nothing has
    // sounded.
    p.feedConditionedFeatures(frame(0.0, 3), frame(0.0, 3));
    p.feedConditionedFeatures(atThreshold, below);
    EXPECT_EQ(p.getLastFrameIn1(), 1);
    EXPECT_EQ(p.getLastFrameIn2(), 0);
    // With the inputs swapped, the first record must stay at 1 while the second moves to 2.
    p.feedConditionedFeatures(below, atThreshold);
    EXPECT_EQ(p.getLastFrameIn1(), 1);
    EXPECT_EQ(p.getLastFrameIn2(), 2);
}
