// duetto-align makes the plug-in's spectra itself, on a thread per input,
// instead of leaving them to the host SDK's input-domain adapter. The
// plug-in must find exactly the path it finds when a host hands the same
// samples through the adapter: every point, frame for frame.

#include "AudioFiles.h"
#include "HostRun.h"
#include "ParameterTable.h"
#include "ToolRun.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sndfile.h>

#include <cmath>
#include <filesystem>

using namespace tooltest;

namespace {

const int rateHz = 44100;

// The file's samples as the tool reads them (libsndfile's floats).
std::vector<float> samplesOf(const std::string &path)
{
    SF_INFO info {};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(file, nullptr) << path;
    EXPECT_EQ(info.channels, 1);
    std::vector<float> samples(size_t(info.frames));
    EXPECT_EQ(sf_readf_float(file, samples.data(), info.frames), info.frames);
    sf_close(file);
    return samples;
}

TEST(AlignSpectra, PathIsTheOneThroughTheHostAdapter)
{
    const std::string dir = testScratchDir();
    const std::vector<testaudio::Note> tune = testTune();
    const std::string a = dir + "/a.wav";
    const std::string b = dir + "/b.wav";
    const int wav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    writeAudioFile(a, { render(tune, rateHz, testTuneSec, testaudio::Timbre::Bright) }, rateHz, wav16);
    // B longer than A, so that A is padded with silence at the end.
    writeAudioFile(b, { render(testaudio::retime(tune, [](double t) { return 1.25 * t; }), rateHz,
                               1.25 * testTuneSec, testaudio::Timbre::Mellow) }, rateHz, wav16);

    // The zone given, so that the tool runs the plug-in once with these values.
    const ToolResult tool = runTool({ "--no-refine", "--format", "json", "--zone-width", "30", a, b });
    ASSERT_EQ(tool.exitStatus, 0) << tool.err;
    const nlohmann::json path = nlohmann::json::parse(tool.out).at("path");

    testhost::RunOptions options;
    for (const auto &value : duetto::defaultParameterValues()) options.params[value.first] = value.second;
    options.params["zonewidth"] = 30;
    const testhost::RunResult host = testhost::runDuetto(samplesOf(a), samplesOf(b), rateHz, options);
    ASSERT_TRUE(host.initialised);
    const auto &points = host.output("path");
    ASSERT_GT(points.size(), 300u);
    ASSERT_EQ(path.at("time_a_sec").size(), points.size());

    // Each point as the tool gives it: its frames' window centres, to the
    // microsecond (a frame is 20 ms). The path's stamps count from the first
    // block's (shifted) stamp, its values from frame 0.
    const double step = double(host.stepSize);
    const double centre = 1024.0 / rateHz;
    const double firstStamp = testhost::toSec(host.startTime + host.timestampAdjustment);
    for (size_t i = 0; i < points.size(); ++i) {
        const double frameB = std::round((testhost::toSec(points[i].timestamp) - firstStamp) * rateHz / step);
        const double frameA = std::round(double(points[i].values.at(0)) * rateHz / step);
        ASSERT_NEAR(path.at("time_a_sec")[i].get<double>(), frameA * step / rateHz + centre, 1e-6) << i;
        ASSERT_NEAR(path.at("time_b_sec")[i].get<double>(), frameB * step / rateHz + centre, 1e-6) << i;
    }
}

// A decoding error in one input ends the run while the other input's thread
// is still reading, far ahead: the error is reported and that thread stops
// without writing past the spectra it was given room for (which the
// sanitized builds would catch). A wide zone keeps the alignment slower
// than the reading, so that the other thread is waiting with its room full
// when the error comes.
TEST(AlignSpectra, AFailingInputStopsTheOtherCleanly)
{
    const std::string dir = testScratchDir();
    const int rate = 8000;
    const std::string longB = dir + "/long.wav";
    const std::string cut = dir + "/cut.wav";
    writeAudioFile(longB, { testaudio::noise(5, size_t(80 * rate), 0.3f) }, rate,
                   SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    // The same header, promising 80 s, over the first 60 s of samples.
    std::filesystem::copy_file(longB, cut);
    std::filesystem::resize_file(cut, 44 + 2 * 60 * rate);

    const ToolResult r = runTool({ "--zone-width", "60", cut, longB });
    EXPECT_EQ(r.exitStatus, 1) << r.err;
    EXPECT_NE(r.err.find("truncated"), std::string::npos) << r.err;
}

}
