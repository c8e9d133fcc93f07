// Passing over the start of an input (AudioInput::skip), as duetto-align
// does to align a stretch of a pair again: what is read afterwards must be
// the very samples that reading and dropping the start gives, whether skip
// moves through the file or reads it.

#include "AudioInput.h"

#include "AudioFiles.h"
#include "Synth.h"
#include "ToolRun.h"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace duetto;
using namespace tooltest;

namespace {

// Everything an input delivers, read in uneven blocks.
std::vector<float> readAll(AudioInput &input)
{
    std::vector<float> out, block(3001);
    for (size_t got; (got = input.read(block.data(), block.size())) > 0;) {
        out.insert(out.end(), block.begin(), block.begin() + long(got));
    }
    return out;
}

}

TEST(AudioInputSkip, GivesTheSamplesThatReadingAndDroppingGives)
{
    const std::string dir = testScratchDir();
    const int rate = 44100;
    const std::vector<float> left = testaudio::render(testTune(), rate, 2.0, testaudio::Timbre::Bright);
    const std::vector<float> right = testaudio::render(testTune(), rate, 2.0, testaudio::Timbre::Mellow);
    const std::vector<float> interleaved = [&] {
        std::vector<float> v;
        for (size_t i = 0; i < left.size(); ++i) {
            v.push_back(left[i]);
            v.push_back(right[i]);
        }
        return v;
    }();

    struct Case { const char *name; int sfFormat; int fileRate; int outputRate; };
    const Case cases[] = {
        { "pcm16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, rate, rate },        // moved through
        { "float.aiff", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, rate, rate },       // moved through
        { "pcm24.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, rate, rate },      // read: compressed
        { "resampled.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, rate, 22050 },   // read: resampled
        { "memory", 0, rate, rate },                                          // moved through
    };
    const int64_t frames = int64_t(left.size());
    const int64_t skips[] = { 0, 1, 4095, 4097, 30000, frames - 1, frames, frames + 5000 };
    for (const Case &c : cases) {
        const std::string path = dir + "/" + c.name;
        if (c.sfFormat) writeAudioFile(path, { left, right }, c.fileRate, c.sfFormat);
        auto open = [&]() {
            std::unique_ptr<AudioInput> input;
            if (c.sfFormat) {
                input.reset(new AudioInput(path, "A"));
            } else {
                SampleArray array;
                array.data = interleaved.data();
                array.frames = frames;
                array.channels = 2;
                array.frameStride = 2 * sizeof(float);
                array.channelStride = sizeof(float);
                array.rateHz = rate;
                input.reset(new AudioInput(array, "a", "a"));
            }
            input->setOutputRate(c.outputRate);
            return input;
        };
        const std::unique_ptr<AudioInput> whole = open();
        const std::vector<float> all = readAll(*whole);
        for (const int64_t skip : skips) {
            SCOPED_TRACE(std::string(c.name) + ", skipping " + std::to_string(skip));
            const std::unique_ptr<AudioInput> input = open();
            const int64_t expected = std::min<int64_t>(skip, int64_t(all.size()));
            EXPECT_EQ(input->skip(skip), expected);
            const std::vector<float> rest = readAll(*input);
            ASSERT_EQ(rest.size(), all.size() - size_t(expected));
            // Bit for bit: the same floats, not merely close ones.
            EXPECT_TRUE(std::equal(rest.begin(), rest.end(), all.begin() + expected,
                                   [](float x, float y) { return std::memcmp(&x, &y, sizeof x) == 0; }));
            EXPECT_TRUE(input->warnings().empty());
        }
    }
}

// A file cut short is found so however it is passed over: skipping past
// where its samples stop refuses it as reading does.
TEST(AudioInputSkip, FindsATruncatedFileAsReadingDoes)
{
    const std::string dir = testScratchDir();
    const std::string whole = dir + "/whole.wav";
    writeAudioFile(whole, { testaudio::render(testTune(), 44100, 2.0, testaudio::Timbre::Bright) }, 44100,
                   SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const std::string bytes = readFile(whole);
    const std::string cut = dir + "/cut.wav";
    writeTextFile(cut, bytes.substr(0, bytes.size() / 2));
    for (const int64_t skip : { int64_t(1000), int64_t(88200) }) {
        SCOPED_TRACE("skipping " + std::to_string(skip));
        AudioInput input(cut, "A");
        try {
            input.skip(skip);
            readAll(input);
            FAIL() << "the cut file was read to its end";
        } catch (const std::exception &e) {
            EXPECT_NE(std::string(e.what()).find("is truncated or corrupt"), std::string::npos) << e.what();
        }
    }
}
