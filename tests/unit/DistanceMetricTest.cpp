#include "DistanceMetric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using Frame = std::vector<double>;
using Norm = DistanceMetric::DistanceNormalisation;

const Norm allNorms[] = {
    DistanceMetric::NoDistanceNormalisation,
    DistanceMetric::NormaliseDistanceToSum,
    DistanceMetric::NormaliseDistanceToLogSum
};

double distance(Norm norm, const Frame &f1, const Frame &f2)
{
    return DistanceMetric(norm).calcDistance(f1, f2);
}

// Pairs with nothing to tell apart: the result is 0 in every mode, never the
// NaN that 0 / 0 would give.
struct ZeroCase {
    const char *name;
    Frame f1;
    Frame f2;
};

void PrintTo(const ZeroCase &c, std::ostream *os)
{
    *os << c.name;
}

class DistanceMetricZero : public ::testing::TestWithParam<ZeroCase> { };

TEST_P(DistanceMetricZero, IsZeroInEveryMode)
{
    for (Norm norm : allNorms) {
        EXPECT_EQ(distance(norm, GetParam().f1, GetParam().f2), 0.0) << "mode " << norm;
    }
}

INSTANTIATE_TEST_SUITE_P(, DistanceMetricZero, ::testing::Values(
    ZeroCase{"BothAllZeros", {0, 0, 0, 0}, {0, 0, 0, 0}},
    ZeroCase{"BothEmpty", {}, {}},
    ZeroCase{"Identical", {0.25, 3, 0, 7.5}, {0.25, 3, 0, 7.5}},
    ZeroCase{"IdenticalNegative", {-1, 2, -3}, {-1, 2, -3}}),
    [](const ::testing::TestParamInfo<ZeroCase> &info) { return std::string(info.param.name); });

// Exact results the three modes must give for chosen pairs.
struct ValueCase {
    const char *name;
    Norm norm;
    Frame f1;
    Frame f2;
    double expected;
};

void PrintTo(const ValueCase &c, std::ostream *os)
{
    *os << c.name;
}

class DistanceMetricValue : public ::testing::TestWithParam<ValueCase> { };

TEST_P(DistanceMetricValue, GivesExactResult)
{
    const ValueCase &c = GetParam();
    EXPECT_EQ(distance(c.norm, c.f1, c.f2), c.expected);
}

// 1e16 + 1 rounds back to 1e16 (ties to even), while 1e16 + 2 is exact, so
// these pairs tell index order and the pairing of magnitudes from any other
// way of summing.
const double big = 1e16;

INSTANTIATE_TEST_SUITE_P(, DistanceMetricValue, ::testing::Values(
    // d = 2, sum = 2.
    ValueCase{"CrossedUnitsRaw", DistanceMetric::NoDistanceNormalisation, {1, 0}, {0, 1}, 2.0},
    ValueCase{"CrossedUnitsToSum", DistanceMetric::NormaliseDistanceToSum, {1, 0}, {0, 1}, 1.0},
    ValueCase{"CrossedUnitsToLogSum", DistanceMetric::NormaliseDistanceToLogSum, {1, 0}, {0, 1},
              (8.0 + std::log(2.0)) / 10.0},
    // Non-zero elements never share an index: d equals sum exactly.
    ValueCase{"DisjointToSum", DistanceMetric::NormaliseDistanceToSum,
              {0.1, 0, 0.7, 0, 1e-9}, {0, 0.3, 0, 2.5, 0}, 1.0},
    ValueCase{"DisjointNegativeToSum", DistanceMetric::NormaliseDistanceToSum,
              {-0.1, 0, 3}, {0, -0.2, 0}, 1.0},
    // A total of 1 gives the weight 0.8.
    ValueCase{"UnitTotalToLogSum", DistanceMetric::NormaliseDistanceToLogSum,
              {0.5, 0}, {0.25, 0.25}, (0.5 / 1.0) * 0.8},
    // Total 2e-4, below e^-8: the weight clamps to 0.
    ValueCase{"QuietToLogSum", DistanceMetric::NormaliseDistanceToLogSum,
              {1e-4, 0}, {0, 1e-4}, 0.0},
    // Totals above e^2: the weight clamps to 1 and mode 2 equals mode 1.
    ValueCase{"LoudToLogSum", DistanceMetric::NormaliseDistanceToLogSum,
              {3, 1, 0}, {1, 2, 4}, 7.0 / 11.0},
    ValueCase{"LoudToSum", DistanceMetric::NormaliseDistanceToSum,
              {3, 1, 0}, {1, 2, 4}, 7.0 / 11.0},
    // d = (1e16 + 1) + 1 = 1e16 in index order; reversed it would be 1e16 + 2.
    ValueCase{"DifferencesInIndexOrder", DistanceMetric::NoDistanceNormalisation,
              {big, 1, 1}, {0, 0, 0}, big},
    ValueCase{"DifferencesInIndexOrderReversedInput", DistanceMetric::NoDistanceNormalisation,
              {1, 1, big}, {0, 0, 0}, big + 2},
    // sum = 1e16 + (1 + 1) = 1e16 + 2 with the pair added first; adding the
    // two magnitudes to the total one by one would give 1e16 and a ratio of 1.
    ValueCase{"MagnitudesPairedBeforeSumming", DistanceMetric::NormaliseDistanceToSum,
              {big, 1}, {0, 1}, big / (big + 2)},
    // (d / sum) x weight with d = 0.2, sum = 0.6000000000000001; weighting
    // before dividing would give 0.24963914587446692.
    ValueCase{"DividedBeforeWeighting", DistanceMetric::NormaliseDistanceToLogSum,
              {0.1, 0.1}, {0.2, 0.2}, 0.24963914587446695},
    // A value outside the enumerators behaves as the raw sum (3 is the only
    // such value the enumeration can hold without undefined behaviour).
    ValueCase{"UnknownModeIsRaw", Norm(3), {1, 0}, {0, 1}, 2.0}),
    [](const ::testing::TestParamInfo<ValueCase> &info) { return std::string(info.param.name); });

TEST(DistanceMetric, SymmetricAndIndifferentToSign)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> value(-2.0, 2.0);
    std::uniform_real_distribution<double> logGain(-6.0, 1.0);
    for (int trial = 0; trial < 50; ++trial) {
        // Gains from 1e-6 to 10 reach both clamps of the logarithmic weight.
        const double gain = std::pow(10.0, logGain(rng));
        Frame f1(13), f2(13), n1(13), n2(13);
        for (int i = 0; i < 13; ++i) {
            f1[i] = gain * value(rng);
            f2[i] = gain * value(rng);
            n1[i] = -f1[i];
            n2[i] = -f2[i];
        }
        for (Norm norm : allNorms) {
            const double d = distance(norm, f1, f2);
            EXPECT_EQ(distance(norm, f2, f1), d) << "mode " << norm << " trial " << trial;
            EXPECT_EQ(distance(norm, n1, n2), d) << "mode " << norm << " trial " << trial;
            if (norm != DistanceMetric::NoDistanceNormalisation) {
                EXPECT_GE(d, 0.0);
                EXPECT_LE(d, 1.0);
            }
        }
    }
}

TEST(DistanceMetricDeathTest, LengthMismatchStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const DistanceMetric metric(DistanceMetric::NoDistanceNormalisation);
    EXPECT_DEATH(metric.calcDistance({1, 2, 3}, {1, 2}),
                 "int\\(f2\\.size\\(\\)\\) == featureSize");
    EXPECT_DEATH(metric.calcDistance({}, {0}),
                 "int\\(f2\\.size\\(\\)\\) == featureSize");
}

} // namespace
