#include "Path.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

// A path written as its steps from a start point: 'x' advances x alone, 'y'
// advances y alone, 'D' advances both.
struct Points {
    std::vector<int> x;
    std::vector<int> y;
};

Points walk(int x0, int y0, const std::string &steps)
{
    Points p;
    p.x.push_back(x0);
    p.y.push_back(y0);
    for (char s : steps) {
        p.x.push_back(p.x.back() + (s == 'x' || s == 'D'));
        p.y.push_back(p.y.back() + (s == 'y' || s == 'D'));
    }
    return p;
}

std::string diagonals(int n)
{
    return std::string(size_t(n), 'D');
}

// Each case smooths the path of 'steps' from (3, 2), passed in vectors with
// three extra sentinel entries that are not part of the path. Expected: the
// smoothed steps. Entries from the result on, the path's unsmoothed tail and
// the sentinels alike, must keep what they held.
struct SmoothCase {
    const char *name;
    std::string steps;
    std::string smoothed;
};

const SmoothCase smoothCases[] = {
    {"single point", "", ""},
    {"diagonal only", "DDDD", "DDDD"},
    {"x only", "xxxx", "xxxx"},
    {"y only", "yyyy", "yyyy"},
    {"x then y", "xy", "D"},
    {"y then x", "yx", "D"},
    {"y, diagonal, x", "yDx", "DD"},
    {"x, x, diagonal, y, y", "xxDyy", "DDD"},
    {"alternating single steps", "xyxy", "DD"},
    {"merge keeps the rest of the run before", "xxDy", "xDD"},
    {"emptied run joins the diagonals around it", "DxDy", "DDD"},
    {"same step on both sides of a run", "yDy", "yDy"},
    {"same x step on both sides of a run", "xDDx", "xDDx"},
    {"y across 50 diagonals merges", "y" + diagonals(50) + "x", diagonals(51)},
    {"x across 50 diagonals merges", "x" + diagonals(50) + "y", diagonals(51)},
    {"51 diagonals block the merge", "y" + diagonals(51) + "x", "y" + diagonals(51) + "x"},
    {"a blocked step still merges later", "y" + diagonals(51) + "xy", "y" + diagonals(51) + "D"},
    {"no single step before the run", "Dx", "Dx"},
    {"mixed", "xxyDDyxyyx", "DDDDDD"},
};

const int sentinel = -7;

void expectSmoothed(Path &path, const SmoothCase &c)
{
    SCOPED_TRACE(c.name);
    const Points in = walk(3, 2, c.steps);
    const Points out = walk(3, 2, c.smoothed);
    const int length = int(in.x.size());

    std::vector<int> x = in.x, y = in.y;
    x.insert(x.end(), 3, sentinel);
    y.insert(y.end(), 3, sentinel);
    const size_t size = x.size();

    const int result = path.smooth(x, y, length);

    ASSERT_EQ(result, int(out.x.size()));
    EXPECT_EQ(x.size(), size);
    EXPECT_EQ(y.size(), size);
    for (int i = 0; i < result; ++i) {
        EXPECT_EQ(x[size_t(i)], out.x[size_t(i)]) << "point " << i;
        EXPECT_EQ(y[size_t(i)], out.y[size_t(i)]) << "point " << i;
    }
    for (int i = result; i < length; ++i) {
        EXPECT_EQ(x[size_t(i)], in.x[size_t(i)]) << "stale entry " << i;
        EXPECT_EQ(y[size_t(i)], in.y[size_t(i)]) << "stale entry " << i;
    }
    for (size_t i = size_t(length); i < size; ++i) {
        EXPECT_EQ(x[i], sentinel);
        EXPECT_EQ(y[i], sentinel);
    }
}

TEST(PathSmooth, CasesWithAFreshPath)
{
    for (const SmoothCase &c : smoothCases) {
        Path path;
        expectSmoothed(path, c);
    }
}

// One object serves many calls: its working storage, grown by a long path,
// must not leak into a shorter one, nor a short one hold back a longer one.
TEST(PathSmooth, CasesWithOneReusedPath)
{
    Path path;
    for (const SmoothCase &c : smoothCases) {
        expectSmoothed(path, c);
    }
    for (size_t i = sizeof(smoothCases) / sizeof(smoothCases[0]); i-- > 0; ) {
        expectSmoothed(path, smoothCases[i]);
    }
}

TEST(PathSmooth, EmptyPathTouchesNothing)
{
    Path path;
    std::vector<int> x{5, 6}, y{7, 9};
    EXPECT_EQ(path.smooth(x, y, 0), 0);
    EXPECT_EQ(x, (std::vector<int>{5, 6}));
    EXPECT_EQ(y, (std::vector<int>{7, 9}));

    std::vector<int> ex, ey;
    EXPECT_EQ(path.smooth(ex, ey, 0), 0);
    EXPECT_TRUE(ex.empty());
    EXPECT_TRUE(ey.empty());
}

// On any unit-step path: the first and last points stay, every step stays a
// unit step, and each merge turns one x and one y step into one diagonal.
TEST(PathSmooth, KeepsEndsAndDisplacementOnRandomPaths)
{
    std::mt19937 rng(20240611u);
    Path path;
    for (int trial = 0; trial < 300; ++trial) {
        std::string steps;
        const int n = int(rng() % 200);
        for (int k = 0; k < n; ++k) {
            const std::uint32_t r = rng() % 16;
            // Long diagonal stretches now and then, to cross the run limit.
            if (r == 0) {
                steps += diagonals(int(rng() % 80));
            } else {
                steps += r < 6 ? 'x' : r < 11 ? 'y' : 'D';
            }
        }
        const Points in = walk(0, 0, steps);
        std::vector<int> x = in.x, y = in.y;
        const int length = int(x.size());
        const int result = path.smooth(x, y, length);
        SCOPED_TRACE(steps);

        ASSERT_GE(result, 1);
        ASSERT_LE(result, length);
        EXPECT_EQ(x[0], 0);
        EXPECT_EQ(y[0], 0);
        EXPECT_EQ(x[size_t(result - 1)], in.x.back());
        EXPECT_EQ(y[size_t(result - 1)], in.y.back());
        for (int i = 1; i < result; ++i) {
            const int dx = x[size_t(i)] - x[size_t(i - 1)];
            const int dy = y[size_t(i)] - y[size_t(i - 1)];
            ASSERT_TRUE((dx == 0 || dx == 1) && (dy == 0 || dy == 1) && dx + dy > 0)
                << "step " << i;
        }
        // Adjacent opposite single steps always merge, so none are left.
        for (int i = 2; i < result; ++i) {
            const int c1 = (x[size_t(i - 1)] - x[size_t(i - 2)]) + 2 * (y[size_t(i - 1)] - y[size_t(i - 2)]);
            const int c2 = (x[size_t(i)] - x[size_t(i - 1)]) + 2 * (y[size_t(i)] - y[size_t(i - 1)]);
            EXPECT_NE(c1 + c2, 3) << "opposite single steps left at " << i;
        }
    }
}

} // namespace
