// Failures inside the plug-in must not reach the host. This program replaces
// the global allocation functions so that one chosen allocation throws
// std::bad_alloc; trying every allocation of a call in turn makes each step
// of process, getRemainingFeatures, initialise and reset fail once. After a
// failure the call must return normally with an empty feature set, report
// the failure on the error stream, and leave the object without pipeline or
// lock; later calls of the run must be harmless, and reset must give a run
// identical to one that never failed. The error stream's buffer is the
// host's: what it allocates is neither counted nor failed with the
// plug-in's allocations (a stream whose buffer fails sets its own state and
// drops the text, which is the host's affair).

#include "CerrCapture.h"
#include "DuettoVampPlugin.h"
#include "PluginTestAccess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <new>
#include <string>
#include <vector>

namespace {

// Allocations still to go before the one that fails; negative: none fails.
// Atomic because the lock check below allocates on a second thread.
std::atomic<long> allocationsBeforeFailure(-1);
std::atomic<bool> failureInjected(false);
std::atomic<long> allocationsCounted(0);

// Set while the host's error stream buffer takes text; the host's buffer
// fails to grow while hostAllocationsFail is set.
thread_local bool inHostStream = false;
std::atomic<bool> hostAllocationsFail(false);

void *allocate(std::size_t size)
{
    if (inHostStream) {
        if (hostAllocationsFail) throw std::bad_alloc();
        if (void *p = std::malloc(size ? size : 1)) return p;
        throw std::bad_alloc();
    }
    ++allocationsCounted;
    if (allocationsBeforeFailure >= 0 && allocationsBeforeFailure-- == 0) {
        failureInjected = true;
        throw std::bad_alloc();
    }
    void *p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

} // namespace

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

namespace {

using Vamp::Plugin;
using Vamp::RealTime;

// The error stream as a host that collects it has it, while this lives: the
// text goes to a CerrCapture through a relay that marks what the capture's
// buffer allocates as the host's.
class HostErrors : public std::streambuf
{
public:
    HostErrors() : m_target(std::cerr.rdbuf()) { std::cerr.rdbuf(this); }
    ~HostErrors() override { std::cerr.rdbuf(m_target); }
    HostErrors(const HostErrors &) = delete;
    HostErrors &operator=(const HostErrors &) = delete;

    std::string text() const { return m_capture.text(); }

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        HostSide host;
        return m_target->sputc(traits_type::to_char_type(c));
    }
    std::streamsize xsputn(const char *s, std::streamsize n) override {
        HostSide host;
        return m_target->sputn(s, n);
    }
    int sync() override { return m_target->pubsync(); }

private:
    struct HostSide {
        HostSide() { inHostStream = true; }
        ~HostSide() { inHostStream = false; }
    };
    CerrCapture m_capture;
    std::streambuf *m_target;
};

const float rate = 22050;
const size_t step = 441;
const int blocks = 80;
const int bins = 1025;

// Block n of channel c: a deterministic spectrum whose content moves with n.
// Made once for the whole program.
const std::vector<float> &spectrum(int c, int n)
{
    static const std::vector<std::vector<float>> all = [] {
        std::vector<std::vector<float>> s(2 * blocks, std::vector<float>(2 * bins));
        for (int i = 0; i < 2 * blocks; ++i) {
            const int ch = i % 2, block = i / 2;
            for (int k = 0; k < 2 * bins; ++k) {
                s[i][k] = float(std::sin(0.011 * k * (block % 13 + 1) + 0.7 * ch) *
                                (1.0 + (k + block) % 5));
            }
        }
        return s;
    }();
    return all[2 * (n % blocks) + c];
}

// Allocations that the last call() made inside the plug-in.
long allocationsOfLastCall = 0;

// The calls of one run: process for blocks 0 ... blocks - 1, then
// getRemainingFeatures. With failAt >= 0, the plug-in's allocation of that
// number (from 0) within the call fails.
Plugin::FeatureSet call(DuettoVampPlugin &p, int index, long failAt = -1)
{
    const float *buffers[2] = { spectrum(0, index).data(), spectrum(1, index).data() };
    const RealTime t = RealTime::fromSeconds(index * 0.02);
    Plugin::FeatureSet result;
    failureInjected = false;
    const long before = allocationsCounted;
    allocationsBeforeFailure = failAt;
    if (index == blocks) {
        result = p.getRemainingFeatures();
    } else {
        result = p.process(buffers, t);
    }
    allocationsBeforeFailure = -1;
    allocationsOfLastCall = allocationsCounted - before;
    return result;
}

// A serialised run with a 1 s search zone (50 frames), so that the finder
// steers the matchers well before the end.
void configure(DuettoVampPlugin &p)
{
    p.setParameter("serialise", 1);
    p.setParameter("zonewidth", 1);
}

std::vector<Plugin::FeatureSet> fullRun(DuettoVampPlugin &p)
{
    std::vector<Plugin::FeatureSet> results;
    for (int i = 0; i <= blocks; ++i) results.push_back(call(p, i));
    return results;
}

std::vector<Plugin::FeatureSet> referenceRun()
{
    HostErrors quiet;
    DuettoVampPlugin p(rate);
    configure(p);
    EXPECT_TRUE(p.initialise(2, step, 2048));
    return fullRun(p);
}

void expectSame(const Plugin::FeatureSet &x, const Plugin::FeatureSet &y)
{
    ASSERT_EQ(x.size(), y.size());
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        ASSERT_EQ(i->first, j->first);
        ASSERT_EQ(i->second.size(), j->second.size()) << "output " << i->first;
        for (size_t k = 0; k < i->second.size(); ++k) {
            EXPECT_EQ(i->second[k].hasTimestamp, j->second[k].hasTimestamp);
            EXPECT_EQ(i->second[k].timestamp, j->second[k].timestamp);
            EXPECT_EQ(i->second[k].values, j->second[k].values);
        }
    }
}

// Allocations made by call index of a clean run.
long allocationsOfCall(int index)
{
    HostErrors quiet;
    DuettoVampPlugin p(rate);
    configure(p);
    EXPECT_TRUE(p.initialise(2, step, 2048));
    for (int i = 0; i <= index; ++i) call(p, i);
    return allocationsOfLastCall;
}

// The trials for a call: every allocation while there are few, else an even
// spread including the first and the last.
std::vector<long> trialsFor(long allocations)
{
    const long maxTrials = 120;
    std::vector<long> trials;
    for (long t = 0; t < std::min(allocations, maxTrials); ++t) {
        trials.push_back(allocations <= maxTrials ? t : t * (allocations - 1) / (maxTrials - 1));
    }
    return trials;
}

// Another thread runs a whole serialised run: it can only finish if no
// object still holds the serialisation lock. Waits at most 20 s, which only
// a lock left held would exceed.
bool lockIsFree()
{
    auto other = std::async(std::launch::async, [] {
        CerrCapture quiet;
        DuettoVampPlugin q(rate);
        configure(q);
        q.initialise(2, step, 2048);
        call(q, 0);
        call(q, blocks);
    });
    return other.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

} // namespace

// The first block takes the lock, a middle block is well into the run, the
// last call traces the path and builds the end-of-run features.
TEST(DuettoVampPluginFailure, AnyAllocationFailingInARunEndsItCleanly)
{
    const std::vector<Plugin::FeatureSet> reference = referenceRun();
    for (int failingCall : { 0, 1, 60, blocks }) {
        const std::vector<long> trials = trialsFor(allocationsOfCall(failingCall));
        ASSERT_FALSE(trials.empty());
        for (long allocation : trials) {
            SCOPED_TRACE("call " + std::to_string(failingCall) + ", allocation " +
                         std::to_string(allocation));
            DuettoVampPlugin p(rate);
            configure(p);
            ASSERT_TRUE(p.initialise(2, step, 2048));

            std::string errors;
            {
                HostErrors err;
                for (int i = 0; i < failingCall; ++i) call(p, i);
                Plugin::FeatureSet result;
                ASSERT_NO_THROW(result = call(p, failingCall, allocation));
                ASSERT_TRUE(failureInjected);
                EXPECT_TRUE(result.empty());
                EXPECT_FALSE(PluginTestAccess::hasPipeline(p));
                ASSERT_FALSE(PluginTestAccess::holdsLock(p));

                // The rest of the run is ignored, without further errors.
                const size_t reported = err.text().size();
                for (int i = failingCall + 1; i <= blocks; ++i) {
                    EXPECT_TRUE(call(p, i).empty());
                }
                EXPECT_EQ(err.text().size(), reported);
                errors = err.text();
            }
            const std::string operation = failingCall == blocks ?
                "getRemainingFeatures" : "process";
            EXPECT_NE(errors.find("ERROR: DuettoVampPlugin::" + operation + ": std::bad_alloc"),
                      std::string::npos) << errors;
            EXPECT_TRUE(lockIsFree());

            HostErrors quiet;
            p.reset();
            const std::vector<Plugin::FeatureSet> again = fullRun(p);
            ASSERT_EQ(again.size(), reference.size());
            for (size_t i = 0; i < again.size(); ++i) {
                SCOPED_TRACE("call " + std::to_string(i) + " after reset");
                expectSame(again[i], reference[i]);
            }
        }
    }
}

// Creating the pipeline fails: initialise refuses, reset leaves no run; the
// next successful initialise or reset starts a normal run.
TEST(DuettoVampPluginFailure, PipelineCreationFailingLeavesNoRun)
{
    const std::vector<Plugin::FeatureSet> reference = referenceRun();
    for (bool atReset : { false, true }) {
        SCOPED_TRACE(atReset ? "reset" : "initialise");
        DuettoVampPlugin p(rate);
        configure(p);
        HostErrors err;
        if (atReset) {
            ASSERT_TRUE(p.initialise(2, step, 2048));
        }
        failureInjected = false;
        allocationsBeforeFailure = 0;
        if (atReset) {
            EXPECT_NO_THROW(p.reset());
        } else {
            EXPECT_FALSE(p.initialise(2, step, 2048));
        }
        allocationsBeforeFailure = -1;
        ASSERT_TRUE(failureInjected);
        EXPECT_FALSE(PluginTestAccess::hasPipeline(p));
        EXPECT_NE(err.text().find(std::string("ERROR: DuettoVampPlugin::") +
                                  (atReset ? "reset" : "initialise") + ": std::bad_alloc"),
                  std::string::npos) << err.text();
        EXPECT_TRUE(call(p, 0).empty());
        EXPECT_FALSE(PluginTestAccess::holdsLock(p));

        if (atReset) {
            p.reset();
        } else {
            ASSERT_TRUE(p.initialise(2, step, 2048));
        }
        const std::vector<Plugin::FeatureSet> again = fullRun(p);
        for (size_t i = 0; i < again.size(); ++i) {
            SCOPED_TRACE("call " + std::to_string(i));
            expectSame(again[i], reference[i]);
        }
    }
}

// The host's error stream cannot take a line (its buffer fails to grow) for
// a whole run: the lines are lost, the run is not. Every call returns what a
// run with a working stream returns.
TEST(DuettoVampPluginFailure, HostErrorStreamFailingLeavesTheRunWhole)
{
    const std::vector<Plugin::FeatureSet> reference = referenceRun();
    DuettoVampPlugin p(rate);
    configure(p);
    ASSERT_TRUE(p.initialise(2, step, 2048));
    std::vector<Plugin::FeatureSet> results;
    std::string errors;
    {
        HostErrors err;
        hostAllocationsFail = true;
        EXPECT_NO_THROW(results = fullRun(p));
        hostAllocationsFail = false;
        errors = err.text();
        EXPECT_TRUE(std::cerr.bad()) << "the stream took every line: " << errors;
        std::cerr.clear();
    }
    EXPECT_EQ(errors.find("ERROR"), std::string::npos) << errors;
    ASSERT_EQ(results.size(), reference.size());
    for (size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE("call " + std::to_string(i));
        expectSame(results[i], reference[i]);
    }
}
