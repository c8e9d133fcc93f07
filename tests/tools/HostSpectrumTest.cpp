// The tools' spectrum front end against the Vamp host SDK's input-domain
// adapter: a frequency-domain plug-in that only records what it is given is
// wrapped in the adapter and fed time-domain blocks, and its inputs are
// compared with HostSpectrum's spectra of the same blocks; the stream's
// blocks transformed together against each transformed alone.

#include "HostSpectrum.h"
#include "Synth.h"

#include <gtest/gtest.h>
#include <vamp-hostsdk/PluginInputDomainAdapter.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using duetto::HostSpectrum;
using duetto::SpectrumStream;
using Vamp::RealTime;

const float rateHz = 44100.0f;
const size_t blockSize = 2048;
const size_t stepSize = 882;

class RecordingPlugin : public Vamp::Plugin {
public:
    explicit RecordingPlugin(std::vector<std::vector<float>> &spectra, std::vector<RealTime> &stamps) :
        Vamp::Plugin(rateHz), m_spectra(spectra), m_stamps(stamps) { }

    InputDomain getInputDomain() const override { return FrequencyDomain; }
    std::string getIdentifier() const override { return "recorder"; }
    std::string getName() const override { return "recorder"; }
    std::string getDescription() const override { return ""; }
    std::string getMaker() const override { return ""; }
    int getPluginVersion() const override { return 1; }
    std::string getCopyright() const override { return ""; }
    size_t getPreferredBlockSize() const override { return blockSize; }
    size_t getPreferredStepSize() const override { return stepSize; }
    bool initialise(size_t, size_t, size_t) override { return true; }
    void reset() override { }
    OutputList getOutputDescriptors() const override { return {}; }
    FeatureSet process(const float *const *inputs, RealTime timestamp) override {
        m_spectra.emplace_back(inputs[0], inputs[0] + blockSize + 2);
        m_stamps.push_back(timestamp);
        return {};
    }
    FeatureSet getRemainingFeatures() override { return {}; }

private:
    std::vector<std::vector<float>> &m_spectra;
    std::vector<RealTime> &m_stamps;
};

// A few seconds of tune with a quiet noise floor, so that the spectra have
// both strong and near-zero bins.
std::vector<float> testSignal()
{
    std::vector<float> s = testaudio::render(testaudio::makeTune(7, 12, 0.2), rateHz, 3.0,
                                             testaudio::Timbre::Bright);
    const std::vector<float> n = testaudio::noise(3, s.size(), 1e-4f);
    for (size_t i = 0; i < s.size(); ++i) s[i] += n[i];
    return s;
}

// The adapter's spectra and timestamps of every full block of signal.
void adapterSpectra(const std::vector<float> &signal, std::vector<std::vector<float>> &spectra,
                    std::vector<RealTime> &stamps)
{
    Vamp::HostExt::PluginInputDomainAdapter adapter(new RecordingPlugin(spectra, stamps));
    ASSERT_TRUE(adapter.initialise(1, stepSize, blockSize));
    for (size_t start = 0; start + blockSize <= signal.size(); start += stepSize) {
        const float *buffers[1] = { signal.data() + start };
        adapter.process(buffers, RealTime::frame2RealTime(long(start), unsigned(rateHz)));
    }
}

TEST(HostSpectrum, MatchesTheHostAdapter)
{
    const std::vector<float> signal = testSignal();
    std::vector<std::vector<float>> expected;
    std::vector<RealTime> stamps;
    adapterSpectra(signal, expected, stamps);
    ASSERT_GT(expected.size(), 100u);

    HostSpectrum sdk(blockSize, HostSpectrum::Transform::HostSdk);
    HostSpectrum fftw(blockSize, HostSpectrum::Transform::Fftw);
    double worstRelative = 0;
    for (size_t k = 0; k < expected.size(); ++k) {
        const float *block = signal.data() + k * stepSize;
        // The SDK's transform: the adapter's bits exactly.
        ASSERT_EQ(0, std::memcmp(sdk.of(block), expected[k].data(), (blockSize + 2) * sizeof(float)))
            << "block " << k;
        // FFTW: every value within 1e-9 of the block's largest (2e-12 measured).
        const float *f = fftw.of(block);
        float peak = 0;
        for (float v : expected[k]) peak = std::max(peak, std::fabs(v));
        for (size_t i = 0; i < blockSize + 2; ++i) {
            worstRelative = std::max(worstRelative, std::fabs(double(f[i]) - expected[k][i]) / peak);
        }
        // The stamp is the block's start plus half a block, as the tools assume.
        const double stampSec = stamps[k].sec + stamps[k].nsec / 1e9;
        EXPECT_NEAR(double(k * stepSize) / rateHz + HostSpectrum::timeShiftSec(blockSize, rateHz),
                    stampSec, 1e-9) << "block " << k;
    }
    EXPECT_LT(worstRelative, 1e-9);
}

// The stream cuts blocks step by step however the samples arrive, and at
// the end completes with silence the blocks that start inside the input;
// with its blocks transformed together, it gives the very spectra of the
// straightforward transform of each block, the ends of inputs that leave a
// group part filled included.
TEST(SpectrumStream, CutsBlocksLikeTheAlignerAndEndsWithPaddedBlocks)
{
    const std::vector<float> signal = testSignal();
    struct Case {
        size_t block, step, total;
        HostSpectrum::Transform transform;
        size_t together;   // blocks transformed at once when asked to
    };
    const HostSpectrum::Transform sdk = HostSpectrum::Transform::HostSdk;
    const std::vector<Case> cases = {
        { blockSize, stepSize, 40 * stepSize + 123, sdk, 4 },   // not a whole number of steps
        { blockSize, stepSize, 41 * stepSize, sdk, 4 },
        { blockSize, stepSize, 42 * stepSize + 1, sdk, 4 },
        { blockSize, stepSize, 43 * stepSize + 881, sdk, 4 },
        { blockSize, stepSize, 1500, sdk, 4 },                  // shorter than a block
        { 1024, 441, 30 * 441 + 17, sdk, 4 },                   // radix 2 as well as 4
        { 512, 512, 20 * 512 + 3, sdk, 4 },                     // blocks end to end
        { 1800, 700, 30 * 700 + 5, sdk, 1 },                    // a size the lanes do not take
        { blockSize, stepSize, 40 * stepSize + 123, HostSpectrum::Transform::Fftw, 1 },
    };
    for (const Case &c : cases) {
        std::vector<float> padded(signal.begin(), signal.begin() + long(c.total));
        padded.resize(c.total + c.block, 0.0f);
        HostSpectrum reference(c.block, c.transform);
        for (bool together : { false, true }) {
            for (size_t chunk : { size_t(1), size_t(300), size_t(5000) }) {
                const std::string what = "block " + std::to_string(c.block) + ", step " + std::to_string(c.step) +
                                         ", " + std::to_string(c.total) + " samples" +
                                         (together ? ", together" : "") + ", chunk " + std::to_string(chunk);
                SpectrumStream stream(c.block, c.step, c.transform, together);
                EXPECT_EQ(c.together, HostSpectrum(c.block, c.transform).blocksTogether()) << what;
                int64_t next = 0;
                auto check = [&](const float *spectrum, int64_t frameNo) {
                    ASSERT_EQ(next, frameNo) << what;
                    const float *want = reference.of(padded.data() + size_t(frameNo) * c.step);
                    ASSERT_EQ(0, std::memcmp(want, spectrum, (c.block + 2) * sizeof(float)))
                        << what << ", frame " << frameNo;
                    ++next;
                };
                for (size_t at = 0; at < c.total; at += chunk) {
                    stream.push(signal.data() + at, std::min(chunk, c.total - at), check);
                }
                stream.finish(check);
                // Blocks start at 0, step, ... up to the last one before the end.
                EXPECT_EQ(int64_t((c.total + c.step - 1) / c.step), next) << what;
            }
        }
    }

    for (bool together : { false, true }) {
        SpectrumStream empty(blockSize, stepSize, HostSpectrum::Transform::HostSdk, together);
        int frames = 0;
        empty.finish([&](const float *, int64_t) { ++frames; });
        EXPECT_EQ(0, frames);
    }
}

}
