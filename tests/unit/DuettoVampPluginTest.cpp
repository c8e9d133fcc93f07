// The plug-in class driven directly (linked in, not loaded): parameters,
// configuration checks, descriptors, the per-block intake, the conversion of
// a path into timed features, and the process-wide serialisation lock.

#include "CerrCapture.h"
#include "DuettoVampPlugin.h"
#include "PluginTestAccess.h"
#include "FeatureConditioner.h"
#include "FeatureExtractor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <thread>

using Vamp::RealTime;

namespace {

// A deterministic spectrum in the host's interleaved layout.
std::vector<float> spectrum(int bins, int seed)
{
    std::vector<float> s(bins * 2);
    for (int k = 0; k < bins * 2; ++k) {
        s[k] = float(std::sin(0.37 * k * (seed + 1) + seed) * (1.0 + (k % 7)));
    }
    return s;
}

const float *const *channels(const std::vector<float> &a, const std::vector<float> &b,
                             const float *storage[2])
{
    storage[0] = a.data();
    storage[1] = b.data();
    return storage;
}

} // namespace

TEST(DuettoVampPluginTest, Identity)
{
    DuettoVampPlugin p(44100);
    EXPECT_EQ(p.getIdentifier(), "duetto");
    EXPECT_EQ(p.getName(), "Duetto Performance Aligner");
    EXPECT_EQ(p.getDescription(), "Calculate alignment between two performances in separate channel inputs");
    EXPECT_FALSE(p.getMaker().empty());
    EXPECT_NE(p.getCopyright().find("MIT"), std::string::npos);
    EXPECT_EQ(p.getPluginVersion(), 2);
    EXPECT_EQ(p.getInputDomain(), Vamp::Plugin::FrequencyDomain);
    EXPECT_EQ(p.getMinChannelCount(), 2u);
    EXPECT_EQ(p.getMaxChannelCount(), 2u);
    EXPECT_EQ(p.getPreferredBlockSize(), 2048u);
    EXPECT_EQ(p.getVampApiVersion(), 2u);
    EXPECT_TRUE(p.getPrograms().empty());
}

TEST(DuettoVampPluginTest, ParameterDescriptors)
{
    struct Expected {
        const char *id, *name, *unit;
        float min, max, def;
        bool quantized;
        std::vector<std::string> valueNames;
    };
    const Expected expected[] = {
        { "serialise", "Serialise Plugin Invocations", "", 0, 1, 0, true, {} },
        { "framenorm", "Frame Normalisation", "", 0, 2, 1, true, { "None", "Sum To 1", "Long-Term Average" } },
        { "distnorm", "Distance Normalisation", "", 0, 2, 2, true, { "None", "Sum of Frames", "Log Sum of Frames" } },
        { "usespecdiff", "Use Spectral Difference", "", 0, 1, 1, true, {} },
        { "usechroma", "Use Chroma Frequency Map", "", 0, 1, 0, true, {} },
        { "gradientlimit", "Gradient Limit", "", 1, 10, 3, true, {} },
        { "zonewidth", "Search Zone Width", "s", 1, 60, 10, true, {} },
        { "diagonalweight", "Diagonal Weight", "", 1, 2, 2, false, {} },
        { "smooth", "Smooth Path", "", 0, 1, 1, true, {} },
    };
    const char *descriptions[] = {
        "Reduce potential memory load at the expense of multiprocessor performance by serialising multi-threaded plugin runs",
        "Type of normalisation to use for frequency-domain audio features",
        "Type of normalisation to use for distance metric",
        "Whether to use half-wave rectified spectral difference instead of straight spectrum",
        "Whether to use a chroma frequency map instead of the default warped spectrogram",
        "Limit of number of frames that will be accepted from one source without a frame from the other source being accepted",
        "Width of the search zone (error margin) either side of the ongoing match position, in seconds",
        "Weight applied to cost of diagonal step relative to horizontal or vertical step. The default of 2.0 is good for gross tracking of quite different performances; closer to 1.0 produces a smoother path for performances more similar in tempo",
        "Smooth the path by replacing steps with diagonals",
    };

    DuettoVampPlugin p(44100);
    const auto list = p.getParameterDescriptors();
    ASSERT_EQ(list.size(), 9u);
    for (size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(list[i].identifier, expected[i].id);
        EXPECT_EQ(list[i].name, expected[i].name);
        EXPECT_EQ(list[i].description, descriptions[i]);
        EXPECT_EQ(list[i].unit, expected[i].unit);
        EXPECT_EQ(list[i].minValue, expected[i].min);
        EXPECT_EQ(list[i].maxValue, expected[i].max);
        EXPECT_EQ(list[i].defaultValue, expected[i].def);
        EXPECT_EQ(list[i].isQuantized, expected[i].quantized);
        EXPECT_EQ(list[i].quantizeStep, 1.0f);
        EXPECT_EQ(list[i].valueNames, expected[i].valueNames);
        // A fresh object reads back its declared defaults.
        EXPECT_EQ(p.getParameter(expected[i].id), expected[i].def);
    }
}

TEST(DuettoVampPluginTest, SetParameterRoundsAndComparesStrictly)
{
    struct Case { const char *id; float in; float out; };
    const Case cases[] = {
        { "serialise", 0.5f, 0 }, { "serialise", 0.51f, 1 }, { "serialise", 1, 1 },
        { "framenorm", 0.95f, 1 }, { "framenorm", 0.85f, 0 }, { "framenorm", 1.05f, 1 }, { "framenorm", 2, 2 },
        // 0.9f lies just below 0.9, so adding 0.1 stays below 1.
        { "distnorm", 0.9f, 0 }, { "distnorm", 0.95f, 1 }, { "distnorm", 1.95f, 2 },
        { "usespecdiff", 0, 0 }, { "usespecdiff", 0.95f, 1 },
        { "usechroma", 0.5f, 0 }, { "usechroma", 0.500001f, 1 },
        { "gradientlimit", 4.9f, 5 }, { "gradientlimit", 4.89f, 4 },
        { "zonewidth", 12.5f, 12.5f }, { "zonewidth", 1, 1 },
        { "diagonalweight", 1.37f, 1.37f },
        { "smooth", 0.5f, 0 }, { "smooth", 0.75f, 1 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.id) + " <- " + std::to_string(c.in));
        DuettoVampPlugin p(44100);
        p.setParameter(c.id, c.in);
        EXPECT_EQ(p.getParameter(c.id), c.out);
    }

    DuettoVampPlugin p(44100);
    p.setParameter("nosuchparameter", 5);
    p.setParameter("Smooth", 0);   // names are case-sensitive
    EXPECT_EQ(p.getParameter("nosuchparameter"), 0.0f);
    EXPECT_EQ(p.getParameter("smooth"), 1.0f);
}

TEST(DuettoVampPluginTest, PreferredStepSize)
{
    const std::pair<float, size_t> cases[] = {
        { 44100, 882 }, { 48000, 960 }, { 22050, 441 }, { 11025, 220 }, { 5000, 100 }, { 96000, 1920 },
    };
    for (const auto &c : cases) {
        CerrCapture quiet;
        DuettoVampPlugin p(c.first);
        EXPECT_EQ(p.getPreferredStepSize(), c.second) << c.first;
    }
}

TEST(DuettoVampPluginTest, InitialiseChecks)
{
    struct Case { float rate; size_t channels, step, block; bool ok; };
    const Case cases[] = {
        { 44100, 2, 882, 2048, true },
        { 44100, 2, 1024, 2048, true },
        { 44100, 2, 1025, 2048, false },
        { 44100, 2, 512, 1024, false },
        { 44100, 2, 882, 4096, false },
        { 44100, 1, 882, 2048, false },
        { 44100, 3, 882, 2048, false },
        { 96000, 2, 1920, 2048, false },
        { 5000, 2, 100, 2048, true },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " " + std::to_string(c.channels) + " " +
                     std::to_string(c.step) + " " + std::to_string(c.block));
        DuettoVampPlugin p(c.rate);
        CerrCapture err;
        EXPECT_EQ(p.initialise(c.channels, c.step, c.block), c.ok);
        EXPECT_EQ(PluginTestAccess::hasPipeline(p), c.ok);
        EXPECT_EQ(err.text(), "");
    }
}

TEST(DuettoVampPluginTest, LowSampleRateWarnsThenRefuses)
{
    std::unique_ptr<DuettoVampPlugin> p;
    {
        CerrCapture err;
        p.reset(new DuettoVampPlugin(4000));
        EXPECT_EQ(err.text(), "DuettoVampPlugin::DuettoVampPlugin: input sample rate 4000 < min supported rate 5000, plugin will refuse to initialise\n");
    }
    CerrCapture err;
    EXPECT_FALSE(p->initialise(2, 80, 2048));
    EXPECT_EQ(err.text(), "DuettoVampPlugin::DuettoVampPlugin: input sample rate 4000 < min supported rate 5000\n");
}

TEST(DuettoVampPluginTest, OutputDescriptors)
{
    struct Expected { const char *id, *name, *unit, *description; };
    const Expected expected[] = {
        { "path", "Path", "", "Alignment path" },
        { "a_b", "A-B Timeline", "sec", "Timing in performance B corresponding to moments in performance A" },
        { "b_a", "B-A Timeline", "sec", "Timing in performance A corresponding to moments in performance B" },
        { "a_b_divergence", "A-B Divergence", "sec", "Difference between timings in performances A and B" },
        { "a_b_temporatio", "A-B Tempo Ratio", "", "Ratio of tempi between performances A and B" },
        { "a_features", "A Features", "", "Spectral features extracted from performance A" },
        { "b_features", "B Features", "", "Spectral features extracted from performance B" },
    };

    DuettoVampPlugin p(44100);
    auto before = p.getOutputDescriptors();
    ASSERT_EQ(before.size(), 7u);
    for (size_t i = 0; i < before.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        const auto &d = before[i];
        EXPECT_EQ(d.identifier, expected[i].id);
        EXPECT_EQ(d.name, expected[i].name);
        EXPECT_EQ(d.unit, expected[i].unit);
        EXPECT_EQ(d.description, expected[i].description);
        EXPECT_TRUE(d.hasFixedBinCount);
        EXPECT_EQ(d.binCount, i < 5 ? 1u : 84u);
        EXPECT_FALSE(d.hasKnownExtents);
        EXPECT_EQ(d.isQuantized, i == 0);
        if (i == 0) {
            EXPECT_EQ(d.quantizeStep, 1.0f);
        }
        EXPECT_EQ(d.sampleType, i < 5 ? Vamp::Plugin::OutputDescriptor::VariableSampleRate
                                      : Vamp::Plugin::OutputDescriptor::FixedSampleRate);
        EXPECT_EQ(d.sampleRate, 1.0f / 0.02f);
        EXPECT_TRUE(d.binNames.empty());
        EXPECT_FALSE(d.hasDuration);
    }

    // The chroma map has 13 features; a host step sets the output rate.
    p.setParameter("usechroma", 1);
    ASSERT_TRUE(p.initialise(2, 441, 2048));
    auto after = p.getOutputDescriptors();
    EXPECT_EQ(after[5].binCount, 13u);
    EXPECT_EQ(after[6].binCount, 13u);
    for (const auto &d : after) EXPECT_EQ(d.sampleRate, 1.0f / (441.0f / 44100.0f));

    DuettoVampPlugin q(44100);
    ASSERT_TRUE(q.initialise(2, 882, 2048));
    EXPECT_EQ(q.getOutputDescriptors()[0].sampleRate, 50.0f);
}

TEST(DuettoVampPluginTest, ProcessReturnsBothConditionedFramesUntimestamped)
{
    DuettoVampPlugin p(44100);
    p.setParameter("framenorm", 2);
    p.setParameter("usespecdiff", 0);
    ASSERT_TRUE(p.initialise(2, 882, 2048));
    const auto outputs = p.getOutputDescriptors();

    // The same chain built by hand, with the same settings.
    FeatureExtractor::Parameters fe(44100, 2048);
    FeatureConditioner::Parameters fc;
    fc.norm = FeatureConditioner::NormaliseToLTAverage;
    fc.order = FeatureConditioner::OutputFeatures;
    FeatureExtractor ex(fe);
    FeatureConditioner c1(fc), c2(fc);

    const float *buffers[2];
    for (int block = 0; block < 5; ++block) {
        const auto a = spectrum(1025, block);
        const auto b = spectrum(1025, block + 100);
        auto fs = p.process(channels(a, b, buffers), RealTime::fromSeconds(block * 0.02));
        ASSERT_EQ(fs.size(), 2u);
        ASSERT_EQ(fs[5].size(), 1u);
        ASSERT_EQ(fs[6].size(), 1u);
        EXPECT_EQ(outputs[5].identifier, "a_features");
        EXPECT_FALSE(fs[5][0].hasTimestamp);
        EXPECT_FALSE(fs[6][0].hasTimestamp);
        const auto ea = c1.process(ex.process(a.data()));
        const auto eb = c2.process(ex.process(b.data()));
        ASSERT_EQ(fs[5][0].values.size(), ea.size());
        ASSERT_EQ(fs[6][0].values.size(), eb.size());
        for (size_t k = 0; k < ea.size(); ++k) {
            EXPECT_EQ(fs[5][0].values[k], float(ea[k]));
            EXPECT_EQ(fs[6][0].values[k], float(eb[k]));
        }
    }
}

TEST(DuettoVampPluginTest, ResetStartsAFreshPipelineWithCurrentParameters)
{
    DuettoVampPlugin p(44100);
    ASSERT_TRUE(p.initialise(2, 882, 2048));
    p.getOutputDescriptors();
    const auto a = spectrum(1025, 1), b = spectrum(1025, 2);
    const float *buffers[2];
    auto first = p.process(channels(a, b, buffers), RealTime::zeroTime);

    // After reset, the first block is compared with silence again, so it
    // gives what it gave at the start; a changed parameter takes effect.
    p.getRemainingFeatures();
    p.reset();
    auto again = p.process(channels(a, b, buffers), RealTime::zeroTime);
    EXPECT_EQ(again[5][0].values, first[5][0].values);

    p.setParameter("usechroma", 1);
    EXPECT_EQ(p.getParameter("usechroma"), 1.0f);
    p.reset();
    p.getOutputDescriptors();
    auto chroma = p.process(channels(a, b, buffers), RealTime::zeroTime);
    EXPECT_EQ(chroma[5][0].values.size(), 13u);
    EXPECT_EQ(p.getParameter("usechroma"), 1.0f);
}

// Results: the worked points at 44.1 kHz with a step of 882 frames (one
// frame is 20 ms).
TEST(DuettoVampPluginTest, PathPointBecomesTimedFeatures)
{
    for (double start : { 0.0, 5.0 }) {
        SCOPED_TRACE(start);
        DuettoVampPlugin p(44100);
        ASSERT_TRUE(p.initialise(2, 882, 2048));
        p.getOutputDescriptors();
        PluginTestAccess::setStartTime(p, RealTime::fromSeconds(start));
        const std::vector<int> px = { 50 }, py = { 100 };
        auto fs = PluginTestAccess::pathToFeatures(p, px, py, 1);
        ASSERT_EQ(fs[0].size(), 1u);
        EXPECT_EQ(fs[0][0].timestamp, RealTime::fromSeconds(start + 1.0));
        EXPECT_EQ(fs[0][0].values, std::vector<float>{ 2.0f });
        ASSERT_EQ(fs[1].size(), 1u);
        EXPECT_EQ(fs[1][0].timestamp, RealTime::fromSeconds(start + 1.0));
        EXPECT_EQ(fs[1][0].values, std::vector<float>{ 2.0f });
        ASSERT_EQ(fs[2].size(), 1u);
        EXPECT_EQ(fs[2][0].timestamp, RealTime::fromSeconds(start + 2.0));
        EXPECT_EQ(fs[2][0].values, std::vector<float>{ 1.0f });
        ASSERT_EQ(fs[3].size(), 1u);
        EXPECT_EQ(fs[3][0].timestamp, RealTime::fromSeconds(start + 1.0));
        EXPECT_EQ(fs[3][0].values, std::vector<float>{ 1.0f });
        EXPECT_EQ(fs.count(4), 0u);   // no ratio for the first point
    }
}

TEST(DuettoVampPluginTest, PathValuesAtNanosecondsTimelinesAtMilliseconds)
{
    DuettoVampPlugin p(11025);
    ASSERT_TRUE(p.initialise(2, 220, 2048));
    p.getOutputDescriptors();
    // Frame 1 lies at 220 / 11025 = 0.019954648 s.
    const std::vector<int> px = { 1, 1 }, py = { 0, 1 };
    auto fs = PluginTestAccess::pathToFeatures(p, px, py, 2);
    ASSERT_EQ(fs[0].size(), 2u);
    EXPECT_FLOAT_EQ(fs[0][1].values[0], 0.019954648f);
    ASSERT_EQ(fs[2].size(), 1u);   // only the second point moves in y
    EXPECT_EQ(fs[2][0].values[0], float(0.019));
    ASSERT_EQ(fs[1].size(), 1u);   // only the first point moves in x
    EXPECT_EQ(fs[1][0].values[0], 0.0f);
    EXPECT_EQ(fs[3][0].values[0], float(-0.019));
}

TEST(DuettoVampPluginTest, NegativeDivergenceWhenBRunsAhead)
{
    // yt = 1.5 s and xt = 2.25 s: frames 150 and 225 at 441-sample steps.
    DuettoVampPlugin q(44100);
    ASSERT_TRUE(q.initialise(2, 441, 2048));
    q.getOutputDescriptors();
    const std::vector<int> px = { 225 }, py = { 150 };
    auto fs = PluginTestAccess::pathToFeatures(q, px, py, 1);
    ASSERT_EQ(fs[3].size(), 1u);
    EXPECT_EQ(fs[3][0].values[0], -0.75f);
}

TEST(DuettoVampPluginTest, TempoRatioWindowAndBounds)
{
    DuettoVampPlugin p(44100);
    ASSERT_TRUE(p.initialise(2, 882, 2048));
    p.getOutputDescriptors();

    // Straight paths with one x step every xsteps points and one y step
    // every ysteps points; within the first 100 points every window reaches
    // back to point 0, so the slope at each x step is known exactly.
    auto ratios = [&](int xsteps, int ysteps, int points) {
        std::vector<int> px, py;
        int x = 0, y = 0;
        for (int i = 0; i < points; ++i) {
            if (i % xsteps == 0) ++x;
            if (i % ysteps == 0) ++y;
            px.push_back(x);
            py.push_back(y);
        }
        return PluginTestAccess::pathToFeatures(p, px, py, points)[4];
    };

    // y moves 8 times as often as x: slope exactly 8, never reported.
    EXPECT_TRUE(ratios(8, 1, 100).empty());
    // x moves 8 times as often as y: slopes of 1/8 and below, never reported.
    EXPECT_TRUE(ratios(1, 8, 100).empty());
    // Slope 4: reported at every x step after the first point.
    EXPECT_EQ(ratios(4, 1, 100).size(), 24u);

    // Slope 7.9 over a window: 79 y steps against 10 x steps.
    std::vector<int> px(1, 0), py(1, 0);
    for (int k = 0; k < 10; ++k) {
        for (int j = 0; j < 8 - (k == 0 ? 1 : 0); ++j) {
            px.push_back(px.back());
            py.push_back(py.back() + 1);
        }
        px.push_back(px.back() + 1);
        py.push_back(py.back());
    }
    // 10 x steps and 79 y steps over the 89 steps after point 0.
    auto fs = PluginTestAccess::pathToFeatures(p, px, py, int(px.size()));
    ASSERT_FALSE(fs[4].empty());
    EXPECT_EQ(fs[4].back().values[0], 79.0f / 10.0f);
    EXPECT_FLOAT_EQ(fs[4].back().values[0], 7.9f);
}

TEST(DuettoVampPluginTest, TempoRatioLooksBackAtMostOneHundredPoints)
{
    DuettoVampPlugin p(44100);
    ASSERT_TRUE(p.initialise(2, 882, 2048));
    p.getOutputDescriptors();

    // A diagonal of 40 points, then at i = 40 one x step: lookback 40
    // reaches point 0, slope 39 / 40 (a window of 39 would give 38 / 39).
    std::vector<int> px, py;
    for (int i = 0; i < 40; ++i) { px.push_back(i + 1); py.push_back(i + 1); }
    px.push_back(41); py.push_back(40);
    auto fs = PluginTestAccess::pathToFeatures(p, px, py, 41);
    ASSERT_FALSE(fs[4].empty());
    EXPECT_EQ(fs[4].back().values[0], 39.0f / 40.0f);

    // A diagonal of 250 points, then at i = 250 one x step: lookback 100
    // reaches point 150, slope 100 / 101 rather than 250 / 251.
    px.clear(); py.clear();
    for (int i = 0; i < 250; ++i) { px.push_back(i + 1); py.push_back(i + 1); }
    px.push_back(251); py.push_back(250);
    fs = PluginTestAccess::pathToFeatures(p, px, py, 251);
    EXPECT_EQ(fs[4].back().values[0], float(250 - 151) / float(251 - 151));
}

TEST(DuettoVampPluginTest, SamplePositionsPastThirtyTwoBits)
{
    DuettoVampPlugin p(44100);
    ASSERT_TRUE(p.initialise(2, 882, 2048));
    p.getOutputDescriptors();
    // Frame 3,000,000 is 60,000 s in: 2.6e9 samples, past 2^31 - 1.
    const std::vector<int> px = { 3000000 }, py = { 3000000 };
    auto fs = PluginTestAccess::pathToFeatures(p, px, py, 1);
    EXPECT_EQ(fs[0][0].timestamp, RealTime(60000, 0));
    EXPECT_EQ(fs[0][0].values[0], 60000.0f);
    EXPECT_EQ(fs[1][0].values[0], 60000.0f);
    EXPECT_EQ(fs[3][0].values[0], 0.0f);
}

TEST(DuettoVampPluginTest, GetRemainingFeaturesRightAfterInitialiseIsEmpty)
{
    DuettoVampPlugin p(44100);
    ASSERT_TRUE(p.initialise(2, 882, 2048));
    CerrCapture err;
    EXPECT_TRUE(p.getRemainingFeatures().empty());
    EXPECT_FALSE(PluginTestAccess::hasPipeline(p));
}

namespace {

// Runs two blocks on a serialised plug-in; returns the object still holding
// the lock (its run not ended).
std::unique_ptr<DuettoVampPlugin> startSerialisedRun()
{
    std::unique_ptr<DuettoVampPlugin> p(new DuettoVampPlugin(44100));
    p->setParameter("serialise", 1);
    EXPECT_TRUE(p->initialise(2, 882, 2048));
    p->getOutputDescriptors();
    const auto a = spectrum(1025, 3), b = spectrum(1025, 4);
    const float *buffers[2];
    p->process(channels(a, b, buffers), RealTime::zeroTime);
    EXPECT_TRUE(PluginTestAccess::holdsLock(*p));
    return p;
}

} // namespace

TEST(DuettoVampPluginTest, SerialisedRunWaitsForTheHolderToEnd)
{
    enum class End { Remaining, Reset, Destroy };
    for (End end : { End::Remaining, End::Reset, End::Destroy }) {
        SCOPED_TRACE(int(end));
        auto first = startSerialisedRun();

        // One capture for both threads, made before the second starts and
        // removed after it has ended; their writes are ordered by the lock.
        CerrCapture quiet;
        std::atomic<bool> started(false);
        auto second = std::async(std::launch::async, [&] {
            auto p = startSerialisedRun();   // waits in its first process call
            started = true;
            p->getRemainingFeatures();
            EXPECT_FALSE(PluginTestAccess::holdsLock(*p));
        });

        // The second run cannot start while the first holds the lock.
        EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        EXPECT_FALSE(started);

        switch (end) {
        case End::Remaining: first->getRemainingFeatures(); break;
        case End::Reset: first->reset(); break;
        case End::Destroy: first.reset(); break;
        }
        second.get();
        EXPECT_TRUE(started);
    }
}

TEST(DuettoVampPluginTest, UnserialisedRunsNeverTouchTheLock)
{
    auto holder = startSerialisedRun();
    DuettoVampPlugin free(44100);
    ASSERT_TRUE(free.initialise(2, 882, 2048));
    free.getOutputDescriptors();
    const auto a = spectrum(1025, 5), b = spectrum(1025, 6);
    const float *buffers[2];
    auto fs = free.process(channels(a, b, buffers), RealTime::zeroTime);
    EXPECT_EQ(fs.size(), 2u);
    CerrCapture quiet;
    holder->getRemainingFeatures();
}

TEST(DuettoVampPluginTest, OneThreadMayRunTwoSerialisedRunsAtOnce)
{
    // Both runs on this thread: the second must not wait for the first.
    auto first = startSerialisedRun();
    auto second = startSerialisedRun();
    CerrCapture quiet;
    second->getRemainingFeatures();
    EXPECT_TRUE(PluginTestAccess::holdsLock(*first));
    first->getRemainingFeatures();

    // And another thread can take the lock afterwards.
    auto other = std::async(std::launch::async, [] {
        auto p = startSerialisedRun();
        p->getRemainingFeatures();   // written into the capture made above
    });
    EXPECT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST(DuettoVampPluginTest, RefusesABandTooLargeToHold)
{
    // The widest zone and gradient limit at the preferred step still fit.
    DuettoVampPlugin wide(44100);
    wide.setParameter("zonewidth", 60);
    wide.setParameter("gradientlimit", 10);
    EXPECT_TRUE(wide.initialise(2, 882, 2048));

    // A 16-sample step makes the 60 s zone 165,375 frames wide: its newest
    // rows alone would need about 1.3 TB.
    DuettoVampPlugin tiny(44100);
    tiny.setParameter("zonewidth", 60);
    CerrCapture err;
    EXPECT_FALSE(tiny.initialise(2, 16, 2048));
    EXPECT_FALSE(PluginTestAccess::hasPipeline(tiny));
    EXPECT_EQ(err.text().rfind("ERROR: DuettoVampPlugin::initialise: search zone of 60 s at a step of 16 samples", 0), 0u)
        << err.text();

    // The same object with a zone that fits initialises.
    tiny.setParameter("zonewidth", 1);
    EXPECT_TRUE(tiny.initialise(2, 441, 2048));
    EXPECT_TRUE(PluginTestAccess::hasPipeline(tiny));
}
