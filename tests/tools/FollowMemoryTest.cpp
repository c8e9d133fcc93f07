// duetto-follow's memory as a user meets it. Without --final it keeps only
// what its estimate reads, so the lines it writes are the ones it writes
// keeping the whole band (--final), and its peak resident memory does not
// grow with the length of the live input; with --final it does.
//
// The performances are built from sections of 10 s, each a tune of its own,
// rendered one section at a time and written as they are made, so that
// minutes of audio are never held at once.

#include "Synth.h"
#include "ToolRun.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tooltest;

// Cheap to render and analyse; the follower's hop is 20 ms at any rate.
const int rateHz = 11025;
const double sectionSec = 10.0;

// Section k as played at tempo factor stretch (its durations multiplied).
std::vector<float> section(int k, double stretch)
{
    const std::vector<testaudio::Note> notes = testaudio::retime(
        testaudio::makeTune(100 + unsigned(k), 24, 0.4, 0.2), [&](double t) { return t * stretch; });
    return testaudio::render(notes, rateHz, sectionSec * stretch, testaudio::Timbre::Bright);
}

// A performance: sections in order, each at its stretch; a stretch of 0
// stands for sectionSec of silence (the performer stops).
using Plan = std::vector<std::pair<int, double>>;

std::vector<float> part(const std::pair<int, double> &p)
{
    return p.second > 0 ? section(p.first, p.second) : std::vector<float>(size_t(sectionSec * rateHz), 0.0f);
}

// The reference: sections 0 ... count - 1 as written, a float WAV.
void writeReference(const std::string &path, int count)
{
    SF_INFO info = {};
    info.samplerate = rateHz;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) throw std::runtime_error("cannot write " + path);
    for (int k = 0; k < count; ++k) {
        const std::vector<float> samples = section(k, 1.0);
        sf_writef_float(file, samples.data(), sf_count_t(samples.size()));
    }
    sf_close(file);
}

// A performance as raw 16-bit PCM, what duetto-follow reads on standard
// input with --raw-rate.
void writeRaw(const std::string &path, const Plan &plan)
{
    std::ofstream out(path, std::ios::binary);
    for (const auto &p : plan) {
        const std::vector<float> samples = part(p);
        std::string bytes;
        for (float v : samples) {
            const int16_t x = int16_t(std::lrint(std::max(-1.0f, std::min(v, 32767.0f / 32768.0f)) * 32767.0f));
            bytes += char(uint16_t(x) & 0xff);
            bytes += char(uint16_t(x) >> 8);
        }
        out.write(bytes.data(), std::streamsize(bytes.size()));
    }
    if (!out) throw std::runtime_error("cannot write " + path);
}

struct Followed {
    ToolResult result;
    long peakKiB = 0;   // VmHWM: the peak resident memory
};

// VmHWM of a running process in KiB, 0 once it has ended.
long peakResidentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

class FollowMemoryTest : public ::testing::Test {
protected:
    void SetUp() override { m_dir = testScratchDir(); }

    // duetto-follow REFERENCE - with the raw live input on standard input,
    // its peak resident memory read while it runs (the last reading before
    // it ends: the peak only rises).
    Followed follow(const std::string &reference, const std::string &raw, std::vector<std::string> options) {
        RunSpec spec;
        spec.binary = DUETTO_FOLLOW_BINARY;
        spec.args = std::move(options);
        for (const char *a : { "--raw-rate", "11025" }) spec.args.push_back(a);
        spec.args.push_back(reference);
        spec.args.push_back("-");
        spec.stdinPath = raw;
        RunningTool tool(spec);
        Followed f;
        for (;;) {
            const long peak = peakResidentKiB(tool.pid());
            if (peak == 0) break;
            f.peakKiB = peak;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        f.result = tool.finish();
        return f;
    }

    std::string m_dir;
};

// The live side pushed to both of the feeder's run limits (a performance
// three times as fast as the reference, one three times as slow, one that
// stops for 10 s, one that swings between them) and a narrow zone, where
// the estimate's look back along the path reaches further than the zone:
// the lines are the same bytes whether the whole band is kept or not.
TEST_F(FollowMemoryTest, LinesAreTheSameWithAndWithoutTheWholeBand)
{
    const std::string reference = m_dir + "/reference.wav";
    writeReference(reference, 3);
    struct Case {
        const char *name;
        Plan plan;
        std::vector<std::string> options;
    };
    const Case cases[] = {
        { "three times as fast", { { 0, 1.0 / 3 }, { 1, 1.0 / 3 }, { 2, 1.0 / 3 } }, {} },
        { "three times as slow", { { 0, 3.0 }, { 1, 3.0 } }, {} },
        { "stops for 10 s", { { 0, 1.0 }, { 0, 0.0 }, { 1, 1.0 }, { 2, 1.0 } }, {} },
        { "swings, narrow zone", { { 0, 0.4 }, { 1, 2.5 }, { 2, 0.5 } }, { "--zone-width", "1" } },
        { "swings, gradient limit 5", { { 0, 0.25 }, { 1, 4.0 }, { 2, 0.3 } }, { "--gradient-limit", "5" } },
    };
    for (const Case &c : cases) {
        const std::string raw = m_dir + "/live.raw";
        writeRaw(raw, c.plan);
        const Followed light = follow(reference, raw, c.options);
        std::vector<std::string> keeping = c.options;
        keeping.push_back("--final");
        keeping.push_back(m_dir + "/final.csv");
        const Followed whole = follow(reference, raw, keeping);
        ASSERT_EQ(0, light.result.exitStatus) << c.name << ": " << light.result.err;
        ASSERT_EQ(0, whole.result.exitStatus) << c.name << ": " << whole.result.err;
        EXPECT_GT(lines(light.result.out).size(), 400u) << c.name;
        EXPECT_EQ(light.result.out, whole.result.out) << c.name;
        // Only the line that says following is ready.
        ASSERT_EQ(1u, lines(light.result.err).size()) << c.name << ": " << light.result.err;
        EXPECT_EQ(0u, light.result.err.rfind("duetto-follow: ready: ", 0)) << c.name;
    }
}

// Against one 2.5-minute reference, a live input of 22 s and one of 2.75
// minutes (the whole piece a tenth slower): without --final the follower's
// peak resident memory is the same within 2 MiB. What it keeps of the band
// is bounded: the newest rows' blocks (2.1 MB at the defaults) and the rows
// its estimate reads, packed in reused chunks of 125 kB, whose number can
// rise by one now and then; the rest of its state is fixed. A band that grew
// would add about 3 kB a live frame, 2 MiB within 15 s. With --final the
// whole band is kept: the longer input then takes more than five times the
// margin above the run without --final, and more than twice the margin above
// the shorter input with --final (which has the rest of the reference added
// to the band at its end, as the final path needs).
TEST_F(FollowMemoryTest, MemoryDoesNotGrowWithTheLiveInputWithoutFinal)
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer holds freed blocks in its quarantine, resident, so peak
    // memory grows with the work done whatever the program keeps; the plain
    // build measures what the follower keeps.
    GTEST_SKIP() << "AddressSanitizer's quarantine keeps freed memory resident";
#endif
    const int sections = 15;
    const std::string reference = m_dir + "/reference.wav";
    writeReference(reference, sections);
    Plan shortPlan;
    Plan longPlan;
    for (int k = 0; k < sections; ++k) {
        if (k < 2) shortPlan.push_back({ k, 1.1 });
        longPlan.push_back({ k, 1.1 });
    }
    writeRaw(m_dir + "/short.raw", shortPlan);
    writeRaw(m_dir + "/long.raw", longPlan);
    const std::vector<std::string> final = { "--final", m_dir + "/final.csv" };

    const Followed shortLight = follow(reference, m_dir + "/short.raw", {});
    const Followed longLight = follow(reference, m_dir + "/long.raw", {});
    const Followed shortWhole = follow(reference, m_dir + "/short.raw", final);
    const Followed longWhole = follow(reference, m_dir + "/long.raw", final);
    for (const Followed *f : { &shortLight, &longLight, &shortWhole, &longWhole }) {
        ASSERT_EQ(0, f->result.exitStatus) << f->result.err;
        ASSERT_GT(f->peakKiB, 0);
    }
    const long lightGrowth = longLight.peakKiB - shortLight.peakKiB;
    const long wholeGrowth = longWhole.peakKiB - shortWhole.peakKiB;
    std::printf("peak resident KiB: without --final %ld (22 s) %ld (2.75 min); with --final %ld, %ld\n",
                shortLight.peakKiB, longLight.peakKiB, shortWhole.peakKiB, longWhole.peakKiB);
    EXPECT_LT(lightGrowth, 2048) << "without --final";
    EXPECT_GT(longWhole.peakKiB - longLight.peakKiB, 5 * 2048) << "with --final";
    EXPECT_GT(wholeGrowth, 2 * 2048) << "with --final";
}

}
