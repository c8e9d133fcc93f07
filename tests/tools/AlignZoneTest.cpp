// duetto-align's choice of search zone when the command line sets none: a
// narrow zone first, the default one only when the narrow path holds one
// recording still for half the narrow zone (where that zone may have lost
// the other). The zone each run used is read from the JSON output, and its
// path is compared with the path of that zone given explicitly.

#include "AudioFiles.h"
#include "TestInputs.h"
#include "ToolRun.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sndfile.h>

using namespace tooltest;

namespace {

class AlignZone : public ::testing::Test {
protected:
    void SetUp() override { dir = testScratchDir(); }

    static std::string succeed(const std::vector<std::string> &args) {
        const ToolResult r = runTool(args);
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        return r.out;
    }

    // The zone width the run reports, and its path.
    static std::pair<double, std::string> zoneAndPath(std::vector<std::string> args) {
        std::vector<std::string> json = args;
        json.insert(json.begin(), { "--format", "json" });
        const nlohmann::json j = nlohmann::json::parse(succeed(json));
        return { j.at("parameters").at("zonewidth").get<double>(), succeed(args) };
    }

    std::string dir;
};

TEST_F(AlignZone, NarrowZoneUnlessThePathHoldsARecordingStill)
{
    const std::string a = inputPath(dir, inputA);
    const std::string slow = inputPath(dir, slowFlac().file);
    // The tune after 6 s of silence: the path holds A at its start while B
    // runs through the silence, longer than half of a 10 s zone.
    const std::string late = dir + "/late-6s.wav";
    writeAudioFile(late, { testaudio::delayed(render(testTune(), 44100, testTuneSec,
                                                     testaudio::Timbre::Bright), 44100, 6.0) },
                   44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16);

    struct Case {
        std::vector<std::string> options;
        std::string b;
        double zone;         // the zone the tool must have run with
        std::string why;
    };
    const std::vector<Case> cases = {
        { {}, slow, 10, "no hold: the narrow zone's path is kept" },
        { {}, late, 30, "a 6 s hold: aligned again with the default zone" },
        { { "--zone-width", "20" }, late, 20, "a zone on the command line is used as it is" },
        { { "--zone-width", "5" }, late, 5, "and never widened" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<std::string> args = c.options;
        args.push_back(a);
        args.push_back(c.b);
        const auto run = zoneAndPath(args);
        EXPECT_EQ(run.first, c.zone);
        // The path is exactly the one of that zone given explicitly.
        std::vector<std::string> explicitZone = { "--zone-width", std::to_string(int(c.zone)) };
        explicitZone.push_back(a);
        explicitZone.push_back(c.b);
        EXPECT_EQ(run.second, succeed(explicitZone));
    }
}

}
