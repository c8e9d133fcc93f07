// The position duetto-follow prints, through the built program: it does
// not wander back unless asked for the raw estimate.

#include "FollowRuns.h"
#include "Synth.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace tooltest;
using testaudio::Note;

class FollowPositionTest : public FollowFixture {};

struct Position {
    double liveSec, referenceSec, tempo;
};

std::vector<Position> parseJsonLines(const std::string &out)
{
    std::vector<Position> positions;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const nlohmann::json j = nlohmann::json::parse(line);
        if (!j.contains("live_sec")) continue;
        positions.push_back({ j["live_sec"].get<double>(), j["reference_sec"].get<double>(),
                              j["tempo_ratio"].get<double>() });
    }
    return positions;
}

// The largest step back from one line to the next, and the lowest tempo.
std::pair<double, double> backAndLowest(const std::vector<Position> &positions)
{
    double back = 0;
    double lowest = 1e9;
    for (size_t k = 0; k < positions.size(); ++k) {
        if (k > 0) back = std::max(back, positions[k - 1].referenceSec - positions[k].referenceSec);
        lowest = std::min(lowest, positions[k].tempo);
    }
    return { back, lowest };
}

// A performance in another timbre over loud noise, where the estimate
// flickers between rival places: the printed position never steps back
// and the tempo ratio is never negative, while --raw-position shows the
// estimate's own steps back; both follow the performance.
TEST_F(FollowPositionTest, PrintsAPositionThatDoesNotWanderBack)
{
    auto map = [](double t) { return 0.3 + 1.3 * (t - 0.3) - 0.02 * (t - 0.3) * (t - 0.3); };
    const double totalSec = map(referenceTuneSec) + 0.5;
    std::vector<float> samples = testaudio::render(testaudio::retime(referenceTune(), map), followRateHz,
                                                   totalSec, testaudio::Timbre::Mellow);
    const std::vector<float> hiss = testaudio::noise(9, samples.size(), 0.05f);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] += hiss[i];
    writeFloatWav(m_dir + "/mellow.wav", samples);

    const ToolResult steady = follow({ "--format", "jsonl", m_reference, m_dir + "/mellow.wav" });
    const ToolResult raw = follow({ "--format", "jsonl", "--raw-position", m_reference, m_dir + "/mellow.wav" });
    ASSERT_EQ(0, steady.exitStatus) << steady.err;
    ASSERT_EQ(0, raw.exitStatus) << raw.err;
    const std::vector<Position> printed = parseJsonLines(steady.out);
    const std::vector<Position> estimates = parseJsonLines(raw.out);
    ASSERT_EQ(printed.size(), estimates.size());

    const auto rawFigures = backAndLowest(estimates);
    ASSERT_GT(rawFigures.first, 0.1) << "the estimate itself never stepped back: the case shows nothing";
    const auto steadyFigures = backAndLowest(printed);
    EXPECT_EQ(0.0, steadyFigures.first);
    EXPECT_GE(steadyFigures.second, 0.0);

    std::vector<Line> lines;
    for (const Position &p : printed) lines.push_back({ p.liveSec, p.referenceSec });
    EXPECT_GE(shareWithin(lines, map, 0.2), 0.7);
}

}
