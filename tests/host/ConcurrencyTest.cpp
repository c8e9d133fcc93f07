// Plug-in objects of the built module driven at the same time: many objects
// on many threads, with "serialise" off and on, must give exactly what the
// same runs give one after another; and two runs interleaved block by block
// on one thread (serialised or not) must finish, without deadlock, with the
// results of separate runs. The ThreadSanitizer build runs this suite.
// Objects are made and deleted under the loader lock of testhost::loadDuetto;
// everything between, the runs themselves, is concurrent.

#include "CerrCapture.h"
#include "HostChecks.h"
#include "HostRun.h"
#include "Synth.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using testhost::BlockFeeder;
using testhost::Plugin;
using testhost::RunOptions;
using testhost::RunResult;

namespace {

const float rate = 22050;

using testhost::PluginPtr;

PluginPtr load()
{
    return testhost::loadDuetto(rate);
}

// One run: a pair of short renditions (B retimed by its own factor and in
// another timbre) and settings of its own.
struct Job {
    std::vector<float> a, b;
    RunOptions options;
};

std::vector<Job> makeJobs(bool serialise)
{
    using namespace testaudio;
    const std::map<std::string, float> settings[] = {
        {},
        { { "usechroma", 1 } },
        { { "framenorm", 0 }, { "distnorm", 1 } },
        { { "zonewidth", 2 }, { "gradientlimit", 2 } },
        { { "smooth", 0 }, { "diagonalweight", 1.2f } },
        { { "framenorm", 2 }, { "usespecdiff", 0 } },
    };
    std::vector<Job> jobs;
    unsigned seed = 1;
    for (const auto &s : settings) {
        const auto tune = makeTune(seed, 6, 0.3, 0.1);
        const double factor = 0.9 + 0.05 * seed;
        Job job;
        job.a = render(tune, rate, 2.2, Timbre::Bright);
        job.b = render(retime(tune, [factor](double t) { return factor * t; }), rate, 2.5,
                       seed % 2 ? Timbre::Mellow : Timbre::Bright);
        job.options.params = s;
        job.options.params["serialise"] = serialise ? 1 : 0;
        jobs.push_back(job);
        ++seed;
    }
    return jobs;
}

RunResult runJob(const Job &job)
{
    PluginPtr plugin = load();
    return BlockFeeder(*plugin, job.a, job.b, rate, job.options).run();
}

class Serialise : public ::testing::TestWithParam<bool> { };

} // namespace

TEST_P(Serialise, ManyObjectsOnManyThreadsMatchRunsOneAfterAnother)
{
    // The error stream is left as it is: a captured stream's buffer would
    // be shared by the threads without a lock.
    const std::vector<Job> jobs = makeJobs(GetParam());
    std::vector<RunResult> sequential;
    for (const Job &job : jobs) sequential.push_back(runJob(job));

    // Every job twice, all at once.
    const size_t threads = 2 * jobs.size();
    std::vector<RunResult> concurrent(threads);
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] { concurrent[t] = runJob(jobs[t % jobs.size()]); });
    }
    for (std::thread &t : pool) t.join();

    for (size_t t = 0; t < threads; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        testhost::expectWellFormed(concurrent[t]);
        testhost::expectSameRun(sequential[t % jobs.size()], concurrent[t]);
    }
}

// Two objects fed alternately on this thread. With "serialise" on both runs
// hold the process-wide lock at once: the second must not wait for the
// first, which only this same thread could end.
TEST_P(Serialise, TwoRunsInterleavedOnOneThreadMatchSeparateRuns)
{
    CerrCapture quiet;
    const std::vector<Job> jobs = makeJobs(GetParam());
    const Job &j1 = jobs[0], &j2 = jobs[1];
    const RunResult separate1 = runJob(j1);
    const RunResult separate2 = runJob(j2);

    PluginPtr p1 = load(), p2 = load();
    BlockFeeder f1(*p1, j1.a, j1.b, rate, j1.options);
    BlockFeeder f2(*p2, j2.a, j2.b, rate, j2.options);
    bool more1 = true, more2 = true;
    while (more1 || more2) {
        if (more1) more1 = f1.step();
        if (more2) more2 = f2.step();
    }
    // The first to start ends last.
    const RunResult r2 = f2.finish();
    const RunResult r1 = f1.finish();
    testhost::expectSameRun(separate1, r1);
    testhost::expectSameRun(separate2, r2);
}

INSTANTIATE_TEST_SUITE_P(ConcurrencyTest, Serialise, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "SerialiseOn" : "SerialiseOff";
                         });
