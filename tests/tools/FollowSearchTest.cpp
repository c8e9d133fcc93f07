// The search that finds a performer's place again after a repeat or a
// skip, through the whole of a rendered reference, for stretches of a
// performance in another sound and tempo: where it finds them, and that
// its distances taken in batches give the very matches that distances
// taken one pair at a time give.

#include "AnalysisSettings.h"
#include "AudioInput.h"
#include "FollowOptions.h"
#include "Follower.h"
#include "Relocaliser.h"
#include "Synth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using duetto::follow::Relocaliser;
using testaudio::Timbre;

const int rateHz = 44100;

// The conditioned features of samples, as the follower analyses its
// reference.
std::vector<std::vector<double>> featuresOf(const std::vector<float> &samples,
                                            const duetto::follow::AnalysisSettings &settings)
{
    duetto::SampleArray array;
    array.data = samples.data();
    array.frames = int64_t(samples.size());
    array.frameStride = sizeof(float);
    array.channelStride = sizeof(float);
    array.rateHz = rateHz;
    duetto::AudioInput input(array, "reference", "rendered");
    input.setOutputRate(settings.rateHz);
    return duetto::follow::featuresOf(input, settings).features;
}

// The same pair of matches, to the bit.
void expectSame(const Relocaliser::Match &a, const Relocaliser::Match &b)
{
    EXPECT_EQ(a.end, b.end);
    EXPECT_EQ(a.start, b.start);
    EXPECT_EQ(0, std::memcmp(&a.score, &b.score, sizeof a.score));
    EXPECT_EQ(0, std::memcmp(&a.nearScore, &b.nearScore, sizeof a.nearScore));
}

// A tune of 80 notes as the reference, played again in another timbre,
// slower or faster. Each stretch of the follower's query length, searched
// for with the follower's settings as if it had lost the performer 12 s
// away, is found on its own thread within 0.3 s of where the reference
// plays it, and clearly (below the ratio a jump needs), but for stretches
// that come back in the tune nearer that place; asked about the right
// place, the search finds nothing clearly better. Every search on the
// thread, its distances in batches, gives the match of the same search
// with its distances one pair at a time (and with the portable batches).
TEST(FollowSearchTest, FindsAStretchPlayedInAnotherSound)
{
    const duetto::follow::AnalysisSettings settings =
        duetto::follow::analysisSettings(rateHz, duetto::follow::followDefaults(), "reference");
    const duetto::follow::EstimateRule rule;
    const std::vector<testaudio::Note> tune = testaudio::makeTune(31, 80, 0.4, 0.3);
    const std::vector<std::vector<double>> reference =
        featuresOf(testaudio::render(tune, rateHz, 32.5, Timbre::Bright), settings);
    Relocaliser relocaliser(reference, rule.searchStep, settings.matcher.distanceNorm,
                            settings.matcher.diagonalWeight);
    const std::vector<std::vector<double>> coarse = Relocaliser::coarse(reference, rule.searchStep);
    const std::vector<double> tiles = Relocaliser::tiled(coarse, int(coarse.front().size()));
    const DistanceMetric metric(settings.matcher.distanceNorm);
    const double hop = settings.hopSec();
    const double step = double(rule.searchStep);
    struct Case {
        Timbre timbre;
        double tempo;   // live seconds per reference second
    };
    int found = 0;
    int searched = 0;
    for (const Case &c : { Case { Timbre::Mellow, 0.8 }, Case { Timbre::Mellow, 1.25 },
                           Case { Timbre::Organ, 0.8 }, Case { Timbre::Organ, 1.25 } }) {
        SCOPED_TRACE(std::to_string(int(c.timbre)) + " at " + std::to_string(c.tempo));
        const auto map = [&](double t) { return 0.3 + c.tempo * (t - 0.3); };
        const std::vector<std::vector<double>> live =
            featuresOf(testaudio::render(testaudio::retime(tune, map), rateHz, map(32.5) + 0.5, c.timbre), settings);
        for (double refSec = 4.0; refSec <= 28.0; refSec += 2.0) {
            // The stretch that ends at the live frame where the reference's
            // refSec is played.
            const size_t end = size_t(std::lround(map(refSec) / hop));
            ASSERT_LT(end, live.size());
            const std::vector<std::vector<double>> query(live.begin() + long(end + 1 - size_t(rule.searchFrames)),
                                                         live.begin() + long(end + 1));
            const double truth = refSec / hop;
            const double lost = truth + (refSec < 16.0 ? 600.0 : -600.0);
            for (const double around : { lost, truth }) {
                relocaliser.start(query, around, long(rule.nearFrames), rule.farPenalty);
                const Relocaliser::Match match = relocaliser.wait();
                for (const auto implementation : { DistanceMetric::ReferenceImplementation,
                                                   DistanceMetric::PortableImplementation }) {
                    Relocaliser::Match one =
                        Relocaliser::search(coarse, Relocaliser::coarse(query, rule.searchStep), metric,
                                            settings.matcher.diagonalWeight, around / step,
                                            long(std::ceil(rule.nearFrames / step)), rule.farPenalty * step,
                                            &tiles, implementation);
                    one.end = one.end * rule.searchStep + rule.searchStep - 1;
                    one.start *= rule.searchStep;
                    expectSame(one, match);
                }
                const bool clear = match.score < rule.jumpRatio * match.nearScore;
                if (around == truth) {
                    EXPECT_FALSE(clear) << "a clearly better place than the right one at " << refSec
                                        << " s: " << double(match.end) * hop << " s";
                    continue;
                }
                ++searched;
                found += std::fabs(double(match.end) - truth) <= 0.3 / hop && clear;
            }
        }
    }
    EXPECT_GE(found, searched * 3 / 4) << found << " of " << searched << " stretches found";
}

}
