// What one block costs in heap allocations once a run is under way, counted
// by replacing the global allocation functions in this test program: the
// plug-in class driven directly, block by block, on synthesized music.

#include "DuettoVampPlugin.h"
#include "PluginTestAccess.h"
#include "MatcherTestAccess.h"
#include "Spectrum.h"
#include "Synth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Allocations made while counting is on, on any thread.
std::atomic<bool> counting(false);
std::atomic<long> allocations(0);

void *
allocate(std::size_t size)
{
    if (counting.load(std::memory_order_relaxed)) {
        allocations.fetch_add(1, std::memory_order_relaxed);
    }
    if (void *p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

} // namespace

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

namespace {

const int rate = 44100;
const int step = 882;
const int block = 2048;

// Spectra of one performance: a tune rendered in one timbre, Hann-windowed
// blocks a step apart, as a host's input-domain adapter makes them.
std::vector<std::vector<float>> spectraOf(const std::vector<testaudio::Note> &tune,
                                          double lengthSec, testaudio::Timbre timbre)
{
    const std::vector<float> audio = testaudio::render(tune, rate, lengthSec, timbre);
    testaudio::HannSpectrum fft(block);
    return fft.ofEveryBlock(audio, step);
}

struct BlockCost {
    long allocations;
    /** The cost band took more heap during the block. */
    bool bandGrew;
};

// What each of `blocks` blocks fed after `warmup` blocks allocates, with the
// zone in seconds given (so the band is that many frames over 0.02 s).
std::vector<BlockCost> costPerBlock(float zoneSec, int warmup, int blocks)
{
    const auto tuneA = testaudio::makeTune(3, 60, 0.4);
    const auto tuneB = testaudio::retime(tuneA, [](double t) { return 0.5 + 1.1 * t; });
    const double lengthSec = double(warmup + blocks) * step / rate + 1.0;
    const auto a = spectraOf(tuneA, lengthSec, testaudio::Timbre::Bright);
    const auto b = spectraOf(tuneB, lengthSec, testaudio::Timbre::Mellow);

    DuettoVampPlugin plugin(rate);
    plugin.setParameter("zonewidth", zoneSec);
    EXPECT_TRUE(plugin.initialise(2, step, block));
    plugin.getOutputDescriptors();

    std::vector<BlockCost> costs;
    for (int i = 0; i < warmup + blocks; ++i) {
        const float *channels[2] = { a[size_t(i)].data(), b[size_t(i)].data() };
        const Vamp::RealTime t = Vamp::RealTime::frame2RealTime(long(i) * step, rate);
        const size_t reserved = i > 0 ? PluginTestAccess::bandReservedBytes(plugin) : 0;
        allocations = 0;
        counting = (i >= warmup);
        {
            const Vamp::Plugin::FeatureSet features = plugin.process(channels, t);
            counting = false;
            EXPECT_EQ(features.size(), 2u);
        }
        if (i >= warmup) {
            costs.push_back({ allocations.load(), PluginTestAccess::bandReservedBytes(plugin) != reserved });
        }
    }
    return costs;
}

} // namespace

// A block hands the host its two feature vectors in a feature set of its
// own (two map entries, two feature lists, two value vectors: 6), and the
// extractor and the conditioner each return a new vector per performance
// (4); nothing else is allocated for a block, queues and buffers being
// reused and each conditioned vector moved on to its matcher. The cost band
// alone grows with the run, as it keeps every row for the path: its index
// vectors and its retired rows' chunks double in size, so the blocks in
// which it takes more heap are few, and they may allocate more.
TEST(BlockAllocationTest, ABlockAllocatesOnlyWhatItHandsOverByValue)
{
    const long expected = 6 + 4;
    // Zones of 1 s and 2 s: a band of 50 and 100 frames, past the opening
    // lockstep by the time counting starts.
    for (float zone : { 1.f, 2.f }) {
        SCOPED_TRACE("zone " + std::to_string(zone) + " s");
        const std::vector<BlockCost> costs = costPerBlock(zone, 400, 300);
        long grew = 0;
        for (size_t i = 0; i < costs.size(); ++i) {
            if (costs[i].bandGrew) {
                ++grew;
                EXPECT_GE(costs[i].allocations, expected) << "block " << i;
            } else {
                EXPECT_EQ(costs[i].allocations, expected) << "block " << i;
            }
        }
        // Each of the band's parts at most doubles over these 300 frames
        // after the first 400.
        EXPECT_LE(grew, 8) << "blocks in which the band took more heap";
    }
}
