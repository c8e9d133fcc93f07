// What the forward step allocates, and what the band keeps. This program
// replaces the global operator new with a counting one, so it is a suite of
// its own.

#include "Matcher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

namespace {

// Allocations made while counting is on (this program is single-threaded).
bool counting = false;
long allocations = 0;

} // namespace

void *operator new(std::size_t size)
{
    if (counting) {
        ++allocations;
    }
    if (void *p = std::malloc(size ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}

// The replacement operator new takes its memory from malloc, so these give
// it back with free (which the compiler, seeing only the pairing of new with
// free, would warn about).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void operator delete(void *p) noexcept
{
    std::free(p);
}

void operator delete(void *p, std::size_t) noexcept
{
    std::free(p);
}

#pragma GCC diagnostic pop

namespace {

using Impl = DistanceMetric::Implementation;

class MatcherAllocation : public ::testing::TestWithParam<Impl> { };

// B = 40 over 900 frames a side, fed as the feeder feeds: the opening, then
// runs of one side. Frames are made before each call and handed over by
// move, so what is counted is the step's own allocations. Apart from the
// rare growth of the row arrays and a new chunk for retired rows now and
// then, a step allocates nothing: ring slots, the scratch row and the
// blocks of the newest rows are reused.
TEST_P(MatcherAllocation, StepsReuseTheirStorage)
{
    DistanceMetric::overrideDefaultImplementation(GetParam());
    Matcher::Parameters params(0.05);
    params.blockTime = 2.0;
    Matcher first(params, nullptr);
    Matcher second(params, &first);
    first.setOtherMatcher(&second);
    DistanceMetric::clearDefaultImplementationOverride();

    std::mt19937 rng(3);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> run(1, 3);
    const int frames = 900;
    const auto frame = [&] {
        std::vector<double> f(84);
        for (double &v : f) v = unit(rng);
        return f;
    };

    int steps = 0, allocatingSteps = 0;
    long total = 0;
    const auto consume = [&](Matcher &m) {
        std::vector<double> f = frame();
        allocations = 0;
        counting = true;
        m.consumeFeatureVector(std::move(f));
        counting = false;
        // The warm-up (first allocations of the ring, the scratch row, the
        // rows) is not the steady state.
        if (first.getFrameCount() > 2 * first.getBlockSize()) {
            ++steps;
            total += allocations;
            allocatingSteps += allocations > 0;
        }
    };

    while (first.getFrameCount() < first.getBlockSize()) {
        consume(first);
        consume(second);
    }
    bool sideA = true;
    while (first.getFrameCount() < frames && second.getFrameCount() < frames) {
        for (int k = run(rng); k > 0; --k) {
            consume(sideA ? first : second);
        }
        sideA = !sideA;
    }

    ASSERT_GT(steps, 1000);
    // Each retired row of about 40 cells takes 520 bytes of a chunk of 64 KiB
    // or more; the row arrays double twice over 900 rows.
    EXPECT_LE(allocatingSteps, 12) << total << " allocations in " << steps << " steps";
}

// The held cells of the first matcher's rows.
long long heldCells(Matcher &m)
{
    long long held = 0;
    for (int i = 0; i < m.getFrameCount(); ++i) {
        const std::pair<int, int> range = m.getColRange(i);
        held += range.second - range.first;
    }
    return held;
}

// The B newest rows at full width.
long long newestRowBytes(const Matcher &m)
{
    return (long long)m.getBlockSize() * m.band().rowWidth() * (long long)CostBand::cellBytes;
}

// B = 100 over 1500 frames a side. Retired rows keep exactly their held
// cells, 13 bytes each, and rows not yet consumed hold nothing, so the band
// costs its held cells plus the B newest rows at full width, and a little
// bookkeeping per row.
TEST(MatcherBandMemory, IsTheHeldCellsPlusTheNewestRows)
{
    Matcher::Parameters params(0.05);
    params.blockTime = 5.0;
    Matcher first(params, nullptr);
    Matcher second(params, &first);
    first.setOtherMatcher(&second);
    ASSERT_EQ(first.getBlockSize(), 100);

    std::mt19937 rng(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const auto frame = [&] {
        std::vector<double> f(13);
        for (double &v : f) v = unit(rng);
        return f;
    };
    for (int k = 0; k < 1500; ++k) {
        first.consumeFeatureVector(frame());
        second.consumeFeatureVector(frame());
        if (k % 3 == 0) {
            second.consumeFeatureVector(frame());
        }
    }
    const double held = double(heldCells(first));
    const double bound = held * 13.0 + double(newestRowBytes(first));
    EXPECT_GE(double(first.band().storageBytes()), held * 13.0);
    EXPECT_LE(double(first.band().storageBytes()), 1.1 * bound)
        << first.band().storageBytes() << " bytes for " << held << " held cells";
}

std::string implName(const ::testing::TestParamInfo<Impl> &info)
{
    static const char *names[] = {"Reference", "Portable", "Avx2", "Avx512"};
    return names[int(info.param)];
}

INSTANTIATE_TEST_SUITE_P(, MatcherAllocation,
    ::testing::Values(DistanceMetric::ReferenceImplementation,
                      DistanceMetric::PortableImplementation,
                      DistanceMetric::Avx2Implementation,
                      DistanceMetric::Avx512Implementation), implName);

} // namespace
