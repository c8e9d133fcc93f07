// The feeder's decisions: which matcher consumes the next frame, checked
// against the decision table written out here, on real matchers and the real
// finder.

#include "DuettoFeatureFeeder.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// Opens up single decisions to the tests. The enqueue methods put frames straight into the queues,
// whereas feed() would also start consuming them, so a test can set up a queue state and then call
// feedBlock() once.
class TestableFeeder : public DuettoFeatureFeeder
{
public:
    using DuettoFeatureFeeder::DuettoFeatureFeeder;
    using DuettoFeatureFeeder::feedBlock;
    void enqueue1(const std::vector<double> &f) { m_q1.push_back(f); }
    void enqueue2(const std::vector<double> &f) { m_q2.push_back(f); }
    size_t queued1() const { return m_q1.size(); }
    size_t queued2() const { return m_q2.size(); }
};

// Members are initialised in the order they are declared, and each takes the address of earlier
// ones, so m1, m2 and feeder must stay in this order. The link from m1 back to m2 is set
// afterwards.
struct Pair {
    explicit Pair(Matcher::Parameters p) : m1(p, nullptr), m2(p, &m1), feeder(&m1, &m2) {
        m1.setOtherMatcher(&m2);
    }
    Matcher m1;
    Matcher m2;
    TestableFeeder feeder;
};

Matcher::Parameters smallBand(int maxRunCount = 3)
{
    // Four seconds of block time at one second per frame make a band of 4 frames, so tests leave
    // the opening lockstep after a few frames.
    Matcher::Parameters p(1.0);
    p.blockTime = 4.0;   // B = 4
    p.maxRunCount = maxRunCount;
    return p;
}

std::vector<double> randomFrame(std::mt19937 &rng)
{
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> f(6);
    for (double &v : f) v = u(rng);
    return f;
}

// What one feedBlock call must consume: (frames of A, frames of B).
std::pair<int, int> expectedDecision(Pair &p)
{
    // The order of the rows matters: an empty queue outranks the opening, the opening outranks the
    // run limits, and the finder is asked last. With both queues empty this row would still name
    // B, so callers must have at least one frame queued.
    if (p.feeder.queued1() == 0) return { 0, 1 };
    if (p.feeder.queued2() == 0) return { 1, 0 };
    if (p.m1.getFrameCount() < p.m1.getBlockSize()) return { 1, 1 };
    if (p.m1.isOverrunning()) return { 0, 1 };
    if (p.m2.isOverrunning()) return { 1, 0 };
    // The finder takes the indices of the newest frames, hence one less than each count.
    switch (p.feeder.getFinder()->getExpandDirection(p.m1.getFrameCount() - 1,
                                                     p.m2.getFrameCount() - 1)) {
    case Matcher::AdvanceThis: return { 1, 0 };
    case Matcher::AdvanceOther: return { 0, 1 };
    default: return { 1, 1 };
    }
}

// One feedBlock, checked against the table.
void checkedFeedBlock(Pair &p)
{
    // Worked out before the call, because feedBlock() changes the very counts and queues the table
    // looks at.
    const auto expected = expectedDecision(p);
    const int before1 = p.m1.getFrameCount(), before2 = p.m2.getFrameCount();
    p.feeder.feedBlock();
    ASSERT_EQ(p.m1.getFrameCount() - before1, expected.first);
    ASSERT_EQ(p.m2.getFrameCount() - before2, expected.second);
}

} // namespace

TEST(DuettoFeatureFeederTest, OpeningBlocksFeedBothInLockstep)
{
    Pair p(Matcher::Parameters(0.02));   // B = 500 at the defaults
    ASSERT_EQ(p.m1.getBlockSize(), 500);
    std::mt19937 rng(1);
    // The last round starts with 499 frames, still below 500, so each feed here falls under the
    // opening row.
    for (int n = 0; n < 500; ++n) {
        p.feeder.feed(randomFrame(rng), randomFrame(rng));
        ASSERT_EQ(p.m1.getFrameCount(), n + 1);
        ASSERT_EQ(p.m2.getFrameCount(), n + 1);
        ASSERT_EQ(p.feeder.queued1(), 0u);
        ASSERT_EQ(p.feeder.queued2(), 0u);
    }
}

TEST(DuettoFeatureFeederTest, FeedDropsEmptyVectorsAndStopsAtAnEmptyQueue)
{
    Pair p(smallBand());
    std::mt19937 rng(7);
    p.feeder.feed(std::vector<double>(), randomFrame(rng));
    EXPECT_EQ(p.feeder.queued1(), 0u);
    EXPECT_EQ(p.feeder.queued2(), 1u);
    EXPECT_EQ(p.m2.getFrameCount(), 0);   // A's queue is empty: nothing consumed
    // A's frame now meets the B frame left waiting, and one opening step consumes both.
    p.feeder.feed(randomFrame(rng), std::vector<double>());
    EXPECT_EQ(p.m1.getFrameCount(), 1);
    EXPECT_EQ(p.m2.getFrameCount(), 1);
    EXPECT_EQ(p.feeder.queued1() + p.feeder.queued2(), 0u);
}

TEST(DuettoFeatureFeederTest, EveryDecisionFollowsTheTable)
{
    for (int maxRun : { 1, 3 }) {
        for (unsigned seed : { 2u, 3u, 4u }) {
            SCOPED_TRACE(std::to_string(maxRun) + "/" + std::to_string(seed));
            Pair p(smallBand(maxRun));
            std::mt19937 rng(seed);
            for (int n = 0; n < 300; ++n) {
                // Queue one frame of A, of B or of both, then take a few
                // decisions, so that every row of the table is reached.
                const unsigned which = rng() % 4;
                // 0 queues A alone, 1 queues B alone, and 2 or 3 queue both, so either queue can
                // run empty while the other holds frames.
                if (which != 1) p.feeder.enqueue1(randomFrame(rng));
                if (which != 0) p.feeder.enqueue2(randomFrame(rng));
                for (unsigned k = rng() % 3; k > 0; --k) {
                    if (p.feeder.queued1() + p.feeder.queued2() == 0) break;
                    checkedFeedBlock(p);
                    // A failed ASSERT leaves only the helper it is in, so the test itself has to
                    // stop here.
                    if (HasFatalFailure()) return;
                }
            }
        }
    }
}

TEST(DuettoFeatureFeederTest, GradientLimitOverridesTheFinder)
{
    // B's frames repeat one vector while A's keep changing, which makes the
    // finder ask for B again and again; the limit must then feed A.
    const int maxRun = 3;
    Pair p(smallBand(maxRun));
    std::mt19937 rng(5);
    const std::vector<double> constant(6, 0.5);
    int overrides = 0;
    int runSide = 0, runLength = 0;
    for (int n = 0; n < 200; ++n) {
        p.feeder.enqueue1(randomFrame(rng));
        p.feeder.enqueue2(constant);
        while (p.feeder.queued1() > 0 && p.feeder.queued2() > 0) {
            const bool past = p.m1.getFrameCount() >= p.m1.getBlockSize();
            // Counts only the decisions that the limit changed: B has used up its run and the
            // finder would not have chosen A alone.
            if (past && !p.m1.isOverrunning() && p.m2.isOverrunning() &&
                p.feeder.getFinder()->getExpandDirection(p.m1.getFrameCount() - 1,
                                                         p.m2.getFrameCount() - 1)
                    != Matcher::AdvanceThis) {
                ++overrides;
            }
            const int before1 = p.m1.getFrameCount(), before2 = p.m2.getFrameCount();
            checkedFeedBlock(p);
            if (HasFatalFailure()) return;
            // Bit 1 stands for A and bit 2 for B, so 3 means that both advanced.
            const int side = (p.m1.getFrameCount() > before1 ? 1 : 0) + (p.m2.getFrameCount() > before2 ? 2 : 0);
            if (side == 3) {
                // A then B: B's run is one frame long.
                runSide = 2;
                runLength = 1;
            } else if (past) {
                // With a limit of 3, a step that feeds both leaves B's run at 1; two more B frames
                // bring it to 3, and the next step must feed A.
                runLength = (side == runSide) ? runLength + 1 : 1;
                runSide = side;
                ASSERT_LE(runLength, maxRun);
            }
        }
    }
    // Without at least one override, the run check above could pass merely because the finder
    // never pushed against the limit.
    EXPECT_GT(overrides, 0);
}

TEST(DuettoFeatureFeederTest, FinishDrainsWhatIsLeft)
{
    Pair p(smallBand());
    std::mt19937 rng(6);
    for (int n = 0; n < 8; ++n) p.feeder.feed(randomFrame(rng), randomFrame(rng));
    for (int n = 0; n < 5; ++n) p.feeder.feed(std::vector<double>(), randomFrame(rng));
    // Shows that finish() has work to do: feed() stopped when A's queue ran out, with B frames
    // still waiting.
    EXPECT_GT(p.feeder.queued2(), 0u);
    p.feeder.finish();
    EXPECT_EQ(p.feeder.queued1(), 0u);
    EXPECT_EQ(p.feeder.queued2(), 0u);
    EXPECT_EQ(p.m1.getFrameCount(), 8);
    // The 8 frames fed in pairs plus the 5 fed to B alone.
    EXPECT_EQ(p.m2.getFrameCount(), 13);
}
