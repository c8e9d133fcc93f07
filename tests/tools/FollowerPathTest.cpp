// The follower's band asked, as the accuracy benchmark asks it, what its
// path says of a live frame some frames after it: in process, on a
// generated tune played in another timbre and at another tempo.

#include "AnalysisSettings.h"
#include "AudioInput.h"
#include "FollowOptions.h"
#include "LiveFollow.h"
#include "Synth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

const int rateHz = 44100;

struct Traced {
    int asked = 0;       // frames asked about
    int answered = 0;    // ... that the band had a point for
    int near = 0;        // ... within 0.2 s of the tune's own place
    int misplaced = 0;   // ... whose live frame was not the one asked about
};

// The reference tune (plucked) against a performance of it in another
// timbre, 1.25 times as long; every frame, the band's path lagFrames back.
Traced traceBack(int lagFrames, bool keepPath)
{
    const std::vector<testaudio::Note> tune = testaudio::makeTune(23, 30, 0.4, 0.3);
    const double referenceSec = 12.5;
    const std::vector<float> reference = testaudio::render(tune, rateHz, referenceSec, testaudio::Timbre::Bright);
    auto map = [](double t) { return 0.5 + 1.25 * (t - 0.3); };
    const std::vector<float> live =
        testaudio::render(testaudio::retime(tune, map), rateHz, map(referenceSec), testaudio::Timbre::Mellow);

    duetto::SampleArray array;
    array.data = reference.data();
    array.frames = int64_t(reference.size());
    array.frameStride = sizeof(float);
    array.rateHz = rateHz;
    duetto::AudioInput input(array, "reference", "the reference");
    const duetto::follow::AnalysisSettings settings =
        duetto::follow::analysisSettings(rateHz, duetto::follow::followDefaults(), "A");
    duetto::follow::LiveFollow follow(settings, duetto::follow::referenceFeatures(input, settings, "A"),
                                      input.durationSec(), keepPath);
    Traced run;
    long frame = -1;
    follow.push(live.data(), live.size(), [&](double, double, double) {
        ++frame;
        const std::pair<long, long> point = follow.follower().pathBefore(lagFrames);
        ++run.asked;
        if (point.first < 0) return;
        ++run.answered;
        // Before the first note no live frame enters the band, so the
        // frame lagFrames columns back is that many frames back or more.
        run.misplaced += point.second > frame - lagFrames;
        const double liveSec = settings.frameTimeSec(double(point.second));
        const double referenceAt = 0.3 + (liveSec - 0.5) / 1.25;
        run.near += std::fabs(settings.frameTimeSec(double(point.first)) - referenceAt) <= 0.2;
    });
    return run;
}

}

TEST(FollowerPath, TracesTheBandsPathBackToTheFrameAskedAbout)
{
    for (int lag : { 0, 25, 100 }) {
        SCOPED_TRACE("lag " + std::to_string(lag));
        const Traced run = traceBack(lag, true);
        // The band holds a point for nearly every frame once lag frames
        // have gone into it, at the live frame asked about and at the
        // tune's place there.
        EXPECT_GE(run.answered, run.asked - lag - 60);
        EXPECT_EQ(0, run.misplaced);
        EXPECT_GE(run.near, 0.9 * run.answered);
    }
}

TEST(FollowerPath, HasNothingToTraceWithoutThePath)
{
    const Traced run = traceBack(25, false);
    EXPECT_GT(run.asked, 500);
    EXPECT_EQ(0, run.answered);
}
