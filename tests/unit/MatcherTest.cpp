#include "Matcher.h"

#include "CerrCapture.h"
#include "MatcherTestAccess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Frame = std::vector<double>;
using Norm = DistanceMetric::DistanceNormalisation;

Matcher::Parameters makeParams(double blockTime, double hopTime, int maxRunCount = 3,
                               float diagonalWeight = 2.0f,
                               Norm norm = DistanceMetric::NoDistanceNormalisation)
{
    Matcher::Parameters p(hopTime);
    p.blockTime = blockTime;
    p.maxRunCount = maxRunCount;
    p.diagonalWeight = diagonalWeight;
    p.distanceNorm = norm;
    return p;
}

using Access = MatcherTestAccess;

// A pair wired as the pipeline wires it: first, then second, then the
// first learns its partner.
struct Pair {
    explicit Pair(const Matcher::Parameters &p) :
        first(p, nullptr), second(p, &first) {
        first.setOtherMatcher(&second);
    }
    Matcher first;
    Matcher second;

    // Feeds frames in the given order: 'A' takes the next of a, 'B' of b.
    void feed(const std::string &order, const std::vector<Frame> &a,
              const std::vector<Frame> &b) {
        for (char side : order) {
            if (side == 'A') {
                first.consumeFeatureVector(a[size_t(first.getFrameCount())]);
            } else {
                second.consumeFeatureVector(b[size_t(second.getFrameCount())]);
            }
        }
    }
};

std::vector<Frame> scalars(std::initializer_list<double> values)
{
    std::vector<Frame> frames;
    for (double v : values) {
        frames.push_back(Frame{v});
    }
    return frames;
}

// What a call threw (a const char *), or "(nothing)".
std::string thrownBy(const std::function<void()> &call)
{
    try {
        call();
    } catch (const char *text) {
        return text;
    }
    return "(nothing)";
}

using R = std::pair<int, int>;

// ---------------------------------------------------------------- block size

struct BlockCase {
    double blockTime;
    double hopTime;
    int expected;
};

void PrintTo(const BlockCase &c, std::ostream *os)
{
    *os << c.blockTime << " / " << c.hopTime;
}

class MatcherBlockSize : public ::testing::TestWithParam<BlockCase> { };

TEST_P(MatcherBlockSize, IsQuotientRoundedToNearestEven)
{
    CerrCapture cerr;
    const Matcher m(makeParams(GetParam().blockTime, GetParam().hopTime), nullptr);
    EXPECT_EQ(m.getBlockSize(), GetParam().expected);
    EXPECT_EQ(cerr.text(), "");
}

INSTANTIATE_TEST_SUITE_P(, MatcherBlockSize, ::testing::Values(
    BlockCase{10.0, 0.02, 500},
    BlockCase{5.0, 2.0, 2},
    BlockCase{7.0, 2.0, 4},
    BlockCase{3.0, 2.0, 2},
    BlockCase{1.0, 1.0, 1}));

class MatcherBlockSizeClamp : public ::testing::TestWithParam<BlockCase> { };

TEST_P(MatcherBlockSizeClamp, BecomesOneWithOneWarningAndThePairWorks)
{
    const Matcher::Parameters p = makeParams(GetParam().blockTime, GetParam().hopTime);
    CerrCapture cerr;
    Matcher first(p, nullptr);
    const std::string warning = cerr.text();
    EXPECT_EQ(first.getBlockSize(), 1);
    EXPECT_EQ(warning.rfind("WARNING: Matcher::Matcher: ", 0), 0u) << warning;
    EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 1) << warning;
    EXPECT_EQ(warning.back(), '\n');

    // With B = 1 each new row holds only the newest column.
    Matcher second(p, &first);
    first.setOtherMatcher(&second);
    const std::vector<Frame> a = scalars({0, 1, 2}), b = scalars({0, 1, 2});
    for (int k = 0; k < 3; ++k) {
        first.consumeFeatureVector(a[size_t(k)]);
        second.consumeFeatureVector(b[size_t(k)]);
    }
    EXPECT_EQ(first.getColRange(2), R(1, 3));
    EXPECT_EQ(first.getPathCost(2, 2), 0.0);
    EXPECT_EQ(first.getAdvance(2, 2), Matcher::AdvanceBoth);
}

INSTANTIATE_TEST_SUITE_P(, MatcherBlockSizeClamp, ::testing::Values(
    BlockCase{1.0, 2.0, 1},        // 0.5 rounds to even, 0
    BlockCase{0.5, 2.0, 1},
    BlockCase{0.0, 0.02, 1},
    BlockCase{-1.0, 1.0, 1},
    BlockCase{1.0, 0.0, 1},        // infinite quotient
    BlockCase{0.0, 0.0, 1}));      // not a number

// --------------------------------------------------------------- queries

TEST(MatcherQueries, AdvanceNames)
{
    EXPECT_STREQ(Matcher::advanceToString(Matcher::AdvanceNone), "AdvanceNone");
    EXPECT_STREQ(Matcher::advanceToString(Matcher::AdvanceBoth), "AdvanceBoth");
    EXPECT_STREQ(Matcher::advanceToString(Matcher::AdvanceThis), "AdvanceThis");
    EXPECT_STREQ(Matcher::advanceToString(Matcher::AdvanceOther), "AdvanceOther");
    EXPECT_STREQ(Matcher::advanceToString(Matcher::Advance(4)), "(unknown)");
    EXPECT_STREQ(Matcher::advanceToString(Matcher::Advance(255)), "(unknown)");
    EXPECT_EQ(sizeof(Matcher::Advance), 1u);
}

TEST(MatcherQueries, RunCountersReportOverrunning)
{
    Pair pair(makeParams(4, 1));
    const std::vector<Frame> f = scalars({0, 1, 2, 3, 4, 5});
    pair.feed("AA", f, f);
    EXPECT_FALSE(pair.first.isOverrunning());
    pair.feed("A", f, f);
    EXPECT_TRUE(pair.first.isOverrunning());
    pair.feed("B", f, f);
    EXPECT_FALSE(pair.first.isOverrunning());
    EXPECT_FALSE(pair.second.isOverrunning());
    pair.feed("BB", f, f);
    EXPECT_TRUE(pair.second.isOverrunning());
    EXPECT_EQ(pair.first.getOtherFrameCount(), 3);
    EXPECT_EQ(pair.second.getOtherFrameCount(), 3);
    EXPECT_EQ(pair.first.getDiagonalWeight(), 2.0f);
}

// --------------------------------------------------------------- storage

TEST(MatcherStorage, NothingIsHeldBeforeTheFirstFrame)
{
    Pair pair(makeParams(4, 1));
    EXPECT_EQ(pair.first.getFrameCount(), 0);
    EXPECT_FALSE(pair.first.isInRange(0, 0));
    EXPECT_FALSE(pair.second.isInRange(0, 0));
    for (Matcher *m : {static_cast<Matcher *>(&pair.first), static_cast<Matcher *>(&pair.second)}) {
        CerrCapture cerr;
        EXPECT_EQ(thrownBy([&] { m->getColRange(0); }), "Index out of range");
        EXPECT_EQ(cerr.text(), "ERROR: Matcher::getColRange(0): Index out of range\n");
    }
}

TEST(MatcherStorage, DefaultsAllocateThousandRowsOfTwoThousandCellsThenDouble)
{
    Pair pair(Matcher::Parameters(0.02));
    ASSERT_EQ(pair.first.getBlockSize(), 500);
    const Frame frame{1.0};
    pair.first.consumeFeatureVector(frame);
    EXPECT_EQ(Access::rowsAllocated(pair.first), 1000);
    EXPECT_TRUE(pair.first.isInRange(999, 1999));
    EXPECT_FALSE(pair.first.isInRange(999, 2000));
    EXPECT_FALSE(pair.first.isInRange(1000, 0));
    EXPECT_TRUE(pair.first.isInRange(0, 1999));
    EXPECT_FALSE(pair.first.isInRange(0, 2000));
    EXPECT_EQ(pair.first.getColRange(999), R(0, 0));
    {
        CerrCapture cerr;
        EXPECT_EQ(thrownBy([&] { pair.first.getColRange(1000); }), "Index out of range");
    }
    while (pair.first.getFrameCount() < 1000) {
        pair.first.consumeFeatureVector(frame);
    }
    EXPECT_EQ(Access::rowsAllocated(pair.first), 1000);
    pair.first.consumeFeatureVector(frame);   // row 1000
    EXPECT_EQ(Access::rowsAllocated(pair.first), 2000);
    EXPECT_EQ(pair.first.getColRange(1999), R(0, 0));
    EXPECT_TRUE(pair.first.isInRange(1999, 1999));
}

class MatcherRowAllocation : public ::testing::TestWithParam<bool> { };

TEST_P(MatcherRowAllocation, DoublesFromFourToEightAtTheFifthRow)
{
    // B = 2; either matcher grows its own range arrays alone.
    Pair pair(makeParams(5, 2));
    Matcher &m = GetParam() ? pair.first : pair.second;
    const std::vector<Frame> f = scalars({0, 1, 2, 3, 4});
    for (int k = 0; k < 4; ++k) {
        m.consumeFeatureVector(f[size_t(k)]);
    }
    EXPECT_EQ(Access::rowsAllocated(m), 4);
    {
        CerrCapture cerr;
        EXPECT_EQ(thrownBy([&] { m.getColRange(4); }), "Index out of range");
    }
    m.consumeFeatureVector(f[4]);
    EXPECT_EQ(Access::rowsAllocated(m), 8);
    EXPECT_EQ(m.getColRange(7), R(0, 0));
}

INSTANTIATE_TEST_SUITE_P(, MatcherRowAllocation, ::testing::Values(true, false),
    [](const ::testing::TestParamInfo<bool> &info) {
        return std::string(info.param ? "FirstMatcher" : "SecondMatcher"); });

TEST(MatcherStorage, AllocatedRowNotYetConsumedReadsAsUnset)
{
    Pair pair(makeParams(5, 2));          // B = 2, rows 8 cells wide
    pair.first.consumeFeatureVector({1.0});
    EXPECT_EQ(pair.first.getColRange(3), R(0, 0));
    EXPECT_TRUE(pair.first.isInRange(3, 0));
    EXPECT_TRUE(pair.first.isInRange(3, 7));
    EXPECT_FALSE(pair.first.isInRange(3, 8));
    EXPECT_FALSE(pair.first.isAvailable(3, 0));
    {
        CerrCapture cerr;
        EXPECT_EQ(thrownBy([&] { pair.first.getDistance(3, 0); }), "Distance not available");
        EXPECT_EQ(cerr.text(), "ERROR: Matcher::getDistance(3, 0): Location is in range, "
                  "but distance (-1) is invalid or has not been set\n");
    }
    {
        // A held cell whose direction was never written reads AdvanceNone
        // without complaint, also once its distance is set.
        CerrCapture cerr;
        EXPECT_EQ(pair.first.getAdvance(3, 0), Matcher::AdvanceNone);
        pair.first.setDistance(3, 5, 0.5f);
        EXPECT_EQ(pair.first.getAdvance(3, 5), Matcher::AdvanceNone);
        EXPECT_EQ(pair.first.getDistance(3, 5), 0.5f);
        EXPECT_FALSE(pair.first.isAvailable(3, 5));
        pair.first.setPathCost(3, 6, Matcher::AdvanceBoth, 4.5);
        EXPECT_TRUE(pair.first.isAvailable(3, 6));
        EXPECT_EQ(pair.first.getPathCost(3, 6), 4.5);
        EXPECT_EQ(cerr.text(), "");
    }
}

// One failing call per accessor, after the pair took A B A B with B = 2:
// rows 0 and 1 hold columns 0 and 1 and are 8 cells long.
struct FailureCase {
    const char *name;
    std::function<void(Pair &)> call;
    const char *line;
    const char *thrown;
};

void PrintTo(const FailureCase &c, std::ostream *os)
{
    *os << c.name;
}

class MatcherAccessorFailure : public ::testing::TestWithParam<FailureCase> { };

TEST_P(MatcherAccessorFailure, WritesOneLineAndThrowsLeavingCellsAlone)
{
    Pair pair(makeParams(5, 2));
    pair.feed("ABAB", scalars({0, 1}), scalars({0.5, 3}));
    const auto snapshot = [&] {
        std::ostringstream s;
        for (int i = 0; i < 2; ++i) {
            for (int j = 0; j < 8; ++j) {
                s << pair.first.isAvailable(i, j) << ' ';
                if (pair.first.isAvailable(i, j)) {
                    s << pair.first.getPathCost(i, j) << ' ' << pair.first.getDistance(i, j)
                      << ' ' << int(pair.first.getAdvance(i, j)) << ' ';
                }
            }
        }
        return s.str();
    };
    const std::string before = snapshot();
    std::string line;
    std::string thrown;
    {
        CerrCapture cerr;
        thrown = thrownBy([&] { GetParam().call(pair); });
        line = cerr.text();
    }
    EXPECT_EQ(thrown, GetParam().thrown);
    EXPECT_EQ(line, std::string(GetParam().line) + "\n");
    EXPECT_EQ(snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(, MatcherAccessorFailure, ::testing::Values(
    FailureCase{"ColRangePastEnd", [](Pair &p) { p.first.getColRange(4); },
                "ERROR: Matcher::getColRange(4): Index out of range", "Index out of range"},
    FailureCase{"ColRangeNegative", [](Pair &p) { p.second.getColRange(-1); },
                "ERROR: Matcher::getColRange(-1): Index out of range", "Index out of range"},
    FailureCase{"RowRangePastEnd", [](Pair &p) { p.second.getRowRange(4); },
                "ERROR: Matcher::getColRange(4): Index out of range", "Index out of range"},
    FailureCase{"DistanceNotInRange", [](Pair &p) { p.first.getDistance(0, 8); },
                "ERROR: Matcher::getDistance(0, 8): Location is not in range",
                "Distance not available"},
    FailureCase{"DistanceUnset", [](Pair &p) { p.first.getDistance(1, 2); },
                "ERROR: Matcher::getDistance(1, 2): Location is in range, but distance (-1) "
                "is invalid or has not been set", "Distance not available"},
    FailureCase{"SetDistanceOutOfRange", [](Pair &p) { p.first.setDistance(0, 8, 1.5f); },
                "ERROR: Matcher::setDistance(0, 8, 1.5): Location is out of range",
                "Indices out of range"},
    FailureCase{"PathCostNotInRange", [](Pair &p) { p.first.getPathCost(1, -1); },
                "ERROR: Matcher::getPathCost(1, -1): Location is not in range",
                "Path cost not available"},
    FailureCase{"PathCostUnset", [](Pair &p) { p.first.getPathCost(0, 5); },
                "ERROR: Matcher::getPathCost(0, 5): Location is in range, but pathCost (-1) "
                "is invalid or has not been set", "Path cost not available"},
    FailureCase{"SetPathCostOutOfRange",
                [](Pair &p) { p.first.setPathCost(5, 0, Matcher::AdvanceBoth, 2.25); },
                "ERROR: Matcher::setPathCost(5, 0, 1, 2.25): Location is out of range",
                "Indices out of range"},
    FailureCase{"AdvanceNotInRange", [](Pair &p) { p.first.getAdvance(0, 8); },
                "ERROR: Matcher::getAdvance(0, 8): Location is not in range",
                "Advance not available"},
    // Passed on by the second matcher: the first matcher's indices, in its
    // order, and the direction as converted.
    FailureCase{"SecondPathCostNotInRange", [](Pair &p) { p.second.getPathCost(8, 0); },
                "ERROR: Matcher::getPathCost(0, 8): Location is not in range",
                "Path cost not available"},
    FailureCase{"SecondSetPathCostOutOfRange",
                [](Pair &p) { p.second.setPathCost(9, 1, Matcher::AdvanceThis, 1.0); },
                "ERROR: Matcher::setPathCost(1, 9, 3, 1): Location is out of range",
                "Indices out of range"},
    FailureCase{"SecondDistanceUnset", [](Pair &p) { p.second.getDistance(7, 0); },
                "ERROR: Matcher::getDistance(0, 7): Location is in range, but distance (-1) "
                "is invalid or has not been set", "Distance not available"},
    FailureCase{"SecondAdvanceNotInRange", [](Pair &p) { p.second.getAdvance(0, 4); },
                "ERROR: Matcher::getAdvance(4, 0): Location is not in range",
                "Advance not available"}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

TEST(MatcherStorage, ErrorLinesUseTheStreamsCurrentPrecision)
{
    Pair pair(makeParams(5, 2));
    pair.first.consumeFeatureVector({1.0});
    pair.first.setPathCost(0, 5, Matcher::AdvanceNone, -0.123456789012345);
    EXPECT_FALSE(pair.first.isAvailable(0, 5));
    for (const auto &c : {std::make_pair(6, "(-0.123457)"), std::make_pair(12, "(-0.123456789012)")}) {
        CerrCapture cerr;
        std::cerr.precision(c.first);
        EXPECT_EQ(thrownBy([&] { pair.first.getPathCost(0, 5); }), "Path cost not available");
        EXPECT_NE(cerr.text().find(c.second), std::string::npos) << cerr.text();
    }
}

TEST(MatcherStorage, NotANumberIsNeverReadAsAValue)
{
    Pair pair(makeParams(5, 2));
    pair.first.consumeFeatureVector({1.0});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    pair.first.setPathCost(0, 3, Matcher::AdvanceBoth, nan);
    pair.first.setDistance(0, 4, float(nan));
    EXPECT_FALSE(pair.first.isAvailable(0, 3));
    CerrCapture cerr;
    EXPECT_EQ(thrownBy([&] { pair.first.getPathCost(0, 3); }), "Path cost not available");
    EXPECT_EQ(thrownBy([&] { pair.first.getDistance(0, 4); }), "Distance not available");
    EXPECT_EQ(cerr.text(),
              "ERROR: Matcher::getPathCost(0, 3): Location is in range, but pathCost (nan) "
              "is invalid or has not been set\n"
              "ERROR: Matcher::getDistance(0, 4): Location is in range, but distance (nan) "
              "is invalid or has not been set\n");
}

struct ConversionCase {
    Matcher::Advance given;
    Matcher::Advance stored;
};

void PrintTo(const ConversionCase &c, std::ostream *os)
{
    *os << Matcher::advanceToString(c.given);
}

class MatcherSecondSetPathCost : public ::testing::TestWithParam<ConversionCase> { };

TEST_P(MatcherSecondSetPathCost, StoresInFirstMatchersTerms)
{
    Pair pair(makeParams(5, 2));
    pair.feed("ABAB", scalars({0, 1}), scalars({0, 1}));
    pair.second.setPathCost(1, 0, GetParam().given, 7.25);
    EXPECT_EQ(pair.first.getAdvance(0, 1), GetParam().stored);
    EXPECT_EQ(pair.first.getPathCost(0, 1), 7.25);
    // Read back through the second matcher: returned as stored.
    EXPECT_EQ(pair.second.getAdvance(1, 0), GetParam().stored);
    EXPECT_EQ(pair.second.getPathCost(1, 0), 7.25);
}

INSTANTIATE_TEST_SUITE_P(, MatcherSecondSetPathCost, ::testing::Values(
    ConversionCase{Matcher::AdvanceThis, Matcher::AdvanceOther},
    ConversionCase{Matcher::AdvanceOther, Matcher::AdvanceThis},
    ConversionCase{Matcher::AdvanceBoth, Matcher::AdvanceBoth},
    ConversionCase{Matcher::AdvanceNone, Matcher::AdvanceNone}));

// ----------------------------------------------------------- forward step

struct CellValue {
    int i;
    int j;
    double cost;
    float distance;
    Matcher::Advance dir;
};

void expectCells(Pair &pair, const std::vector<CellValue> &cells)
{
    for (const CellValue &c : cells) {
        SCOPED_TRACE("cell (" + std::to_string(c.i) + ", " + std::to_string(c.j) + ")");
        ASSERT_TRUE(pair.first.isAvailable(c.i, c.j));
        EXPECT_EQ(pair.first.getPathCost(c.i, c.j), c.cost);
        EXPECT_EQ(pair.first.getDistance(c.i, c.j), c.distance);
        EXPECT_EQ(pair.first.getAdvance(c.i, c.j), c.dir);
        EXPECT_EQ(pair.second.getPathCost(c.j, c.i), c.cost);
        EXPECT_EQ(pair.second.getDistance(c.j, c.i), c.distance);
        EXPECT_EQ(pair.second.getAdvance(c.j, c.i), c.dir);
    }
}

TEST(MatcherForwardStep, FirstFrameAloneGivesAnEmptyRow)
{
    Pair pair(makeParams(4, 1));
    pair.first.consumeFeatureVector({0.5});
    EXPECT_EQ(pair.first.getColRange(0), R(0, 0));
    EXPECT_EQ(pair.first.getFrameCount(), 1);
    EXPECT_EQ(Access::runCount(pair.first), 1);
    EXPECT_FALSE(pair.first.isAvailable(0, 0));
}

TEST(MatcherForwardStep, WorkedRunWithBlockOfFour)
{
    // B = 4 (7 / 2 rounds to even), maxRunCount 3, diagonal weight 2.
    Pair pair(makeParams(7, 2));
    ASSERT_EQ(pair.first.getBlockSize(), 4);
    CerrCapture cerr;
    pair.feed("ABABA", scalars({0, 1, 1}), scalars({0, 2}));
    expectCells(pair, {
        {0, 0, 0, 0, Matcher::AdvanceNone},
        {0, 1, 2, 2, Matcher::AdvanceOther},
        {1, 0, 1, 1, Matcher::AdvanceThis},
        // Computed by the second matcher: the diagonal 0 + 2 ties with 1 + 1.
        {1, 1, 2, 1, Matcher::AdvanceBoth},
        {2, 0, 2, 1, Matcher::AdvanceThis},
        // Computed by the first matcher: all three steps cost 3.
        {2, 1, 3, 1, Matcher::AdvanceBoth},
    });
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pair.first.getColRange(i), R(0, 2)) << "row " << i;
        EXPECT_EQ(pair.second.getRowRange(i), R(0, 2)) << "row " << i;
        EXPECT_FALSE(pair.first.isAvailable(i, 2)) << "row " << i;
    }
    for (int j = 0; j < 2; ++j) {
        EXPECT_EQ(pair.second.getColRange(j), R(0, 3)) << "column " << j;
        EXPECT_EQ(pair.first.getRowRange(j), R(0, 3)) << "column " << j;
        EXPECT_FALSE(pair.first.isAvailable(3, j)) << "column " << j;
    }
    EXPECT_EQ(Access::runCount(pair.first), 1);
    EXPECT_EQ(Access::runCount(pair.second), 0);
    EXPECT_EQ(cerr.text(), "");
}

// Cell (1, 1) with A = (0, 1) and B = (0, -1): both straight steps cost
// 1 + 2 = 3 and the diagonal 0 + 2 x 2 = 4.
class MatcherStraightTie : public ::testing::TestWithParam<const char *> { };

TEST_P(MatcherStraightTie, StoresTheFirstPerformanceAdvancing)
{
    Pair pair(makeParams(7, 2));
    pair.feed(GetParam(), scalars({0, 1}), scalars({0, -1}));
    expectCells(pair, {{1, 1, 3, 2, Matcher::AdvanceThis}});
}

INSTANTIATE_TEST_SUITE_P(, MatcherStraightTie,
    ::testing::Values("ABAB",     // the second matcher computes (1, 1)
                      "ABBA"));   // the first matcher computes (1, 1)

// With all-zero frames every comparison ties; B = 2. Where the band start is
// clipped by the block, the diagonal wins unless it is not held.
struct BandStartCase {
    const char *order;
    int i;
    int j;
    Matcher::Advance dir;
};

void PrintTo(const BandStartCase &c, std::ostream *os)
{
    *os << c.order;
}

class MatcherBandStart : public ::testing::TestWithParam<BandStartCase> { };

TEST_P(MatcherBandStart, TieGoesToTheDiagonalWhereItIsHeld)
{
    Pair pair(makeParams(5, 2));
    const std::vector<Frame> zeros(8, Frame{0.0});
    pair.feed(GetParam().order, zeros, zeros);
    const BandStartCase &c = GetParam();
    EXPECT_EQ(pair.first.getAdvance(c.i, c.j), c.dir);
    EXPECT_EQ(pair.first.getPathCost(c.i, c.j), 0.0);
}

INSTANTIATE_TEST_SUITE_P(, MatcherBandStart, ::testing::Values(
    BandStartCase{"ABABBBA", 2, 2, Matcher::AdvanceBoth},     // first, row 2 from column 2
    BandStartCase{"ABABBBAA", 3, 2, Matcher::AdvanceThis},    // first, row above starts there too
    BandStartCase{"ABABAAB", 2, 2, Matcher::AdvanceBoth},     // second, column 2 from row 2
    BandStartCase{"ABABAABB", 2, 3, Matcher::AdvanceOther})); // second, column before starts there

TEST(MatcherForwardStep, FirstFrameFarBehindThePartnerFailsLoudly)
{
    // B = 2: the second matcher takes three frames first, so the first
    // matcher's first row starts at column 1 and its first cell would need
    // (0, 0), which is not held.
    Pair pair(makeParams(5, 2));
    const std::vector<Frame> f = scalars({0, 1, 2});
    pair.feed("BBB", f, f);
    CerrCapture cerr;
    EXPECT_EQ(thrownBy([&] { pair.first.consumeFeatureVector(f[0]); }), "Path cost not available");
    EXPECT_EQ(cerr.text(), "ERROR: Matcher::getPathCost(0, 0): Location is not in range\n");
}

// B = 2, row width 8. The first matcher takes A0 = 0, then the second takes
// B_k = k alone: each of its frames appends cell (0, k) with distance k,
// entered from the left, so the cost is 0 + 1 + ... + k.
class MatcherLongRow : public ::testing::Test
{
protected:
    MatcherLongRow() : pair(makeParams(5, 2)), a(scalars({0, 0, 0, 0})),
                       b(scalars({0, 1, 2, 3, 4, 5, 6, 7, 8})) { }

    void expectRowZeroIntact() {
        for (int k = 0; k < 9; ++k) {
            SCOPED_TRACE("column " + std::to_string(k));
            ASSERT_TRUE(pair.first.isAvailable(0, k));
            EXPECT_EQ(pair.first.getPathCost(0, k), k * (k + 1) / 2.0);
            EXPECT_EQ(pair.first.getDistance(0, k), float(k));
            EXPECT_EQ(pair.first.getAdvance(0, k),
                      k == 0 ? Matcher::AdvanceNone : Matcher::AdvanceOther);
        }
    }

    Pair pair;
    std::vector<Frame> a;
    std::vector<Frame> b;
};

TEST_F(MatcherLongRow, EmergencyResizeDoublesTheFullRow)
{
    CerrCapture cerr;
    pair.feed("ABBBBBBBB", a, b);
    EXPECT_EQ(cerr.text(), "");
    EXPECT_EQ(Access::rowLength(pair.first, 0), 8);
    EXPECT_FALSE(pair.first.isInRange(0, 8));
    pair.feed("B", a, b);
    EXPECT_EQ(cerr.text(), "Emergency resize: 8 -> 16\n");
    EXPECT_EQ(Access::rowLength(pair.first, 0), 16);
    EXPECT_EQ(pair.first.getColRange(0), R(0, 9));
    EXPECT_TRUE(pair.first.isInRange(0, 15));
    EXPECT_FALSE(pair.first.isAvailable(0, 9));
    expectRowZeroIntact();
}

TEST_F(MatcherLongRow, RetirementTrimsTheRowBBehindInTheFirstMatcherOnly)
{
    CerrCapture cerr;
    pair.feed("ABBBBBBBBB", a, b);
    // Nine steps of the second matcher, seven of them with F >= B, trimmed
    // nothing; it holds no cells of its own.
    EXPECT_EQ(Access::rowLength(pair.first, 0), 16);
    EXPECT_EQ(Access::cellRows(pair.second), 0u);

    pair.feed("A", a, b);                          // row 1: F < B, no retirement
    EXPECT_EQ(pair.first.getColRange(1), R(7, 9));
    EXPECT_EQ(Access::rowLength(pair.first, 0), 16);
    EXPECT_EQ(Access::rowLength(pair.first, 1), 8);

    pair.feed("A", a, b);                          // row 2 retires row 0
    EXPECT_EQ(Access::rowLength(pair.first, 0), 9);
    EXPECT_EQ(Access::rowLength(pair.first, 2), 16);
    EXPECT_EQ(pair.first.getColRange(2), R(7, 9));
    expectRowZeroIntact();
    // Row 2 holds its band and nothing else of what row 0 left behind.
    for (int j = 0; j < 16; ++j) {
        EXPECT_EQ(pair.first.isAvailable(2, j), j >= 7 && j < 9) << "column " << j;
    }

    pair.feed("A", a, b);                          // row 3 retires row 1
    EXPECT_EQ(Access::rowLength(pair.first, 1), 2);
    EXPECT_EQ(Access::rowLength(pair.first, 3), 8);
    pair.feed("B", {}, scalars({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(Access::rowLength(pair.first, 0), 9);
    EXPECT_EQ(Access::rowLength(pair.first, 1), 2);
    EXPECT_EQ(pair.first.getColRange(3), R(7, 10));
    EXPECT_EQ(Access::cellRows(pair.second), 0u);
}

// ------------------------------------------------------------------ oracle

// The whole cost matrix, every cell with a flag saying whether the band
// holds it. A step of side A fills cells (F, p), a step of side B cells
// (p, F), for the partner's frames p from max(0, N - B) to N - 1, in order.
// Each cell takes the cheapest of its held predecessors; among equal costs
// the diagonal comes first, then the step along A, then the step along B.
class BandOracle
{
public:
    struct Cell {
        bool held = false;
        double cost = 0.0;
        float distance = 0.0f;
        Matcher::Advance dir = Matcher::AdvanceNone;
    };

    BandOracle(int blockSize, float diagonalWeight, Norm norm, int rows, int cols) :
        m_block(blockSize), m_weight(diagonalWeight), m_metric(norm),
        m_cells(size_t(rows), std::vector<Cell>(size_t(cols))) { }

    void step(bool sideA, const std::vector<Frame> &a, const std::vector<Frame> &b) {
        const int own = sideA ? rowCount : colCount;
        const int partner = sideA ? colCount : rowCount;
        for (int p = std::max(0, partner - m_block); p < partner; ++p) {
            const int i = sideA ? own : p;
            const int j = sideA ? p : own;
            Cell &cell = m_cells[size_t(i)][size_t(j)];
            cell.distance = float(sideA ? m_metric.calcDistance(a[size_t(i)], b[size_t(j)])
                                        : m_metric.calcDistance(b[size_t(j)], a[size_t(i)]));
            const float weighted = m_weight * cell.distance;
            cell.held = true;
            if (i == 0 && j == 0) {
                cell.cost = cell.distance;
                cell.dir = Matcher::AdvanceNone;
                continue;
            }
            // Candidates in order of preference on equal cost.
            struct Step { int i, j; Matcher::Advance dir; float add; };
            const Step steps[] = {
                {i - 1, j - 1, Matcher::AdvanceBoth, weighted},
                {i - 1, j, Matcher::AdvanceThis, cell.distance},
                {i, j - 1, Matcher::AdvanceOther, cell.distance},
            };
            bool found = false;
            for (const Step &s : steps) {
                if (!heldAt(s.i, s.j)) {
                    continue;
                }
                const double total = m_cells[size_t(s.i)][size_t(s.j)].cost + s.add;
                if (!found || total < cell.cost) {
                    cell.cost = total;
                    cell.dir = s.dir;
                    found = true;
                }
            }
            if (!found) {
                missing.push_back({i, j});
            }
        }
        if (sideA) {
            ++rowCount;
            ++runA;
            runB = 0;
        } else {
            ++colCount;
            ++runB;
            runA = 0;
        }
    }

    bool heldAt(int i, int j) const {
        return i >= 0 && j >= 0 && m_cells[size_t(i)][size_t(j)].held;
    }
    const Cell &at(int i, int j) const { return m_cells[size_t(i)][size_t(j)]; }

    // Half-open span of held cells of row i (or column j); (0, 0) if none.
    R rowSpan(int i) const { return span(i, true); }
    R colSpan(int j) const { return span(j, false); }

    int rowCount = 0;
    int colCount = 0;
    int runA = 0;
    int runB = 0;
    std::vector<R> missing;    // cells with no held predecessor

private:
    R span(int k, bool row) const {
        const int n = row ? colCount : rowCount;
        int lo = -1, hi = -1;
        for (int m = 0; m < n; ++m) {
            if (row ? heldAt(k, m) : heldAt(m, k)) {
                if (lo < 0) lo = m;
                hi = m + 1;
            }
        }
        return lo < 0 ? R(0, 0) : R(lo, hi);
    }

    int m_block;
    float m_weight;
    DistanceMetric m_metric;
    std::vector<std::vector<Cell>> m_cells;
};

std::string cellName(int i, int j)
{
    return "(" + std::to_string(i) + ", " + std::to_string(j) + ")";
}

// Every cell of the matrix and a margin beyond it, through both matchers.
::testing::AssertionResult bandAgrees(const BandOracle &o, Pair &pair)
{
    Matcher &m1 = pair.first;
    Matcher &m2 = pair.second;
    if (!o.missing.empty()) {
        return ::testing::AssertionFailure() << "oracle found no predecessor for "
                                             << cellName(o.missing[0].first, o.missing[0].second);
    }
    if (m1.getFrameCount() != o.rowCount || m2.getFrameCount() != o.colCount) {
        return ::testing::AssertionFailure() << "frame counts differ";
    }
    if (Access::runCount(m1) != o.runA || Access::runCount(m2) != o.runB) {
        return ::testing::AssertionFailure() << "run counters differ";
    }
    const int B = m1.getBlockSize();
    for (int i = 0; i < o.rowCount; ++i) {
        if (m1.getColRange(i) != o.rowSpan(i) || m2.getRowRange(i) != o.rowSpan(i)) {
            return ::testing::AssertionFailure() << "range of row " << i;
        }
        const R range = o.rowSpan(i);
        if (i < o.rowCount - B && Access::rowLength(m1, i) != range.second - range.first) {
            return ::testing::AssertionFailure() << "retired row " << i << " not trimmed";
        }
    }
    for (int j = 0; j < o.colCount; ++j) {
        if (m2.getColRange(j) != o.colSpan(j) || m1.getRowRange(j) != o.colSpan(j)) {
            return ::testing::AssertionFailure() << "range of column " << j;
        }
    }
    for (int i = 0; i < Access::rowsAllocated(m1); ++i) {
        // Every stored cell of the row and one beyond.
        const int end = std::max(o.colCount, m1.getColRange(i).first + Access::rowLength(m1, i)) + 1;
        for (int j = 0; j < end; ++j) {
            const bool held = i < o.rowCount && j < o.colCount && o.heldAt(i, j);
            if (m1.isAvailable(i, j) != held || m2.isAvailable(j, i) != held) {
                return ::testing::AssertionFailure() << "availability of " << cellName(i, j)
                                                     << ", held " << held;
            }
            if (!held) {
                continue;
            }
            const BandOracle::Cell &c = o.at(i, j);
            if (m1.getPathCost(i, j) != c.cost || m1.getDistance(i, j) != c.distance ||
                m1.getAdvance(i, j) != c.dir) {
                return ::testing::AssertionFailure()
                    << "cell " << cellName(i, j) << ": matcher " << m1.getPathCost(i, j) << " "
                    << m1.getDistance(i, j) << " " << Matcher::advanceToString(m1.getAdvance(i, j))
                    << ", oracle " << c.cost << " " << c.distance << " "
                    << Matcher::advanceToString(c.dir);
            }
            if (m2.getPathCost(j, i) != c.cost || m2.getDistance(j, i) != c.distance ||
                m2.getAdvance(j, i) != c.dir) {
                return ::testing::AssertionFailure() << "second's view of " << cellName(i, j);
            }
        }
    }
    return ::testing::AssertionSuccess();
}

enum class FrameKind { Uniform, SmallIntegers, Zeros, DriftingPeak, MixedLoudness };
enum class Pattern { Feeder, AheadA, AheadB, OverrunB };

struct Feeding {
    const char *name;
    double blockTime;     // hop time 1: B = blockTime
    int maxRunCount;
    float diagonalWeight;
    Pattern pattern;
    int framesA;
    int framesB;
};

const Feeding feedings[] = {
    {"FeederB4", 4, 3, 2.0f, Pattern::Feeder, 48, 40},
    {"FeederB1", 1, 3, 2.0f, Pattern::Feeder, 30, 36},
    {"AheadAB4", 4, 3, 1.5f, Pattern::AheadA, 45, 30},
    {"AheadBB3", 3, 2, 2.0f, Pattern::AheadB, 30, 45},
    {"OverrunBB2", 2, 3, 1.0f, Pattern::OverrunB, 30, 50},
};

void PrintTo(const Feeding &f, std::ostream *os)
{
    *os << f.name;
}

std::vector<Frame> makeFrames(FrameKind kind, int count, double rate, std::mt19937 &rng)
{
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Frame> frames;
    for (int t = 0; t < count; ++t) {
        Frame f;
        switch (kind) {
        case FrameKind::Uniform:
            for (int k = 0; k < 12; ++k) f.push_back(unit(rng));
            break;
        case FrameKind::SmallIntegers:
            // One element of 0, 1 or 2: sums tie exactly and often.
            f.push_back(double(int(unit(rng) * 3.0)));
            break;
        case FrameKind::Zeros:
            f.assign(8, 0.0);
            break;
        case FrameKind::DriftingPeak:
            // A spectral peak gliding upwards at a speed set by rate, as two
            // performances of one passage at different tempi.
            for (int k = 0; k < 84; ++k) {
                const double centre = 10.0 + rate * t;
                f.push_back(std::exp(-0.05 * (k - centre) * (k - centre)) + 0.01 * unit(rng));
            }
            break;
        case FrameKind::MixedLoudness: {
            // Gains from 1e-6 to 10 cross both clamps of the log weight.
            const double gain = std::pow(10.0, -6.0 + 7.0 * unit(rng));
            for (int k = 0; k < 6; ++k) f.push_back(gain * unit(rng));
            break;
        }
        }
        frames.push_back(f);
    }
    return frames;
}

// The order in which the feeder would hand out frames: one each, A first,
// while A has fewer than B; then runs of one side as the pattern says; once
// one side is exhausted, the rest of the other one by one.
std::string feedOrder(const Feeding &f, int blockSize, std::mt19937 &rng)
{
    std::string order;
    int a = 0, b = 0;
    const auto take = [&](char side, int n) {
        for (int k = 0; k < n; ++k) {
            if (side == 'A' && a < f.framesA) { order += 'A'; ++a; }
            if (side == 'B' && b < f.framesB) { order += 'B'; ++b; }
        }
    };
    while (a < blockSize && a < f.framesA && b < f.framesB) {
        take('A', 1);
        take('B', 1);
    }
    std::uniform_int_distribution<int> runLength(1, f.maxRunCount);
    bool sideA = true;
    bool overrunDone = false;
    while (a < f.framesA && b < f.framesB) {
        switch (f.pattern) {
        case Pattern::Feeder:
            take(sideA ? 'A' : 'B', runLength(rng));
            sideA = !sideA;
            break;
        case Pattern::AheadA:
            take('A', f.maxRunCount);
            take('B', 1);
            break;
        case Pattern::AheadB:
            take('B', f.maxRunCount);
            take('A', 1);
            break;
        case Pattern::OverrunB:
            if (!overrunDone) {
                take('B', 12);
                overrunDone = true;
            }
            take('A', 1);
            take('B', 1);
            break;
        }
    }
    take('A', f.framesA - a);
    take('B', f.framesB - b);
    return order;
}

using OracleParam = std::tuple<FrameKind, Norm, Feeding>;

class MatcherOracle : public ::testing::TestWithParam<OracleParam> { };

TEST_P(MatcherOracle, HeldCellsAgreeWithFullMatrixRecurrence)
{
    const FrameKind kind = std::get<0>(GetParam());
    const Norm norm = std::get<1>(GetParam());
    const Feeding &f = std::get<2>(GetParam());

    std::mt19937 rng(1234 + int(kind) * 31 + int(norm) * 7 + int(f.pattern));
    const std::vector<Frame> a = makeFrames(kind, f.framesA, 1.0, rng);
    const std::vector<Frame> b = makeFrames(kind, f.framesB, 0.8, rng);

    Pair pair(makeParams(f.blockTime, 1.0, f.maxRunCount, f.diagonalWeight, norm));
    const int B = pair.first.getBlockSize();
    const std::string order = feedOrder(f, B, rng);
    BandOracle oracle(B, f.diagonalWeight, norm, f.framesA, f.framesB);

    CerrCapture cerr;    // the overrunning patterns print resize notices
    for (size_t k = 0; k < order.size(); ++k) {
        const bool sideA = order[k] == 'A';
        oracle.step(sideA, a, b);
        pair.feed(order.substr(k, 1), a, b);
        // Part way through, while rows are still being retired and grown.
        if (k == order.size() / 2) {
            ASSERT_TRUE(bandAgrees(oracle, pair)) << "after " << order.substr(0, k + 1);
        }
    }
    ASSERT_TRUE(bandAgrees(oracle, pair)) << "after " << order;
}

std::string oracleName(const ::testing::TestParamInfo<OracleParam> &info)
{
    static const char *kinds[] = {"Uniform", "SmallIntegers", "Zeros", "DriftingPeak",
                                  "MixedLoudness"};
    static const char *norms[] = {"Raw", "ToSum", "ToLogSum"};
    return std::string(kinds[int(std::get<0>(info.param))]) + "_" +
        norms[int(std::get<1>(info.param))] + "_" + std::get<2>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(, MatcherOracle, ::testing::Combine(
    ::testing::Values(FrameKind::Uniform, FrameKind::SmallIntegers, FrameKind::Zeros,
                      FrameKind::DriftingPeak, FrameKind::MixedLoudness),
    ::testing::Values(DistanceMetric::NoDistanceNormalisation,
                      DistanceMetric::NormaliseDistanceToSum,
                      DistanceMetric::NormaliseDistanceToLogSum),
    ::testing::ValuesIn(feedings)), oracleName);

// ------------------------------------------------ the plain cell rule

// The forward step computes its distances in batches, chooses its steps in
// registers and writes cells straight into their rows where all it reads is
// held; updateValue states the cell rule plainly. Both must store the same
// bits in every cell, whichever matcher steps.

// The forward step's masked choice against the comparisons it stands for,
// over sums that tie, differ in the last place, are zeros of either sign,
// infinities or not numbers (of either sign, so that which one is kept
// shows): the same direction and the same bits, for both tie rules.
TEST(MatcherCheapestStep, ChoosesAsThePlainComparisons)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double values[] = {-inf, -1.0, -0.0, 0.0, 0.5, 1.0, std::nextafter(1.0, 2.0), 3.0,
                             inf, nan, -nan};
    const auto plain = [](bool tiesToHorizontal, double sH, double sV, double sD) {
        const bool isH = tiesToHorizontal ? (sH <= sV) : (sH < sV);
        const double straight = isH ? sH : sV;
        const bool isD = sD <= straight;
        Matcher::Step step;
        step.cost = isD ? sD : straight;
        step.dir = isD ? Matcher::AdvanceBoth : isH ? Matcher::AdvanceOther : Matcher::AdvanceThis;
        return step;
    };
    for (double sH : values) {
        for (double sV : values) {
            for (double sD : values) {
                for (bool ties : {false, true}) {
                    const Matcher::Step step = ties ? Matcher::cheapestStep<true>(sH, sV, sD)
                                                    : Matcher::cheapestStep<false>(sH, sV, sD);
                    const Matcher::Step want = plain(ties, sH, sV, sD);
                    ASSERT_TRUE(step.dir == want.dir &&
                                std::memcmp(&step.cost, &want.cost, sizeof(double)) == 0)
                        << "sums " << sH << ", " << sV << ", " << sD << (ties ? ", ties " : ", ")
                        << "to the horizontal: " << Matcher::advanceToString(step.dir) << " "
                        << step.cost << " against " << Matcher::advanceToString(want.dir) << " "
                        << want.cost;
                }
            }
        }
    }
}

// Bands wide enough for long runs of direct writes in both matchers (the
// second matcher's prefetch reaches 8 cells ahead), and a narrow one whose
// rows outgrow their storage in the middle of a column.
const Feeding wideFeedings[] = {
    {"FeederB24", 24, 3, 2.0f, Pattern::Feeder, 160, 150},
    {"AheadAB17", 17, 3, 1.5f, Pattern::AheadA, 150, 80},
    {"AheadBB20", 20, 2, 2.0f, Pattern::AheadB, 80, 150},
    {"OverrunBB3", 3, 3, 1.0f, Pattern::OverrunB, 40, 60},
};

// Feeds fast through consumeFeatureVector and plain through consumePlainly
// in the given order; the first difference of their bands half way and at
// the end, of their kept column ranges, or of their run counters.
::testing::AssertionResult feedsAlike(Pair &fast, Pair &plain, const std::string &order,
                                      const std::vector<Frame> &a, const std::vector<Frame> &b)
{
    for (size_t k = 0; k < order.size(); ++k) {
        if (order[k] == 'A') {
            const size_t t = size_t(fast.first.getFrameCount());
            fast.first.consumeFeatureVector(a[t]);
            Access::consumePlainly(plain.first, a[t]);
        } else {
            const size_t t = size_t(fast.second.getFrameCount());
            fast.second.consumeFeatureVector(b[t]);
            Access::consumePlainly(plain.second, b[t]);
        }
        if (k == order.size() / 2) {
            ::testing::AssertionResult same = Access::sameBand(plain.first, fast.first);
            if (!same) {
                return same << " after " << k + 1;
            }
        }
    }
    const ::testing::AssertionResult same = Access::sameBand(plain.first, fast.first);
    if (!same) {
        return same;
    }
    for (int j = 0; j < fast.second.getFrameCount(); ++j) {
        const bool kept = fast.first.band().hasIndex(CostBand::Columns, j);
        if (kept != plain.first.band().hasIndex(CostBand::Columns, j) ||
            (kept && fast.second.getColRange(j) != plain.second.getColRange(j))) {
            return ::testing::AssertionFailure() << "column " << j;
        }
    }
    if (Access::runCount(fast.first) != Access::runCount(plain.first) ||
        Access::runCount(fast.second) != Access::runCount(plain.second)) {
        return ::testing::AssertionFailure() << "run counters";
    }
    return ::testing::AssertionSuccess();
}

using PlainParam = std::tuple<FrameKind, Feeding>;

class MatcherPlainRule : public ::testing::TestWithParam<PlainParam> { };

TEST_P(MatcherPlainRule, FastStepStoresTheBitsOfUpdateValue)
{
    const FrameKind kind = std::get<0>(GetParam());
    const Feeding &f = std::get<1>(GetParam());
    std::mt19937 rng(77 + int(kind) * 13 + int(f.pattern));
    const std::vector<Frame> a = makeFrames(kind, f.framesA, 1.0, rng);
    const std::vector<Frame> b = makeFrames(kind, f.framesB, 0.8, rng);

    const Matcher::Parameters params = makeParams(f.blockTime, 1.0, f.maxRunCount,
        f.diagonalWeight, DistanceMetric::NormaliseDistanceToLogSum);
    Pair fast(params);
    Pair plain(params);
    const std::string order = feedOrder(f, fast.first.getBlockSize(), rng);

    CerrCapture cerr;    // the overrunning patterns print resize notices
    ASSERT_TRUE(feedsAlike(fast, plain, order, a, b));
}

std::string plainName(const ::testing::TestParamInfo<PlainParam> &info)
{
    static const char *kinds[] = {"Uniform", "SmallIntegers", "Zeros", "DriftingPeak",
                                  "MixedLoudness"};
    return std::string(kinds[int(std::get<0>(info.param))]) + "_" + std::get<1>(info.param).name;
}

const auto frameKinds = ::testing::Values(FrameKind::Uniform, FrameKind::SmallIntegers,
                                          FrameKind::Zeros, FrameKind::DriftingPeak,
                                          FrameKind::MixedLoudness);

INSTANTIATE_TEST_SUITE_P(, MatcherPlainRule,
    ::testing::Combine(frameKinds, ::testing::ValuesIn(feedings)), plainName);
INSTANTIATE_TEST_SUITE_P(Wide, MatcherPlainRule,
    ::testing::Combine(frameKinds, ::testing::ValuesIn(wideFeedings)), plainName);

std::string feedingName(const ::testing::TestParamInfo<Feeding> &info)
{
    return info.param.name;
}

// Both sides' frames of a feeding, drifting peaks with B a little quieter,
// and its parameters with log-sum distance normalisation.
struct DriftingInput {
    std::vector<Frame> a;
    std::vector<Frame> b;
    Matcher::Parameters params;
};

DriftingInput driftingInput(const Feeding &f, std::mt19937 &rng)
{
    std::vector<Frame> a = makeFrames(FrameKind::DriftingPeak, f.framesA, 1.0, rng);
    std::vector<Frame> b = makeFrames(FrameKind::DriftingPeak, f.framesB, 0.8, rng);
    return {std::move(a), std::move(b), makeParams(f.blockTime, 1.0, f.maxRunCount,
                                                   f.diagonalWeight,
                                                   DistanceMetric::NormaliseDistanceToLogSum)};
}

// The band of a live follower, which keeps only its newest rows and reuses
// their slots, takes the same bits from both.
class MatcherPlainRuleNewestRowsOnly : public ::testing::TestWithParam<Feeding> { };

TEST_P(MatcherPlainRuleNewestRowsOnly, FastStepStoresTheBitsOfUpdateValue)
{
    const Feeding &f = GetParam();
    std::mt19937 rng(53 + int(f.pattern));
    const DriftingInput in = driftingInput(f, rng);
    const std::vector<Frame> &a = in.a;
    const std::vector<Frame> &b = in.b;
    const Matcher::Parameters &params = in.params;
    Pair fast(params);
    Pair plain(params);
    ASSERT_TRUE(fast.first.keepNewestRowsOnly(1));
    ASSERT_TRUE(plain.first.keepNewestRowsOnly(1));
    const std::string order = feedOrder(f, fast.first.getBlockSize(), rng);

    CerrCapture cerr;
    ASSERT_TRUE(feedsAlike(fast, plain, order, a, b));
    // Rows were dropped on the way: the slots have been reused.
    EXPECT_FALSE(fast.first.band().hasIndex(CostBand::Rows, 0));
}

INSTANTIATE_TEST_SUITE_P(, MatcherPlainRuleNewestRowsOnly, ::testing::ValuesIn(feedings),
    feedingName);
INSTANTIATE_TEST_SUITE_P(Wide, MatcherPlainRuleNewestRowsOnly, ::testing::ValuesIn(wideFeedings),
    feedingName);

// Where a cost cannot be used, below 0 (a negative diagonal weight) or not
// a number (a frame that holds one), the forward step leaves the cell to
// the checked accessors: the same error line, the same throw at the same
// step and the same cells as the plain rule, whichever matcher steps.
TEST(MatcherPlainRuleFailure, ReportsAndThrowsWhereThePlainRuleDoes)
{
    struct Case {
        const char *name;
        float diagonalWeight;
        char poisoned;    // the side with a not-a-number frame, or 0
    };
    const Case cases[] = {
        {"negative diagonal weight", -4.0f, 0},
        {"not a number in A", 2.0f, 'A'},
        {"not a number in B", 2.0f, 'B'},
    };
    for (const Case &c : cases) {
        std::mt19937 rng(5);
        const Feeding f = {"Failure", 16, 3, c.diagonalWeight, Pattern::Feeder, 120, 120};
        std::vector<Frame> a = makeFrames(FrameKind::Uniform, f.framesA, 1.0, rng);
        std::vector<Frame> b = makeFrames(FrameKind::Uniform, f.framesB, 1.0, rng);
        (c.poisoned == 'A' ? a : b)[70][3] = c.poisoned ? std::nan("") : 0.5;
        const Matcher::Parameters params = makeParams(f.blockTime, 1.0, f.maxRunCount,
                                                      f.diagonalWeight);
        Pair fast(params);
        Pair plain(params);
        const std::string order = feedOrder(f, fast.first.getBlockSize(), rng);

        std::string fastThrow = "(nothing)";
        for (size_t k = 0; k < order.size() && fastThrow == "(nothing)"; ++k) {
            Matcher &fastStep = order[k] == 'A' ? fast.first : fast.second;
            Matcher &plainStep = order[k] == 'A' ? plain.first : plain.second;
            const std::vector<Frame> &frames = order[k] == 'A' ? a : b;
            const Frame &frame = frames[size_t(fastStep.getFrameCount())];
            CerrCapture fastCerr;
            fastThrow = thrownBy([&] { fastStep.consumeFeatureVector(frame); });
            const std::string fastLine = fastCerr.text();
            CerrCapture plainCerr;
            const std::string plainThrow = thrownBy([&] { Access::consumePlainly(plainStep, frame); });
            ASSERT_EQ(fastThrow, plainThrow) << c.name << ", step " << k + 1;
            ASSERT_EQ(fastLine, plainCerr.text()) << c.name << ", step " << k + 1;
        }
        EXPECT_EQ(fastThrow, "Path cost not available") << c.name;
        EXPECT_TRUE(Access::sameBand(plain.first, fast.first)) << c.name;
    }
}

// ----------------------------------------------- newest rows only

// The B newest rows and columns of two pairs: ranges, and every held cell's
// bits.
::testing::AssertionResult sameFrontier(Pair &x, Pair &y)
{
    const int B = x.first.getBlockSize();
    for (int i = std::max(0, x.first.getFrameCount() - B); i < x.first.getFrameCount(); ++i) {
        const R range = x.first.getColRange(i);
        if (range != y.first.getColRange(i)) {
            return ::testing::AssertionFailure() << "range of row " << i;
        }
        const Matcher::BandRow rx = x.first.bandRow(i);
        const Matcher::BandRow ry = y.first.bandRow(i);
        for (int j = range.first; j < range.second; ++j) {
            const double cx = rx.cost(j), cy = ry.cost(j);
            const float dx = rx.distance(j), dy = ry.distance(j);
            if (std::memcmp(&cx, &cy, sizeof(cx)) != 0 || std::memcmp(&dx, &dy, sizeof(dx)) != 0 ||
                rx.advance(j) != ry.advance(j)) {
                return ::testing::AssertionFailure() << "cell (" << i << ", " << j << ")";
            }
        }
    }
    for (int j = std::max(0, x.second.getFrameCount() - B); j < x.second.getFrameCount(); ++j) {
        if (x.second.getColRange(j) != y.second.getColRange(j)) {
            return ::testing::AssertionFailure() << "range of column " << j;
        }
    }
    return ::testing::AssertionSuccess();
}

class MatcherNewestRowsOnly : public ::testing::TestWithParam<Feeding> { };

TEST_P(MatcherNewestRowsOnly, FrontierCellsAreTheFullBandsBits)
{
    const Feeding &f = GetParam();
    std::mt19937 rng(91 + int(f.pattern));
    const DriftingInput in = driftingInput(f, rng);
    const std::vector<Frame> &a = in.a;
    const std::vector<Frame> &b = in.b;
    const Matcher::Parameters &params = in.params;
    Pair full(params);
    Pair newest(params);
    ASSERT_FALSE(newest.second.keepNewestRowsOnly(1));
    ASSERT_TRUE(newest.first.keepNewestRowsOnly(1));
    const std::string order = feedOrder(f, full.first.getBlockSize(), rng);

    CerrCapture cerr;
    for (size_t k = 0; k < order.size(); ++k) {
        full.feed(order.substr(k, 1), a, b);
        newest.feed(order.substr(k, 1), a, b);
        ASSERT_TRUE(sameFrontier(full, newest)) << "after " << order.substr(0, k + 1);
    }
    EXPECT_FALSE(newest.first.keepNewestRowsOnly(1));
}

INSTANTIATE_TEST_SUITE_P(, MatcherNewestRowsOnly, ::testing::ValuesIn(feedings),
    feedingName);

// Fed as the feeder feeds (no side beyond the run limit), every cell of the
// kept columns stays held with the full band's bits, and so do their
// ranges, whichever side runs: A at the limit throughout (a performance far
// faster than the other), B at it (one that stalls), runs of random length.
// Rows behind the bound the band derives from the run limit are gone.
TEST(MatcherNewestRowsOnlyReach, KeptColumnsHoldTheFullBandsBits)
{
    struct Case {
        Pattern pattern;
        int columns;
    };
    const Case cases[] = {
        {Pattern::AheadA, 1}, {Pattern::AheadA, 9}, {Pattern::AheadB, 1},
        {Pattern::AheadB, 9}, {Pattern::Feeder, 1}, {Pattern::Feeder, 9},
    };
    for (const Case &c : cases) {
        std::mt19937 rng(17 + int(c.pattern));
        const Feeding f = {"Reach", 6, 3, 2.0f, c.pattern, 400, 400};
        const std::vector<Frame> a = makeFrames(FrameKind::Uniform, f.framesA, 1.0, rng);
        const std::vector<Frame> b = makeFrames(FrameKind::Uniform, f.framesB, 1.0, rng);
        const Matcher::Parameters params = makeParams(f.blockTime, 1.0, f.maxRunCount,
            f.diagonalWeight, DistanceMetric::NormaliseDistanceToLogSum);
        Pair full(params);
        Pair newest(params);
        ASSERT_TRUE(newest.first.keepNewestRowsOnly(c.columns));
        const int B = newest.first.getBlockSize();
        const std::string order = feedOrder(f, B, rng);
        const std::string what = "pattern " + std::to_string(int(c.pattern)) + ", " +
            std::to_string(c.columns) + " columns";

        // The orders keep to the limit until one side has run out.
        for (size_t k = 0; k < order.size() && full.first.getFrameCount() < f.framesA &&
                 full.second.getFrameCount() < f.framesB; ++k) {
            full.feed(order.substr(k, 1), a, b);
            newest.feed(order.substr(k, 1), a, b);
            const int columns = full.second.getFrameCount();
            for (int j = std::max(0, columns - c.columns); j < columns; ++j) {
                const R rows = full.second.getColRange(j);
                ASSERT_EQ(rows, newest.second.getColRange(j)) << what << ", column " << j;
                for (int i = rows.first; i < rows.second; ++i) {
                    ASSERT_TRUE(newest.first.isInRange(i, j)) << what << ", cell " << cellName(i, j);
                    const Matcher::BandRow x = full.first.bandRow(i);
                    const Matcher::BandRow y = newest.first.bandRow(i);
                    const double cx = x.cost(j), cy = y.cost(j);
                    const float dx = x.distance(j), dy = y.distance(j);
                    ASSERT_TRUE(std::memcmp(&cx, &cy, sizeof(cx)) == 0 &&
                                std::memcmp(&dx, &dy, sizeof(dx)) == 0 && x.advance(j) == y.advance(j))
                        << what << ", cell " << cellName(i, j);
                }
            }
            ASSERT_TRUE(sameFrontier(full, newest)) << what << " after " << k + 1;
        }
        // The two newest columns are always kept: the forward step reads them.
        const int beyond = newest.first.getFrameCount() - 1 -
            (f.maxRunCount * std::max(2, c.columns) + B);
        ASSERT_GT(beyond, 0) << what;
        CerrCapture cerr;
        EXPECT_EQ(thrownBy([&] { newest.first.getColRange(beyond); }), "Index out of range") << what;
    }
}

// Over a long run the band keeps a constant size; rows and columns no
// longer kept report as out of the band.
TEST(MatcherNewestRowsOnlyLongRun, MemoryStaysConstantAndDroppedRowsAreOutOfBand)
{
    std::mt19937 rng(3);
    Feeding f = {"Long", 20, 3, 2.0f, Pattern::Feeder, 3000, 2800};
    const std::vector<Frame> a = makeFrames(FrameKind::Uniform, f.framesA, 1.0, rng);
    const std::vector<Frame> b = makeFrames(FrameKind::Uniform, f.framesB, 1.0, rng);
    Pair newest(makeParams(f.blockTime, 1.0, f.maxRunCount, f.diagonalWeight,
                           DistanceMetric::NormaliseDistanceToLogSum));
    ASSERT_TRUE(newest.first.keepNewestRowsOnly(1));
    const std::string order = feedOrder(f, newest.first.getBlockSize(), rng);

    size_t early = 0;
    for (size_t k = 0; k < order.size(); ++k) {
        newest.feed(order.substr(k, 1), a, b);
        if (k == 400) {
            early = newest.first.band().storageBytes();
        }
    }
    ASSERT_EQ(newest.first.getFrameCount(), f.framesA);
    EXPECT_EQ(newest.first.band().storageBytes(), early);
    EXPECT_LT(early, size_t(100000));

    // Row 100 and column 100 are long gone; the newest row is held.
    const int last = newest.first.getFrameCount() - 1;
    const R newestRange = newest.first.getColRange(last);
    EXPECT_TRUE(newest.first.isAvailable(last, newestRange.first));
    EXPECT_FALSE(newest.first.isInRange(100, 100));
    EXPECT_FALSE(newest.second.isInRange(100, 100));
    CerrCapture cerr;
    EXPECT_EQ(thrownBy([&] { newest.first.getColRange(100); }), "Index out of range");
    EXPECT_EQ(thrownBy([&] { newest.second.getColRange(100); }), "Index out of range");
    EXPECT_EQ(thrownBy([&] { newest.first.getPathCost(100, 100); }), "Path cost not available");
    EXPECT_NE(cerr.text().find("ERROR: Matcher::getPathCost(100, 100): Location is not in range"),
              std::string::npos) << cerr.text();
}

} // namespace
