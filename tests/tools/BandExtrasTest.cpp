// What the follower's band compares beside the conditioned features, from
// a stream as it is played and from a whole file: the same values for
// every frame however the samples come, none that waits for samples after
// its frame, and a live stream that holds only its newest frames.

#include "AnalysisSettings.h"
#include "BandExtras.h"
#include "FollowOptions.h"
#include "Synth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

const int rateHz = 44100;

duetto::follow::AnalysisSettings settings()
{
    return duetto::follow::analysisSettings(rateHz, duetto::follow::followDefaults(), "A");
}

std::vector<float> tune(double sec)
{
    return testaudio::render(testaudio::makeTune(7, 24, 0.35, 0.2), rateHz, sec, testaudio::Timbre::Bright);
}

// Band frames whose windows lie wholly within count samples.
size_t wholeFrames(const duetto::follow::AnalysisSettings &s, size_t count)
{
    return count < s.blockSamples ? 0 : (count - s.blockSamples) / s.stepSamples + 1;
}

TEST(BandExtras, AStreamGivesEveryFrameTheWholeFilesValuesAsSoonAsItEnds)
{
    const duetto::follow::AnalysisSettings s = settings();
    const std::vector<float> samples = tune(9.0);
    duetto::follow::BandExtras whole(s, false);
    whole.push(samples.data(), samples.size());
    whole.finish();
    const size_t frames = wholeFrames(s, samples.size());
    const std::vector<std::vector<double>> all = whole.all(frames);
    ASSERT_EQ(frames, all.size());

    // Every value is a share of its part: the rises' and the profile's
    // each sum to 1 once the tune sounds.
    const int rises = duetto::RefinementFeatures::onsetSize;
    int sounding = 0;
    for (const std::vector<double> &v : all) {
        ASSERT_EQ(size_t(duetto::follow::BandExtras::parts), v.size());
        double profile = 0;
        for (size_t k = size_t(rises); k < v.size(); ++k) profile += v[k];
        if (profile > 0) {
            ++sounding;
            EXPECT_NEAR(1.0, profile, 1e-9);
        }
    }
    EXPECT_GT(sounding, int(frames) / 2);

    // A live stream in pieces of every size from one sample to over a
    // window, each frame asked for once its own block has all come in, as
    // the follower asks.
    for (size_t piece : { size_t(1), size_t(97), s.stepSamples, size_t(5000) }) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        duetto::follow::BandExtras live(s, true);
        size_t pushed = 0;
        size_t next = 0;
        while (next < frames) {
            const size_t n = std::min(piece, samples.size() - pushed);
            live.push(samples.data() + pushed, n);
            pushed += n;
            for (; next < std::min(frames, wholeFrames(s, pushed)); ++next) {
                ASSERT_EQ(all[next], live.of(long(next))) << "frame " << next;
            }
        }
    }
}

TEST(BandExtras, AFramesValuesDoNotHangOnAnySampleAfterIt)
{
    const duetto::follow::AnalysisSettings s = settings();
    const std::vector<float> samples = tune(4.0);
    duetto::follow::BandExtras clean(s, false);
    clean.push(samples.data(), samples.size());
    clean.finish();
    // Loud noise from the first sample after frame n's block: no frame up
    // to n may change.
    for (size_t n : { size_t(3), size_t(40), size_t(120) }) {
        std::vector<float> changed = samples;
        const size_t end = n * s.stepSamples + s.blockSamples;
        unsigned state = 1;
        for (size_t i = end; i < changed.size(); ++i) {
            state = state * 1664525u + 1013904223u;
            changed[i] = float(state >> 8) / float(1u << 24) - 0.5f;
        }
        duetto::follow::BandExtras noisy(s, false);
        noisy.push(changed.data(), changed.size());
        noisy.finish();
        for (size_t m = 0; m <= n; ++m) EXPECT_EQ(clean.of(long(m)), noisy.of(long(m))) << "frame " << m << " of " << n;
        EXPECT_NE(clean.of(long(n + 4)), noisy.of(long(n + 4))) << "the noise changes nothing at all";
    }
}

}
