// What Vamp plug-in testers check, through the host SDK on the built module:
// repeated runs agree, a start time shifts timestamps and nothing else,
// parameter defaults and values are kept, every common sample rate
// initialises or refuses cleanly; and calls in an order the SDK lets through
// but the Vamp contract does not intend (process or getRemainingFeatures
// before initialise, getRemainingFeatures twice, reset before initialise,
// destruction in every state) do no harm and leave no lock held.

#include "CerrCapture.h"
#include "HostChecks.h"
#include "HostRun.h"
#include "Synth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

using testhost::BlockFeeder;
using testhost::Plugin;
using testhost::RealTime;
using testhost::RunOptions;
using testhost::RunResult;

namespace {

const float rate = 22050;

// Two renditions of a short tune, B a fifth slower and in another timbre.
struct Pair {
    std::vector<float> a, b;
};

const Pair &shortPair()
{
    static const Pair pair = [] {
        using namespace testaudio;
        const auto tune = makeTune(3, 8, 0.3, 0.2);
        Pair p;
        p.a = render(tune, rate, 3.0, Timbre::Bright);
        p.b = render(retime(tune, [](double t) { return 1.2 * t; }), rate, 3.5, Timbre::Mellow);
        return p;
    }();
    return pair;
}

RunResult runOnce(Plugin &plugin, const RunOptions &options = RunOptions())
{
    CerrCapture quiet;
    return BlockFeeder(plugin, shortPair().a, shortPair().b, rate, options).run();
}

RunResult runFresh(const RunOptions &options = RunOptions())
{
    auto plugin = testhost::loadDuetto(rate);
    return runOnce(*plugin, options);
}

// Settings other than the defaults, one value per parameter.
const std::map<std::string, float> otherSettings = {
    { "serialise", 1 }, { "framenorm", 2 }, { "distnorm", 1 }, { "usespecdiff", 0 },
    { "usechroma", 1 }, { "gradientlimit", 5 }, { "zonewidth", 4 },
    { "diagonalweight", 1.5f }, { "smooth", 0 },
};

} // namespace

// Consecutive runs on separate objects, and on one object with reset, in
// both the default and other settings.
TEST(HostContractTest, RepeatedRunsGiveIdenticalResults)
{
    for (bool defaults : { true, false }) {
        SCOPED_TRACE(defaults ? "default settings" : "other settings");
        RunOptions options;
        if (!defaults) options.params = otherSettings;
        const RunResult first = runFresh(options);
        testhost::expectWellFormed(first);
        ASSERT_FALSE(first.output("path").empty());
        testhost::expectSameRun(first, runFresh(options));

        auto plugin = testhost::loadDuetto(rate);
        testhost::expectSameRun(first, runOnce(*plugin, options));
        for (int again = 0; again < 2; ++again) {
            plugin->reset();
            CerrCapture quiet;
            testhost::expectSameRun(first, BlockFeeder(*plugin, shortPair().a, shortPair().b,
                                                       rate, options, true).run());
        }
    }
}

// A run whose first block is stamped 10 s: every timestamp moves by exactly
// 10 s and every value stays as it was.
TEST(HostContractTest, StartTimeShiftsEveryTimestampAndNoValue)
{
    RunOptions shifted;
    shifted.startTime = RealTime(10, 0);
    const RunResult r0 = runFresh();
    const RunResult r10 = runFresh(shifted);
    ASSERT_EQ(r0.blocks, r10.blocks);
    testhost::expectSameFeatures(r0.perBlock, r10.perBlock);   // untimed
    ASSERT_EQ(r0.remaining.size(), r10.remaining.size());
    ASSERT_FALSE(r0.remaining.empty());
    for (auto i = r0.remaining.begin(), j = r10.remaining.begin(); i != r0.remaining.end(); ++i, ++j) {
        SCOPED_TRACE(r0.outputs[size_t(i->first)].identifier);
        ASSERT_EQ(i->first, j->first);
        ASSERT_EQ(i->second.size(), j->second.size());
        for (size_t k = 0; k < i->second.size(); ++k) {
            ASSERT_EQ(j->second[k].timestamp - i->second[k].timestamp, RealTime(10, 0)) << k;
            ASSERT_EQ(j->second[k].values, i->second[k].values) << k;
        }
    }
}

TEST(HostContractTest, DescriptorDefaultsAreWhatAFreshObjectReports)
{
    auto plugin = testhost::loadDuetto(rate);
    const Plugin::ParameterList params = plugin->getParameterDescriptors();
    ASSERT_EQ(params.size(), 9u);
    for (const auto &d : params) {
        EXPECT_EQ(plugin->getParameter(d.identifier), d.defaultValue) << d.identifier;
        EXPECT_GE(d.defaultValue, d.minValue) << d.identifier;
        EXPECT_LE(d.defaultValue, d.maxValue) << d.identifier;
    }
}

// Values set before initialise are still there after initialise, after a
// reset and after a run and another reset, and they are used: the run after
// reset equals a fresh run with the same settings.
TEST(HostContractTest, ParameterValuesSurviveReset)
{
    auto plugin = testhost::loadDuetto(rate);
    RunOptions options;
    options.params = otherSettings;
    auto expectKept = [&](const char *when) {
        for (const auto &p : otherSettings) {
            EXPECT_EQ(plugin->getParameter(p.first), p.second) << p.first << " " << when;
        }
    };
    const RunResult r = runOnce(*plugin, options);
    expectKept("after a run");
    plugin->reset();
    expectKept("after reset");
    plugin->reset();
    expectKept("after a second reset");
    testhost::expectSameRun(r, runFresh(options));
}

// Each rate with the preferred step and with a step of 512: an object
// initialises, or refuses (below 5000 Hz, or a step above half the block)
// with nothing worse than its message; a run that initialised gives well
// formed outputs and a path.
TEST(HostContractTest, CommonSampleRatesInitialiseOrRefuseCleanly)
{
    const float rates[] = { 4000, 8000, 11025, 22050, 44100, 48000, 96000, 192000 };
    for (float r : rates) {
        for (bool preferred : { true, false }) {
            SCOPED_TRACE(std::to_string(r) + (preferred ? " Hz, preferred step" : " Hz, step 512"));
            testhost::PluginPtr plugin;
            {
                CerrCapture quiet;
                plugin = testhost::loadDuetto(r);
            }
            const size_t step = preferred ? plugin->getPreferredStepSize() : 512;
            const bool usable = r >= 5000 && step <= 1024;
            const std::vector<float> a = testaudio::render(
                testaudio::makeTune(9, 4, 0.25, 0.1), r, 1.2, testaudio::Timbre::Bright);
            RunOptions options;
            options.stepSize = step;
            RunResult result;
            {
                CerrCapture quiet;
                result = BlockFeeder(*plugin, a, a, r, options).run();
            }
            ASSERT_EQ(result.initialised, usable);
            if (!usable) continue;
            testhost::expectWellFormed(result);
            EXPECT_FALSE(result.output("path").empty());
        }
    }
}

namespace {

// Calls of a host driving the bare plug-in (no input-domain adapter) through
// the SDK's C interface, with spectra fed directly.
enum class Call { Initialise, Process, Remaining, Reset };

const int bins = 1025;
const size_t step = 441;

std::vector<float> spectrumFor(size_t block)
{
    std::vector<float> s(2 * bins, 0.f);
    const int peak = 20 + int(block % 9) * 11;
    s[2 * peak] = 30.f;
    s[2 * peak + 2] = 10.f;
    return s;
}

Plugin::FeatureSet perform(Plugin &p, Call c, size_t &block, bool &initialised)
{
    switch (c) {
    case Call::Initialise:
        initialised = p.initialise(2, step, 2048);
        p.getOutputDescriptors();
        return {};
    case Call::Process: {
        const std::vector<float> s = spectrumFor(block);
        const float *buffers[2] = { s.data(), s.data() };
        return p.process(buffers, RealTime::frame2RealTime(long(block++ * step), unsigned(rate)));
    }
    case Call::Remaining:
        return p.getRemainingFeatures();
    case Call::Reset:
        block = 0;
        p.reset();
        return {};
    }
    return {};
}

// A whole run of 60 blocks, from a plug-in in the ready state.
RunResult readyRun(Plugin &p)
{
    RunResult r;
    r.initialised = true;
    r.outputs = p.getOutputDescriptors();
    size_t block = 0;
    bool initialised = true;
    for (int n = 0; n < 60; ++n) {
        BlockFeeder::append(r.perBlock, perform(p, Call::Process, block, initialised));
        ++r.blocks;
    }
    r.remaining = perform(p, Call::Remaining, block, initialised);
    return r;
}

testhost::PluginPtr serialisedBarePlugin()
{
    auto p = testhost::loadDuetto(rate, false);
    p->setParameter("serialise", 1);
    return p;
}

// Another thread runs a whole serialised run; it can only finish if no other
// object holds the serialisation lock. A minute is far more than it needs.
bool lockIsFree()
{
    auto other = std::async(std::launch::async, [] {
        auto p = serialisedBarePlugin();
        bool initialised = false;
        size_t block = 0;
        perform(*p, Call::Initialise, block, initialised);
        perform(*p, Call::Process, block, initialised);
        perform(*p, Call::Remaining, block, initialised);
    });
    return other.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
}

struct Misuse {
    const char *name;
    std::vector<Call> calls;
};

const Misuse misuses[] = {
    { "process and getRemainingFeatures before initialise",
      { Call::Process, Call::Process, Call::Remaining, Call::Initialise } },
    { "reset before initialise", { Call::Reset, Call::Process, Call::Initialise } },
    { "getRemainingFeatures twice", { Call::Initialise, Call::Process, Call::Process,
                                      Call::Remaining, Call::Remaining } },
    { "process after the run ended", { Call::Initialise, Call::Process, Call::Remaining,
                                       Call::Process, Call::Process } },
    { "initialise again during a run", { Call::Initialise, Call::Process, Call::Initialise,
                                         Call::Process } },
    { "getRemainingFeatures with no block", { Call::Initialise, Call::Remaining,
                                              Call::Remaining } },
};

} // namespace

// After each sequence: nothing thrown, every feature set well formed, the
// lock free once the sequence has ended its run, and a run after reset
// identical to a fresh object's.
TEST(HostContractTest, CallsOutOfOrderDoNoHarm)
{
    RunResult reference;
    {
        CerrCapture quiet;
        auto fresh = serialisedBarePlugin();
        ASSERT_TRUE(fresh->initialise(2, step, 2048));
        reference = readyRun(*fresh);
    }
    ASSERT_FALSE(reference.output("path").empty());

    for (const Misuse &m : misuses) {
        SCOPED_TRACE(m.name);
        auto p = serialisedBarePlugin();
        const Plugin::OutputList outputs = p->getOutputDescriptors();
        size_t block = 0;
        bool initialised = false;
        {
            CerrCapture quiet;
            for (Call c : m.calls) {
                Plugin::FeatureSet fs;
                ASSERT_NO_THROW(fs = perform(*p, c, block, initialised));
                testhost::expectWellFormed(outputs, fs);
            }
            perform(*p, Call::Remaining, block, initialised);
        }
        ASSERT_TRUE(initialised);
        EXPECT_TRUE(lockIsFree());
        CerrCapture quiet;
        perform(*p, Call::Reset, block, initialised);
        testhost::expectSameRun(reference, readyRun(*p));
    }
}

// Destroying the object in each state, serialised, releases everything: the
// lock is free afterwards (leaks show in the sanitised and valgrind runs).
TEST(HostContractTest, DestructionInEveryStateReleasesTheLock)
{
    const std::vector<std::vector<Call>> states = {
        {},                                                   // constructed
        { Call::Initialise },                                 // ready
        { Call::Initialise, Call::Process, Call::Process },   // running, lock held
        { Call::Initialise, Call::Process, Call::Remaining }, // finished
        { Call::Initialise, Call::Process, Call::Reset },     // ready again
    };
    for (size_t i = 0; i < states.size(); ++i) {
        SCOPED_TRACE("state " + std::to_string(i));
        {
            CerrCapture quiet;
            auto p = serialisedBarePlugin();
            size_t block = 0;
            bool initialised = false;
            for (Call c : states[i]) perform(*p, c, block, initialised);
        }
        EXPECT_TRUE(lockIsFree());
    }

    // A refused object (a rate below 5000 Hz) is destroyed as cleanly.
    CerrCapture quiet;
    auto low = testhost::loadDuetto(4000, false);
    EXPECT_FALSE(low->initialise(2, 80, 2048));
    low.reset();
    EXPECT_TRUE(lockIsFree());
}
