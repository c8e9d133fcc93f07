#include "Finder.h"
#include "MatcherTestAccess.h"

#include "CerrCapture.h"
#include "DistanceMetric.h"
#include "DuettoFeatureFeeder.h"
#include "Matcher.h"
#include "Path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// What the tests reach beneath the finder's public interface: the check,
// its report and the trace-back on their own.
struct BandCheckTestAccess {
    // The first pass's verdict on the whole band, in that many pieces side by side.
    static bool cleanInChunks(const BandCheck &check, const Matcher &m, int chunks) {
        return check.cleanInChunks(0, 0, m.getFrameCount() - 1, m.getOtherFrameCount() - 1,
                                   chunks);
    }
};

struct FinderTestAccess {
    typedef Finder::ErrorPosition ErrorPosition;
    static ErrorPosition checkPathCostMatrix(Finder &f) { return f.checkPathCostMatrix(); }
    static void checkAndReport(Finder &f) { f.checkAndReport(); }
    static void traceBack(Finder &f, int y, int x, std::vector<int> &pathx, std::vector<int> &pathy) {
        f.traceBack(y, x, pathx, pathy);
    }
};

namespace {

using Frame = std::vector<double>;
using Norm = DistanceMetric::DistanceNormalisation;
using Advance = Matcher::Advance;

const Norm allNorms[] = {
    DistanceMetric::NoDistanceNormalisation,
    DistanceMetric::NormaliseDistanceToSum,
    DistanceMetric::NormaliseDistanceToLogSum
};

const char *normName(Norm norm)
{
    switch (norm) {
    case DistanceMetric::NoDistanceNormalisation: return "none";
    case DistanceMetric::NormaliseDistanceToSum: return "sum";
    case DistanceMetric::NormaliseDistanceToLogSum: return "log sum";
    }
    return "?";
}

// One frame per hop of 1 s, so that blockTime is the block size B.
Matcher::Parameters makeParams(int blockSize,
                               Norm norm = DistanceMetric::NoDistanceNormalisation,
                               float diagonalWeight = 2.0f)
{
    Matcher::Parameters p(1.0);
    p.blockTime = blockSize;
    p.distanceNorm = norm;
    p.diagonalWeight = diagonalWeight;
    return p;
}

// 2 makes the weighted distance exact; 1.3 needs it rounded to single
// precision, as both the band and the finder must do it.
const float diagonalWeights[] = {2.0f, 1.3f};

// The first matcher, able to cut a row's held range short. That is the only
// way to a band the forward step never builds: a row ending before the next
// one starts, so that a cell has no predecessor at all.
void cutRow(Matcher &m, int r, int last)
{
    MatcherTestAccess::cutRow(m, r, last);
}


// A coupled pair with a finder on its band, wired as the pipeline wires them.
struct Band {
    explicit Band(const Matcher::Parameters &p) :
        m1(p, nullptr), m2(p, &m1), finder(&m1) {
        m1.setOtherMatcher(&m2);
    }
    Matcher m1;
    Matcher m2;
    Finder finder;

    // One frame to each in turn (A first), the longer input going on alone.
    void lockstep(const std::vector<Frame> &a, const std::vector<Frame> &b) {
        for (size_t k = 0; k < std::max(a.size(), b.size()); ++k) {
            if (k < a.size()) m1.consumeFeatureVector(a[k]);
            if (k < b.size()) m2.consumeFeatureVector(b[k]);
        }
    }

    // As in a real run: the feeder decides, steered by a finder of its own.
    void steered(const std::vector<Frame> &a, const std::vector<Frame> &b) {
        DuettoFeatureFeeder feeder(&m1, &m2);
        for (size_t k = 0; k < std::max(a.size(), b.size()); ++k) {
            feeder.feed(k < a.size() ? a[k] : Frame(), k < b.size() ? b[k] : Frame());
        }
        feeder.finish();
    }

    // Lockstep for the first B frames, then A A B over and over: B falls
    // behind, so rows start late and the band-start cells get exercised.
    void patterned(const std::vector<Frame> &a, const std::vector<Frame> &b) {
        const size_t block = size_t(m1.getBlockSize());
        size_t i = 0, j = 0;
        for (; i < block && i < a.size() && j < b.size(); ++i, ++j) {
            m1.consumeFeatureVector(a[i]);
            m2.consumeFeatureVector(b[j]);
        }
        for (int turn = 0; i < a.size() || j < b.size(); ++turn) {
            const bool toA = (turn % 3 != 2 && i < a.size()) || j == b.size();
            if (toA) {
                m1.consumeFeatureVector(a[i++]);
            } else {
                m2.consumeFeatureVector(b[j++]);
            }
        }
    }

    void setCost(int r, int c, double cost) { m1.setPathCost(r, c, m1.getAdvance(r, c), cost); }
    void setAdvance(int r, int c, Advance dir) { m1.setPathCost(r, c, dir, m1.getPathCost(r, c)); }
    bool holds(int r, int c) {
        const std::pair<int, int> range = m1.getColRange(r);
        return c >= range.first && c < range.second;
    }
};

// Every held cell as read through the band's accessors.
struct Cell {
    int r;
    int c;
    double cost;
    float distance;
    Advance dir;
    bool operator==(const Cell &o) const {
        return r == o.r && c == o.c && cost == o.cost && distance == o.distance && dir == o.dir;
    }
};

std::vector<Cell> snapshot(Band &band)
{
    std::vector<Cell> cells;
    for (int r = 0; r < band.m1.getFrameCount(); ++r) {
        const std::pair<int, int> range = band.m1.getColRange(r);
        for (int c = range.first; c < range.second; ++c) {
            const double cost = band.m1.isAvailable(r, c) ? band.m1.getPathCost(r, c) : -1.0;
            cells.push_back(Cell{r, c, cost, band.m1.getDistance(r, c), band.m1.getAdvance(r, c)});
        }
    }
    return cells;
}

// ------------------------------------------------------------------- inputs

// Values in [0, 1) from the generator's raw output, the same everywhere.
double unit(std::mt19937 &rng)
{
    return double(rng() >> 8) / double(1u << 24);
}

std::vector<Frame> randomFrames(int n, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<Frame> frames(size_t(n), Frame(4));
    for (Frame &f : frames) {
        for (double &v : f) v = unit(rng);
    }
    return frames;
}

// Few distinct small integers: many equal distances, hence equal sums.
std::vector<Frame> integerFrames(int n, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<Frame> frames(size_t(n), Frame(3));
    for (Frame &f : frames) {
        for (double &v : f) v = double(rng() % 3);
    }
    return frames;
}

// Near silence: with the log-sum weighting many distances come out 0.
std::vector<Frame> quietFrames(int n, std::uint32_t seed)
{
    std::vector<Frame> frames = integerFrames(n, seed);
    for (size_t k = 0; k < frames.size(); ++k) {
        for (double &v : frames[k]) v *= (k % 4 == 0) ? 1e-6 : 0.0;
    }
    return frames;
}

// The other performance: the same frames at another pace (some held for
// two frames, some skipped), with a little noise when noise > 0.
std::vector<Frame> warped(const std::vector<Frame> &a, double noise, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<Frame> b;
    for (size_t k = 0; k < a.size(); ++k) {
        const std::uint32_t r = rng() % 6;
        const int copies = r == 0 ? 0 : r == 1 ? 2 : 1;
        for (int n = 0; n < copies; ++n) {
            Frame f = a[k];
            for (double &v : f) v += noise * unit(rng);
            b.push_back(f);
        }
    }
    return b;
}

// ------------------------------------------------------------------ oracle

// Plain dynamic time warping over the whole matrix, with the band's step
// weights and preferences: the start cell costs its distance, the first row
// and column are reached straight, every other cell by the cheapest of the
// diagonal (distance times the weight, in single precision), the vertical
// and the horizontal step, preferred in that order on equal sums.
struct FullDtw {
    std::vector<std::vector<double>> cost;
    std::vector<std::vector<Advance>> step;
    std::vector<std::vector<bool>> tied;

    FullDtw(const std::vector<Frame> &a, const std::vector<Frame> &b, Norm norm, float weight) {
        const DistanceMetric metric(norm);
        const size_t n = a.size(), m = b.size();
        cost.assign(n, std::vector<double>(m, 0.0));
        step.assign(n, std::vector<Advance>(m, Matcher::AdvanceNone));
        tied.assign(n, std::vector<bool>(m, false));
        for (size_t i = 0; i < n; ++i) {
            for (size_t j = 0; j < m; ++j) {
                const float d = float(metric.calcDistance(a[i], b[j]));
                if (i == 0 && j == 0) {
                    cost[i][j] = d;
                } else if (i == 0) {
                    cost[i][j] = cost[i][j - 1] + d;
                    step[i][j] = Matcher::AdvanceOther;
                } else if (j == 0) {
                    cost[i][j] = cost[i - 1][j] + d;
                    step[i][j] = Matcher::AdvanceThis;
                } else {
                    const float dd = weight * d;
                    const double sums[3] = {cost[i - 1][j - 1] + dd, cost[i - 1][j] + d,
                                            cost[i][j - 1] + d};
                    const Advance steps[3] = {Matcher::AdvanceBoth, Matcher::AdvanceThis,
                                              Matcher::AdvanceOther};
                    int best = 0;
                    for (int k = 1; k < 3; ++k) {
                        if (sums[k] < sums[best]) best = k;
                    }
                    cost[i][j] = sums[best];
                    step[i][j] = steps[best];
                    tied[i][j] = std::count(sums, sums + 3, sums[best]) > 1;
                }
            }
        }
    }

    // From the first cell after (0, 0) to the last cell, as (x, y) lists.
    void path(std::vector<int> &px, std::vector<int> &py) const {
        int y = int(cost.size()) - 1, x = int(cost[0].size()) - 1;
        px.clear();
        py.clear();
        while (x > 0 || y > 0) {
            px.insert(px.begin(), x);
            py.insert(py.begin(), y);
            const Advance s = step[size_t(y)][size_t(x)];
            if (s != Matcher::AdvanceOther) --y;
            if (s != Matcher::AdvanceThis) --x;
        }
    }
};

// Cells held in the band at which two of the full matrix's candidates tie.
int tiesInBand(Band &band, const FullDtw &dtw)
{
    int ties = 0;
    for (int r = 0; r < band.m1.getFrameCount(); ++r) {
        const std::pair<int, int> range = band.m1.getColRange(r);
        for (int c = range.first; c < range.second; ++c) {
            ties += dtw.tied[size_t(r)][size_t(c)];
        }
    }
    return ties;
}

// ------------------------------------------------------------------ texts

const std::string checking = "Finder: Checking path-cost matrix...\n";
const std::string allClear = checking + "No errors found\n";
const std::string noteLine = "NOTE: Path did not pass through expected end point, "
    "inputs are probably significantly different\n";

std::string rightAligned(const std::string &s, size_t width)
{
    return std::string(width > s.size() ? width - s.size() : 0, ' ') + s;
}

// A report window: title, header of column offsets, five rows of cells.
std::string window(const std::string &title, const std::vector<std::vector<std::string>> &rows)
{
    std::string s = title + "\n" + std::string(4, ' ');
    for (int i = -4; i <= 0; ++i) s += rightAligned(std::to_string(i), 15);
    s += "\n";
    for (int j = -4; j <= 0; ++j) {
        s += rightAligned(std::to_string(j), 4);
        for (const std::string &cell : rows[size_t(j + 4)]) s += rightAligned(cell, 15);
        s += "\n";
    }
    return s + "\n";
}

void expectUnitSteps(const std::vector<int> &px, const std::vector<int> &py, int count)
{
    int x = 0, y = 0;
    for (int k = 0; k < count; ++k) {
        const int dx = px[size_t(k)] - x, dy = py[size_t(k)] - y;
        ASSERT_TRUE(dx >= 0 && dx <= 1 && dy >= 0 && dy <= 1 && dx + dy > 0) << "point " << k;
        x = px[size_t(k)];
        y = py[size_t(k)];
    }
}

// --------------------------------------------------------------- ramp band
//
// Identical ramps 0..7 of one-element frames, B = 4, fed in lockstep, no
// distance normalisation, diagonal weight 2. Row i holds columns i - 4 to
// i + 3 (within 0..7), the distance of cell (i, j) is |i - j| and, since the
// cheapest way to it leaves the zero-cost diagonal straight, its cost is
// T(|i - j|) with T(n) = n (n + 1) / 2, reached by AdvanceOther above the
// diagonal, AdvanceThis below and AdvanceBoth on it. No step ties.

void fillRamp(Band &band)
{
    std::vector<Frame> ramp;
    for (int k = 0; k < 8; ++k) ramp.push_back(Frame{double(k)});
    band.lockstep(ramp, ramp);
}

double triangle(int n)
{
    return n * (n + 1) / 2.0;
}

TEST(FinderRampBand, IsAsDerivedByHand)
{
    Band band(makeParams(4));
    fillRamp(band);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(band.m1.getColRange(i), std::make_pair(std::max(0, i - 4), std::min(8, i + 4)));
    }
    for (const Cell &cell : snapshot(band)) {
        const int n = std::abs(cell.r - cell.c);
        EXPECT_EQ(cell.distance, float(n));
        EXPECT_EQ(cell.cost, triangle(n));
        const Advance dir = cell.c > cell.r ? Matcher::AdvanceOther
            : cell.c < cell.r ? Matcher::AdvanceThis
            : cell.r == 0 ? Matcher::AdvanceNone : Matcher::AdvanceBoth;
        EXPECT_EQ(cell.dir, dir) << cell.r << ", " << cell.c;
    }
}

// ------------------------------------------------------------ consistency

struct DataSet {
    const char *name;
    std::vector<Frame> a;
    std::vector<Frame> b;
    // Whether candidates of equal sum occur (true), never occur (false).
    bool ties;
};

std::vector<DataSet> dataSets()
{
    const std::vector<Frame> r = randomFrames(30, 11u);
    const std::vector<Frame> z = integerFrames(30, 12u);
    const std::vector<Frame> q = quietFrames(30, 13u);
    return {
        {"random, warped", r, warped(r, 0.2, 21u), false},
        {"random against other random", r, randomFrames(26, 22u), false},
        {"integers, warped", z, warped(z, 0.0, 23u), true},
        {"near silence", q, warped(q, 0.0, 24u), true},
    };
}

enum Feeding { Lockstep, Steered, Patterned };
const Feeding allFeedings[] = {Lockstep, Steered, Patterned};
const char *feedingName(Feeding f)
{
    return f == Lockstep ? "lockstep" : f == Steered ? "steered" : "A A B";
}

void fill(Band &band, Feeding feeding, const std::vector<Frame> &a, const std::vector<Frame> &b)
{
    CerrCapture quiet;  // row growth notices of long one-sided runs
    switch (feeding) {
    case Lockstep: band.lockstep(a, b); break;
    case Steered: band.steered(a, b); break;
    case Patterned: band.patterned(a, b); break;
    }
}

// The check recomputes every cell with its own rule; a band the forward
// step filled must agree with it bit for bit, ties and band edges included.
// The recalculation then rewrites nothing: every stored value stays.
void expectConsistent(const DataSet &data, Norm norm, Feeding feeding, float weight)
{
    Band band(makeParams(4, norm, weight));
    fill(band, feeding, data.a, data.b);
    const std::vector<Cell> before = snapshot(band);

    const FullDtw dtw(data.a, data.b, norm, weight);
    if (data.ties) {
        EXPECT_GT(tiesInBand(band, dtw), 0);
    } else {
        EXPECT_EQ(tiesInBand(band, dtw), 0);
    }

    {
        CerrCapture cerr;
        FinderTestAccess::checkAndReport(band.finder);
        EXPECT_EQ(cerr.text(), allClear);
    }
    EXPECT_TRUE(snapshot(band) == before) << "the check wrote to the band";

    std::vector<int> px, py;
    CerrCapture cerr;
    const int count = band.finder.retrievePath(false, px, py);
    EXPECT_EQ(cerr.text(), allClear);
    EXPECT_GT(count, 0);
    EXPECT_TRUE(snapshot(band) == before) << "the recalculation changed the band";
}

TEST(FinderCheck, BandsOfTheForwardStepHaveNoErrors)
{
    for (const DataSet &data : dataSets()) {
        for (Norm norm : allNorms) {
            for (Feeding feeding : allFeedings) {
                for (float weight : diagonalWeights) {
                    SCOPED_TRACE(std::string(data.name) + ", " + normName(norm) + ", " +
                                 feedingName(feeding) + ", weight " + std::to_string(weight));
                    expectConsistent(data, norm, feeding, weight);
                }
            }
        }
    }
}

TEST(FinderCheck, NothingToCheckWithoutFramesOnOneSide)
{
    Band band(makeParams(4));
    band.m1.consumeFeatureVector(Frame{1.0});
    CerrCapture cerr;
    EXPECT_EQ(FinderTestAccess::checkPathCostMatrix(band.finder).type, FinderTestAccess::ErrorPosition::NoError);
    FinderTestAccess::checkAndReport(band.finder);
    EXPECT_EQ(cerr.text(), allClear);
}

// Deliberate faults in the ramp band, and what the check makes of them.
struct Fault {
    int r;
    int c;
    enum What { Cost, Dir, Both, CutRowEnd, Distance } what;
    double cost;
    Advance dir;
};

struct FaultCase {
    const char *name;
    std::vector<Fault> faults;
    FinderTestAccess::ErrorPosition::Type type;
    int r;
    int c;
    double costWas;
    double costShouldBe;
    Advance advanceWas;
    Advance advanceShouldBe;
};

void apply(Band &band, const Fault &f)
{
    switch (f.what) {
    case Fault::Cost: band.setCost(f.r, f.c, f.cost); break;
    case Fault::Dir: band.setAdvance(f.r, f.c, f.dir); break;
    case Fault::Both: band.m1.setPathCost(f.r, f.c, f.dir, f.cost); break;
    case Fault::CutRowEnd: cutRow(band.m1, f.r, f.c); break;
    case Fault::Distance: band.m1.setDistance(f.r, f.c, float(f.cost)); break;
    }
}

using EP = FinderTestAccess::ErrorPosition;
const Advance none = Matcher::AdvanceNone, both = Matcher::AdvanceBoth,
    advThis = Matcher::AdvanceThis, other = Matcher::AdvanceOther;
const double oneUp = std::nextafter(1.0, 2.0);
const double oneDown = std::nextafter(1.0, 0.0);

const FaultCase faultCases[] = {
    {"wrong advance", {{6, 5, Fault::Dir, 0, both}}, EP::WrongAdvance, 6, 5, 1, 1, both, advThis},
    {"wrong advance and cost", {{6, 5, Fault::Both, 7, both}}, EP::WrongAdvance, 6, 5, 7, 1, both,
     advThis},
    {"cost one bit high", {{2, 3, Fault::Cost, oneUp, none}}, EP::WrongCost, 2, 3, oneUp, 1, other,
     other},
    {"cost one bit low", {{3, 2, Fault::Cost, oneDown, none}}, EP::WrongCost, 3, 2, oneDown, 1,
     advThis, advThis},
    {"cost wiped", {{4, 4, Fault::Cost, -1, none}}, EP::WrongCost, 4, 4, -1, 0, both, both},
    {"no predecessor", {{4, 0, Fault::CutRowEnd, 0, none}}, EP::NoAdvance, 5, 1, 10, -1, advThis,
     none},
    {"first fault in row order", {{6, 5, Fault::Dir, 0, both}, {5, 7, Fault::Cost, 9, none}},
     EP::WrongCost, 5, 7, 9, 3, other, other},
    {"corner", {{7, 7, Fault::Dir, 0, advThis}}, EP::WrongAdvance, 7, 7, 0, 0, advThis, both},
    {"start cell's advance is not checked", {{0, 0, Fault::Dir, 0, other}}, EP::NoError, 0, 0, 0,
     0, none, none},
    {"start cell's cost shows in its successor", {{0, 0, Fault::Cost, 5, none}}, EP::WrongCost,
     0, 1, 1, 6, other, other},
};

TEST(FinderCheck, FindsTheFirstFaultyCell)
{
    for (const FaultCase &fc : faultCases) {
        SCOPED_TRACE(fc.name);
        Band band(makeParams(4));
        fillRamp(band);
        for (const Fault &f : fc.faults) apply(band, f);
        const std::vector<Cell> before = snapshot(band);

        CerrCapture cerr;
        const EP err = FinderTestAccess::checkPathCostMatrix(band.finder);
        EXPECT_EQ(err.type, fc.type);
        EXPECT_TRUE(snapshot(band) == before) << "the check wrote to the band";
        if (fc.type == EP::NoError) {
            FinderTestAccess::checkAndReport(band.finder);
            EXPECT_EQ(cerr.text(), allClear);
            continue;
        }
        EXPECT_EQ(err.r, fc.r);
        EXPECT_EQ(err.c, fc.c);
        EXPECT_EQ(err.costWas, fc.costWas);
        EXPECT_EQ(err.costShouldBe, fc.costShouldBe);
        EXPECT_EQ(err.advanceWas, fc.advanceWas);
        EXPECT_EQ(err.advanceShouldBe, fc.advanceShouldBe);

        // The report's windows reach past the band's edges (rows before 0,
        // columns outside a row) without touching a cell it does not hold.
        FinderTestAccess::checkAndReport(band.finder);
        EXPECT_EQ(cerr.text().find("ERROR"), std::string::npos) << cerr.text();
        EXPECT_EQ(cerr.text().rfind(checking + "\nWARNING: Checking path-cost matrix returned "
                                    "mismatch:\n", 0), 0u);
        EXPECT_TRUE(snapshot(band) == before) << "the report wrote to the band";
    }
}

// ------------------------------------------------- the check in pieces
//
// The first pass may check its rows in pieces on threads of their own. Its
// caller must not see the difference: the same first faulty cell, verdict,
// report and exception whatever the number of pieces, and the pieces find
// clean exactly the bands the pass on one thread does.

struct CheckOutcome {
    EP err;
    bool asDerived = false;
    std::string report;
    std::string thrown;
};

CheckOutcome runCheck(Matcher &m, int chunks)
{
    BandCheck check(&m);
    check.setChunks(chunks);
    CheckOutcome o;
    CerrCapture cerr;
    try {
        o.err = check.checkPathCostMatrix();
        o.asDerived = check.bandAsDerived();
        check.checkAndReport();
    } catch (const char *e) {
        o.thrown = e;
    }
    o.report = cerr.text();
    return o;
}

void expectSameOutcome(const CheckOutcome &x, const CheckOutcome &y)
{
    EXPECT_EQ(x.thrown, y.thrown);
    EXPECT_EQ(x.asDerived, y.asDerived);
    EXPECT_EQ(x.report, y.report);
    EXPECT_EQ(x.err.type, y.err.type);
    if (x.err.type != EP::NoError) {
        EXPECT_EQ(x.err.r, y.err.r);
        EXPECT_EQ(x.err.c, y.err.c);
        EXPECT_EQ(std::memcmp(&x.err.prevCost, &y.err.prevCost, sizeof(double)), 0);
        EXPECT_EQ(std::memcmp(&x.err.distance, &y.err.distance, sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(&x.err.costWas, &y.err.costWas, sizeof(double)), 0);
        EXPECT_EQ(std::memcmp(&x.err.costShouldBe, &y.err.costShouldBe, sizeof(double)), 0);
        EXPECT_EQ(x.err.advanceWas, y.err.advanceWas);
        EXPECT_EQ(x.err.advanceShouldBe, y.err.advanceShouldBe);
    }
}

// 40 rows: in 2, 3, 4 and 7 pieces they start at rows 20; 13, 26; 10, 20,
// 30; 5, 11, 17, 22, 28, 34. 40 pieces give every row its own.
const int chunkCounts[] = {2, 3, 4, 7, 40};

void expectChunksAgree(Band &band, bool clean, const std::string &thrown)
{
    const CheckOutcome serial = runCheck(band.m1, 1);
    EXPECT_EQ(serial.asDerived, clean);
    EXPECT_EQ(serial.thrown, thrown);
    for (int chunks : chunkCounts) {
        SCOPED_TRACE("pieces " + std::to_string(chunks));
        expectSameOutcome(runCheck(band.m1, chunks), serial);
        BandCheck check(&band.m1);
        CerrCapture quiet;
        EXPECT_EQ(BandCheckTestAccess::cleanInChunks(check, band.m1, std::min(chunks, 40)), clean);
        EXPECT_EQ(quiet.text(), "") << "a piece reported";
    }
}

TEST(FinderCheckInPieces, CleanBandsOfTheForwardStep)
{
    for (const DataSet &data : dataSets()) {
        for (Feeding feeding : allFeedings) {
            SCOPED_TRACE(std::string(data.name) + ", " + feedingName(feeding));
            Band band(makeParams(4));
            fill(band, feeding, data.a, data.b);
            const CheckOutcome serial = runCheck(band.m1, 1);
            ASSERT_TRUE(serial.asDerived);
            for (int chunks : {2, 3, 7, 64}) {
                expectSameOutcome(runCheck(band.m1, chunks), serial);
                BandCheck check(&band.m1);
                const int rows = band.m1.getFrameCount();
                EXPECT_TRUE(BandCheckTestAccess::cleanInChunks(check, band.m1, std::min(chunks, rows)));
            }
        }
    }
}

// A fault's column: from the start of the row's held range (0, 1, ...) or
// from its end (-1 the last).
struct PieceFault {
    int r;
    int at;
    Fault::What what;
    double value;
    Advance dir;
};

struct PieceCase {
    const char *name;
    bool silence;  // the band of silence, every cost 0, instead of random frames
    std::vector<PieceFault> faults;
    bool clean;
    const char *thrown;  // what the check throws, "" for nothing
};

const char *const noDistance = "Distance not available";

const PieceCase pieceCases[] = {
    {"untouched", false, {}, true, ""},
    {"first row, first cell", false, {{0, 0, Fault::Cost, 5, none}}, false, ""},
    {"first row, last cell", false, {{0, -1, Fault::Dir, 0, both}}, false, ""},
    {"last row, last cell", false, {{39, -1, Fault::Dir, 0, advThis}}, false, ""},
    {"last row of a piece", false, {{9, 2, Fault::Cost, 1e9, none}}, false, ""},
    {"first row of a piece", false, {{10, 1, Fault::Cost, -1, none}}, false, ""},
    {"first cell of a piece's first row", false, {{20, 0, Fault::Dir, 0, other}}, false, ""},
    {"last cell of a piece's last row", false, {{12, -1, Fault::Cost, 0.5, none}}, false, ""},
    {"the first of faults in two pieces", false,
     {{33, 1, Fault::Dir, 0, both}, {17, 2, Fault::Cost, 3, none}}, false, ""},
    {"a row ending early before a piece", false, {{19, 1, Fault::CutRowEnd, 0, none}}, false,
     ""},
    // The first pass stops at the first cell that is not clean; the second
    // at the first faulty one: a cell without a distance after it is never
    // read, one before it throws.
    {"no distance at a piece's start", false, {{26, 0, Fault::Distance, -1, none}}, false,
     noDistance},
    {"distance not a number in the last row", false,
     {{39, 2, Fault::Distance, std::nan(""), none}}, false, noDistance},
    {"no distance after an earlier fault", false,
     {{5, 1, Fault::Cost, 7, none}, {30, 1, Fault::Distance, -1, none}}, false, ""},
    {"no distance before a later fault", false,
     {{11, 1, Fault::Distance, -1, none}, {28, 1, Fault::Cost, 7, none}}, false, noDistance},
    {"silence untouched", true, {}, true, ""},
    {"negative zero at a piece's start", true, {{20, 1, Fault::Cost, -0.0, none}}, false, ""},
    {"negative zero in the last row", true, {{39, -1, Fault::Cost, -0.0, none}}, false, ""},
};

TEST(FinderCheckInPieces, FaultsAtPieceBoundariesAndBandEdges)
{
    const std::vector<Frame> a = randomFrames(40, 41u);
    const std::vector<Frame> b = warped(a, 0.1, 42u);
    const std::vector<Frame> silence(40, Frame(3, 0.0));
    for (const PieceCase &pc : pieceCases) {
        SCOPED_TRACE(pc.name);
        Band band(makeParams(4));
        if (pc.silence) {
            band.lockstep(silence, silence);
        } else {
            band.lockstep(a, b);
        }
        ASSERT_EQ(band.m1.getFrameCount(), 40);
        for (const PieceFault &pf : pc.faults) {
            const std::pair<int, int> range = band.m1.getColRange(pf.r);
            const int c = pf.at >= 0 ? range.first + pf.at : range.second + pf.at;
            apply(band, {pf.r, c, pf.what, pf.value, pf.dir});
        }
        expectChunksAgree(band, pc.clean, pc.thrown);
    }
}

struct ReportCase {
    const char *name;
    Fault fault;
    std::string expected;
};

std::vector<ReportCase> reportCases()
{
    const std::string head = checking + "\nWARNING: Checking path-cost matrix returned mismatch:\n";
    return {
        {"wrong advance", {6, 5, Fault::Dir, 0, both},
         head + "Type: 2: WrongAdvance\n"
         "At row 6, column 5\n"
         "Should be advancing AdvanceThis, advance in matrix is AdvanceBoth\n"
         "Prev cost 0 plus distance 1 gives 1, matrix contains 1\n"
         "Note: diagonal weight = 2\n\n" +
         window("Distance matrix leading up to this point:",
                {{"1", "0", "1", "2", "3"}, {"2", "1", "0", "1", "2"}, {"3", "2", "1", "0", "1"},
                 {"4", "3", "2", "1", "0"}, {"-", "4", "3", "2", "1"}}) +
         window("Cost matrix leading up to this point:",
                {{"1", "0", "1", "3", "6"}, {"3", "1", "0", "1", "3"}, {"6", "3", "1", "0", "1"},
                 {"10", "6", "3", "1", "0"}, {"-", "10", "6", "3", "1"}})},
        {"cost one bit high", {2, 3, Fault::Cost, oneUp, none},
         head + "Type: 1: WrongCost\n"
         "At row 2, column 3\n"
         "Should be advancing AdvanceOther, advance in matrix is AdvanceOther\n"
         "Prev cost 0 plus distance 1 gives 1, matrix contains 1\n"
         "Note: diagonal weight = 2\n\n" +
         window("Distance matrix leading up to this point:",
                {{"-", "-", "-", "-", "-"}, {"-", "-", "-", "-", "-"}, {"-", "0", "1", "2", "3"},
                 {"-", "1", "0", "1", "2"}, {"-", "2", "1", "0", "1"}}) +
         window("Cost matrix leading up to this point:",
                {{"-", "-", "-", "-", "-"}, {"-", "-", "-", "-", "-"}, {"-", "0", "1", "3", "6"},
                 {"-", "1", "0", "1", "3"}, {"-", "3", "1", "0", "1"}})},
        // Row 4 holds nothing, so cell (5, 1) has no predecessor. The
        // predecessor and distance shown are those of the last cell before
        // it with a candidate, (3, 6), reached from (3, 5).
        {"no predecessor", {4, 0, Fault::CutRowEnd, 0, none},
         head + "Type: 3: NoAdvance\n"
         "At row 5, column 1\n"
         "Should be advancing AdvanceNone, advance in matrix is AdvanceThis\n"
         "Prev cost 3 plus distance 3 gives -1, matrix contains 10\n"
         "Note: diagonal weight = 2\n\n" +
         window("Distance matrix leading up to this point:",
                {{"-", "-", "-", "1", "0"}, {"-", "-", "-", "2", "1"}, {"-", "-", "-", "3", "2"},
                 {"-", "-", "-", "-", "-"}, {"-", "-", "-", "-", "4"}}) +
         window("Cost matrix leading up to this point:",
                {{"-", "-", "-", "1", "0"}, {"-", "-", "-", "3", "1"}, {"-", "-", "-", "6", "3"},
                 {"-", "-", "-", "-", "-"}, {"-", "-", "-", "-", "10"}})},
    };
}

TEST(FinderReport, WholeTextForEachErrorType)
{
    for (const ReportCase &rc : reportCases()) {
        SCOPED_TRACE(rc.name);
        Band band(makeParams(4));
        fillRamp(band);
        apply(band, rc.fault);
        CerrCapture cerr;
        FinderTestAccess::checkAndReport(band.finder);
        EXPECT_EQ(cerr.text(), rc.expected);
    }
}

// The lines before the windows use the stream's precision as found; the
// windows set 12 digits, and the stream keeps them afterwards.
TEST(FinderReport, TwelveDigitsStayInForce)
{
    const std::vector<Frame> a = randomFrames(12, 31u);
    Band band(makeParams(4));
    band.lockstep(a, warped(a, 0.1, 32u));
    band.setCost(6, 6, band.m1.getPathCost(6, 6) + 1.0 / 3.0);
    const EP err = FinderTestAccess::checkPathCostMatrix(band.finder);
    ASSERT_EQ(err.type, EP::WrongCost);

    auto costLine = [&](int precision) {
        std::ostringstream s;
        s.precision(precision);
        s << "\nPrev cost " << err.prevCost << " plus distance " << err.distance << " gives "
          << err.costShouldBe << ", matrix contains " << err.costWas << "\n";
        return s.str();
    };
    std::ostringstream corner;
    corner.precision(12);
    corner << err.costWas << "\n";

    CerrCapture cerr;
    ASSERT_EQ(std::cerr.precision(), 6);
    FinderTestAccess::checkAndReport(band.finder);
    const std::string first = cerr.text();
    EXPECT_EQ(std::cerr.precision(), 12);
    FinderTestAccess::checkAndReport(band.finder);
    const std::string second = cerr.text().substr(first.size());
    EXPECT_EQ(std::cerr.precision(), 12);

    EXPECT_NE(costLine(6), costLine(12));
    EXPECT_NE(first.find(costLine(6)), std::string::npos) << first;
    EXPECT_NE(second.find(costLine(12)), std::string::npos) << second;
    // The faulty cell closes the cost window, to 12 digits both times.
    EXPECT_EQ(first.substr(first.size() - corner.str().size() - 1), corner.str() + "\n");
    EXPECT_EQ(second, first.substr(0, first.find("\nPrev")) + costLine(12) +
              first.substr(first.find("Note:")));
}

// ------------------------------------------------------- expand direction

struct ExpandCase {
    const char *name;
    int row;
    int col;
    std::vector<std::pair<std::pair<int, int>, double>> costs;
    Advance expected;
};

// On the ramp band (last row 7 holds columns 3..7, last column 7 rows 4..7;
// row 5 holds columns 1..7, column 5 rows 2..7). Every held cell of the row
// and column asked about first costs 10; the listed cells then get theirs.
const ExpandCase expandCases[] = {
    {"corner alone cheapest", 7, 7, {{{7, 7}, 1}}, both},
    {"all equal: the corner wins", 7, 7, {}, both},
    {"corner ties a row cell", 7, 7, {{{7, 7}, 5}, {{7, 3}, 5}}, both},
    {"corner ties a column cell", 7, 7, {{{7, 7}, 5}, {{4, 7}, 5}}, both},
    {"cheaper earlier in the last row", 7, 7, {{{7, 5}, 5}}, advThis},
    {"cheaper at the row's first column", 7, 7, {{{7, 3}, 5}}, advThis},
    {"cheaper earlier in the last column", 7, 7, {{{5, 7}, 5}}, other},
    {"cheaper at the column's first row", 7, 7, {{{4, 7}, 5}}, other},
    {"equal cheapest in both: the column wins", 7, 7, {{{7, 4}, 5}, {{5, 7}, 5}}, other},
    {"row cell strictly cheaper than column cell", 7, 7, {{{7, 4}, 4}, {{5, 7}, 5}}, advThis},
    {"column cell strictly cheaper than row cell", 7, 7, {{{7, 4}, 5}, {{5, 7}, 4}}, other},
    {"columns after col are ignored", 5, 5, {{{5, 6}, 0}, {{5, 7}, 0}}, both},
    {"rows after row are ignored", 5, 5, {{{6, 5}, 0}, {{7, 5}, 0}}, both},
    {"inside, with a cheaper cell beyond", 5, 5, {{{5, 2}, 3}, {{7, 5}, 0}}, advThis},
};

TEST(FinderExpandDirection, PicksTheCheapestFrontierCell)
{
    for (const ExpandCase &ec : expandCases) {
        SCOPED_TRACE(ec.name);
        Band band(makeParams(4));
        fillRamp(band);
        for (int c = 0; c < 8; ++c) {
            if (band.holds(ec.row, c)) band.setCost(ec.row, c, 10);
        }
        for (int r = 0; r < 8; ++r) {
            if (band.holds(r, ec.col)) band.setCost(r, ec.col, 10);
        }
        for (const auto &cell : ec.costs) {
            ASSERT_TRUE(band.holds(cell.first.first, cell.first.second));
            band.setCost(cell.first.first, cell.first.second, cell.second);
        }
        CerrCapture cerr;
        EXPECT_EQ(band.finder.getExpandDirection(ec.row, ec.col), ec.expected);
        EXPECT_EQ(cerr.text(), "");
    }
}

// ----------------------------------------------------------- recalculation

// Cells of the snapshot at which two snapshots differ.
std::vector<std::pair<int, int>> differences(const std::vector<Cell> &a, const std::vector<Cell> &b)
{
    std::vector<std::pair<int, int>> cells;
    for (size_t k = 0; k < a.size() && k < b.size(); ++k) {
        if (!(a[k] == b[k])) cells.emplace_back(a[k].r, a[k].c);
    }
    return cells;
}

bool inRegion(const Cell &cell, int r1, int c1, int r2, int c2)
{
    return cell.r >= r1 && cell.r <= r2 && cell.c >= c1 && cell.c <= c2;
}

// Faults inside the region are mended, those outside stay, on the ramp band.
TEST(FinderRecalculate, MendsTheRegionAndNothingElse)
{
    Band band(makeParams(4));
    fillRamp(band);
    const std::vector<Cell> clean = snapshot(band);
    band.setCost(0, 3, 2.5);
    band.setAdvance(5, 4, both);
    band.setCost(6, 6, -1);
    band.setCost(7, 5, 99);
    band.setAdvance(4, 7, advThis);

    band.finder.recalculatePathCostMatrix(0, 0, 6, 6);
    EXPECT_EQ(differences(snapshot(band), clean),
              (std::vector<std::pair<int, int>>{{4, 7}, {7, 5}}));
}

// The region's first cell keeps what it holds and every path starts there:
// a dearer start cell makes the whole region dearer by as much.
TEST(FinderRecalculate, FirstCellAnchorsTheRegion)
{
    Band band(makeParams(4));
    fillRamp(band);
    const std::vector<Cell> clean = snapshot(band);
    band.m1.setPathCost(0, 0, other, 5);
    band.finder.recalculatePathCostMatrix(0, 0, 7, 5);
    const std::vector<Cell> after = snapshot(band);
    ASSERT_EQ(after.size(), clean.size());
    for (size_t k = 0; k < after.size(); ++k) {
        const Cell &was = clean[k], &is = after[k];
        SCOPED_TRACE(std::to_string(is.r) + ", " + std::to_string(is.c));
        if (is.r == 0 && is.c == 0) {
            EXPECT_EQ(is.cost, 5);
            EXPECT_EQ(is.dir, other);
        } else if (inRegion(is, 0, 0, 7, 5)) {
            EXPECT_EQ(is.cost, was.cost + 5);
            EXPECT_EQ(is.dir, was.dir);
        } else {
            EXPECT_TRUE(is == was);
        }
    }
}

// A region starting inside the band: its first row can only be entered
// from the left, its first column only from above or the diagonal within.
TEST(FinderRecalculate, RegionInsideTheBand)
{
    Band band(makeParams(4));
    fillRamp(band);
    const std::vector<Cell> clean = snapshot(band);
    band.finder.recalculatePathCostMatrix(2, 1, 5, 6);
    for (const Cell &cell : snapshot(band)) {
        if (!inRegion(cell, 2, 1, 5, 6) || (cell.r == 2 && cell.c == 1)) {
            const auto was = std::find_if(clean.begin(), clean.end(), [&](const Cell &o) {
                return o.r == cell.r && o.c == cell.c;
            });
            EXPECT_TRUE(cell == *was) << cell.r << ", " << cell.c;
        }
    }
    // Row 2 (held up to column 5) chains from (2, 1), which costs 1:
    // (2, 2) = 1 + 0, (2, 3) = 1 + 1, (2, 4) = 2 + 2, (2, 5) = 4 + 3.
    const double row2[] = {1, 1, 2, 4, 7};
    for (int c = 1; c <= 5; ++c) {
        EXPECT_EQ(band.m1.getPathCost(2, c), row2[c - 1]) << c;
        EXPECT_EQ(band.m1.getAdvance(2, c), c == 1 ? Matcher::AdvanceThis : other) << c;
    }
    // (3, 1): only from above, 1 + 2. (3, 2): from above, 1 + 1, beats the
    // diagonal 1 + 2 * 1 and the left 3 + 1.
    EXPECT_EQ(band.m1.getPathCost(3, 1), 3);
    EXPECT_EQ(band.m1.getAdvance(3, 1), advThis);
    EXPECT_EQ(band.m1.getPathCost(3, 2), 2);
    EXPECT_EQ(band.m1.getAdvance(3, 2), advThis);
}

// ----------------------------------------------------------- retrievePath

TEST(FinderRetrievePath, IdenticalPerformancesGiveTheDiagonal)
{
    const int n = 10;
    const std::vector<Frame> a = randomFrames(n, 41u);
    for (bool smooth : {false, true}) {
        SCOPED_TRACE(smooth ? "smoothed" : "as traced");
        Band band(makeParams(4));
        band.lockstep(a, a);
        std::vector<int> px{7, 7}, py{7};
        CerrCapture cerr;
        ASSERT_EQ(band.finder.retrievePath(smooth, px, py), n - 1);
        EXPECT_EQ(cerr.text(), allClear);
        std::vector<int> diagonal;
        for (int k = 1; k < n; ++k) diagonal.push_back(k);
        EXPECT_EQ(px, diagonal);
        EXPECT_EQ(py, diagonal);
    }
}

TEST(FinderRetrievePath, NoPathWithoutASecondFrame)
{
    struct Case {
        const char *name;
        int framesA;
        int framesB;
    };
    const Case cases[] = {{"one frame each", 1, 1}, {"no frame of B", 3, 0}, {"nothing", 0, 0}};
    for (const Case &c : cases) {
        for (bool smooth : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (smooth ? ", smoothed" : ""));
            Band band(makeParams(4));
            band.lockstep(randomFrames(c.framesA, 42u), randomFrames(c.framesB, 43u));
            std::vector<int> px{1, 2}, py{3};
            CerrCapture cerr;
            EXPECT_EQ(band.finder.retrievePath(smooth, px, py), 0);
            EXPECT_TRUE(px.empty());
            EXPECT_TRUE(py.empty());
            EXPECT_EQ(cerr.text(), allClear);
        }
    }
}

// 100 identical frames each, B = 25, so that rows reach far enough for the
// end points below to lie in the band.
TEST(FinderRetrievePath, DurationsChooseTheEndPoint)
{
    struct Case {
        int d1;
        int d2;
        int endRow;
        int endCol;
    };
    const Case cases[] = {
        {80, -1, 79, 99}, {100, -1, 99, 99}, {0, -1, 99, 99}, {-1, -1, 99, 99},
        {101, -1, 99, 99}, {-1, 80, 99, 79}, {-1, 0, 99, 99}, {90, 85, 89, 84},
        {1, 1, 0, 0},
    };
    const std::vector<Frame> a = randomFrames(100, 44u);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.d1) + ", " + std::to_string(c.d2));
        Band band(makeParams(25));
        band.lockstep(a, a);
        band.finder.setDurations(c.d1, c.d2);
        std::vector<int> px, py;
        CerrCapture cerr;
        const int count = band.finder.retrievePath(false, px, py);
        EXPECT_EQ(cerr.text(), allClear);
        ASSERT_EQ(count, int(px.size()));
        if (c.endRow == 0 && c.endCol == 0) {
            EXPECT_EQ(count, 0);
            continue;
        }
        ASSERT_GT(count, 0);
        EXPECT_EQ(py.back(), c.endRow);
        EXPECT_EQ(px.back(), c.endCol);
        expectUnitSteps(px, py, count);
    }
}

TEST(FinderRetrievePath, UnavailableEndPointFallsBackToTheLastFrames)
{
    struct Case {
        const char *name;
        int d1;
        int d2;
        bool wipeCorner;
    };
    const Case cases[] = {
        {"row outside the band", 20, -1, false},
        {"column outside the band", -1, 20, false},
        {"last frames without a cost", -1, -1, true},
    };
    const std::vector<Frame> a = randomFrames(100, 45u);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Band band(makeParams(10));
        band.lockstep(a, a);
        band.finder.setDurations(c.d1, c.d2);
        if (c.wipeCorner) band.setCost(99, 99, -1);
        std::vector<int> px, py;
        CerrCapture cerr;
        const int count = band.finder.retrievePath(false, px, py);
        const std::string text = cerr.text();
        ASSERT_GE(text.size(), noteLine.size());
        EXPECT_EQ(text.substr(text.size() - noteLine.size()), noteLine) << text;
        if (!c.wipeCorner) {
            EXPECT_EQ(text, allClear + noteLine);
        }
        ASSERT_EQ(count, 99);
        EXPECT_EQ(px.back(), 99);
        EXPECT_EQ(py.back(), 99);
        expectUnitSteps(px, py, count);
    }
}

// B holds frame 10 for two frames and skips frame 25, so the traced path
// has a lone x step and, a diagonal run later, a lone y step: one merge.
TEST(FinderRetrievePath, SmoothingShortensAndLeavesTheTailStale)
{
    const std::vector<Frame> a = randomFrames(40, 46u);
    std::vector<Frame> b = a;
    b.erase(b.begin() + 25);
    b.insert(b.begin() + 10, a[10]);

    Band band(makeParams(6));
    band.lockstep(a, b);
    std::vector<int> tracedX, tracedY, px, py;
    CerrCapture cerr;
    const int traced = band.finder.retrievePath(false, tracedX, tracedY);
    const int count = band.finder.retrievePath(true, px, py);
    EXPECT_EQ(cerr.text(), allClear + allClear);
    ASSERT_EQ(traced, int(tracedX.size()));

    std::vector<int> expectX = tracedX, expectY = tracedY;
    EXPECT_EQ(count, Path().smooth(expectX, expectY, traced));
    EXPECT_EQ(count, traced - 1);
    EXPECT_EQ(px, expectX);
    EXPECT_EQ(py, expectY);
    ASSERT_EQ(int(px.size()), traced);
    EXPECT_EQ(px[size_t(count - 1)], 39);
    EXPECT_EQ(py[size_t(count - 1)], 39);
    EXPECT_EQ(px.back(), tracedX.back());
    EXPECT_EQ(py.back(), tracedY.back());
}

// After a clean check the recalculation is left out: the path must be the
// one traced after recalculating anyway. A check that passes only because
// -0 == +0 must not count as clean: the recalculation then runs and stores
// the +0 the rule derives.
TEST(FinderRetrievePath, RecalculatesUnlessEveryCellHoldsItsDerivedBits)
{
    for (const DataSet &data : dataSets()) {
        SCOPED_TRACE(data.name);
        Band skipped(makeParams(4));
        Band recalculated(makeParams(4));
        fill(skipped, Steered, data.a, data.b);
        fill(recalculated, Steered, data.a, data.b);
        std::vector<int> px, py, rx, ry;
        CerrCapture cerr;
        const int count = skipped.finder.retrievePath(false, px, py);
        const int ey = recalculated.m1.getFrameCount() - 1;
        const int ex = recalculated.m1.getOtherFrameCount() - 1;
        recalculated.finder.recalculatePathCostMatrix(0, 0, ey, ex);
        FinderTestAccess::traceBack(recalculated.finder, ey, ex, rx, ry);
        std::reverse(rx.begin(), rx.end());
        std::reverse(ry.begin(), ry.end());
        EXPECT_EQ(cerr.text(), allClear);
        EXPECT_EQ(count, int(rx.size()));
        EXPECT_EQ(px, rx);
        EXPECT_EQ(py, ry);
    }

    const std::vector<Frame> silence(8, Frame(3, 0.0));
    Band band(makeParams(4));
    band.lockstep(silence, silence);
    band.setCost(3, 3, -0.0);
    std::vector<int> px, py;
    CerrCapture cerr;
    EXPECT_EQ(band.finder.retrievePath(false, px, py), 7);
    EXPECT_EQ(cerr.text(), allClear);
    EXPECT_EQ(band.m1.getPathCost(3, 3), 0.0);
    EXPECT_FALSE(std::signbit(band.m1.getPathCost(3, 3)));
}

// The traced path and its cost are those of the full matrix whenever the
// full matrix's best path stays inside the band.
struct OracleCase {
    const char *name;
    std::vector<Frame> a;
    std::vector<Frame> b;
    int blockSize;
    Feeding feeding;
};

void expectFullMatrixPath(const OracleCase &c, Norm norm, float weight)
{
    Band band(makeParams(c.blockSize, norm, weight));
    fill(band, c.feeding, c.a, c.b);
    const FullDtw dtw(c.a, c.b, norm, weight);
    std::vector<int> ox, oy;
    dtw.path(ox, oy);
    for (size_t k = 0; k < ox.size(); ++k) {
        ASSERT_TRUE(band.holds(oy[k], ox[k])) << "fixture: best path leaves the band";
    }

    std::vector<int> px, py;
    CerrCapture cerr;
    const int count = band.finder.retrievePath(false, px, py);
    EXPECT_EQ(cerr.text(), allClear);
    EXPECT_EQ(count, int(ox.size()));
    EXPECT_EQ(px, ox);
    EXPECT_EQ(py, oy);
    const int ey = int(c.a.size()) - 1, ex = int(c.b.size()) - 1;
    EXPECT_EQ(band.m1.getPathCost(ey, ex), dtw.cost[size_t(ey)][size_t(ex)]);
}

TEST(FinderRetrievePath, MatchesFullMatrixDtwWithinTheBand)
{
    const std::vector<Frame> r = randomFrames(24, 51u);
    const std::vector<Frame> z = integerFrames(24, 52u);
    const std::vector<Frame> q = quietFrames(24, 53u);
    const OracleCase cases[] = {
        {"random, narrow band", r, warped(r, 0.1, 54u), 5, Steered},
        {"random, lockstep", r, warped(r, 0.1, 55u), 6, Lockstep},
        {"random, whole matrix", r, randomFrames(20, 56u), 30, Lockstep},
        {"integers, narrow band", z, warped(z, 0.0, 57u), 5, Steered},
        {"integers, whole matrix", z, integerFrames(21, 58u), 30, Steered},
        {"near silence, narrow band", q, warped(q, 0.0, 59u), 5, Steered},
    };
    for (const OracleCase &c : cases) {
        for (Norm norm : allNorms) {
            for (float weight : diagonalWeights) {
                SCOPED_TRACE(std::string(c.name) + ", " + normName(norm) + ", weight " +
                             std::to_string(weight));
                expectFullMatrixPath(c, norm, weight);
            }
        }
    }
}

// A band cut in two: row 4 holds nothing, so nothing after it can be reached.
// The check reports the first unreachable cell; the recalculation leaves
// every cell after the cut without a cost (reading none of those as a
// predecessor), and the trace runs out at once at the last frames.
TEST(FinderRetrievePath, BandCutInTwoRunsOutWithoutAccessorErrors)
{
    Band band(makeParams(4));
    fillRamp(band);
    cutRow(band.m1, 4, 0);
    std::vector<int> px, py;
    CerrCapture cerr;
    EXPECT_EQ(band.finder.retrievePath(true, px, py), 0);
    const std::string text = cerr.text();
    EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
    EXPECT_NE(text.find("Type: 3: NoAdvance\nAt row 5, column 1\n"), std::string::npos) << text;
    const std::string tail = "\nWARNING: Ran out of available path at (7,7)!\n";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    for (int r = 5; r < 8; ++r) {
        for (int c = 0; c < 8; ++c) {
            if (band.holds(r, c)) {
                EXPECT_FALSE(band.m1.isAvailable(r, c)) << r << ", " << c;
            }
        }
    }
    EXPECT_TRUE(band.m1.isAvailable(3, 3));
}

// ------------------------------------------------------------- traceBack

// From the ramp band's diagonal: a stored AdvanceNone is warned about with
// x before y and stepped over in the larger coordinate (y when equal).
TEST(FinderTraceBack, StoredAdvanceNoneWarnsAndStepsBack)
{
    struct Case {
        int row;
        int col;
        std::vector<std::pair<std::pair<int, int>, Advance>> advances;
        std::string warning;
        std::vector<int> x;
        std::vector<int> y;
    };
    const Case cases[] = {
        {5, 5, {{{5, 5}, none}, {{4, 5}, other}},
         "WARNING: Neither matcher advanced in path backtrack at (5,5)\n",
         {5, 5, 4, 3, 2, 1}, {5, 4, 4, 3, 2, 1}},
        {5, 6, {{{5, 6}, none}},
         "WARNING: Neither matcher advanced in path backtrack at (6,5)\n",
         {6, 5, 4, 3, 2, 1}, {5, 5, 4, 3, 2, 1}},
        {6, 5, {{{6, 5}, none}},
         "WARNING: Neither matcher advanced in path backtrack at (5,6)\n",
         {5, 5, 4, 3, 2, 1}, {6, 5, 4, 3, 2, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.warning);
        Band band(makeParams(4));
        fillRamp(band);
        for (const auto &a : c.advances) band.setAdvance(a.first.first, a.first.second, a.second);
        std::vector<int> px, py;
        CerrCapture cerr;
        FinderTestAccess::traceBack(band.finder, c.row, c.col, px, py);
        EXPECT_EQ(cerr.text(), c.warning);
        EXPECT_EQ(px, c.x);
        EXPECT_EQ(py, c.y);
    }
}

// (4, 3) steps diagonally to (3, 2), which holds no cost: the warning names
// the row first, and the path so far is kept.
TEST(FinderTraceBack, RunsOutOfAvailablePath)
{
    Band band(makeParams(4));
    fillRamp(band);
    band.setAdvance(4, 3, both);
    band.setCost(3, 2, -1);
    std::vector<int> px, py;
    CerrCapture cerr;
    FinderTestAccess::traceBack(band.finder, 4, 3, px, py);
    EXPECT_EQ(cerr.text(), "WARNING: Ran out of available path at (3,2)!\n");
    EXPECT_EQ(px, std::vector<int>{3});
    EXPECT_EQ(py, std::vector<int>{4});
}

} // namespace
