// The conditioner's outputs over short frame sequences: order, normalisation,
// silence gating, the long-term average, restart by assignment and the refusal
// of a frame of another length. Frames are P(k) = (0, k, 2k, 3k), total 6k,
// chosen so that every expected output is exact.

#include "FeatureConditioner.h"

#include "CerrCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

namespace {

static_assert(std::is_copy_assignable<FeatureConditioner>::value,
              "a conditioner restarts by assignment of a fresh one");

using Frame = std::vector<double>;

Frame P(double k) { return { 0.0, k, 2.0 * k, 3.0 * k }; }

const Frame zero { 0.0, 0.0, 0.0, 0.0 };

FeatureConditioner::Parameters params(FeatureConditioner::Normalisation norm,
                                      FeatureConditioner::OutputOrder order,
                                      double silenceThreshold)
{
    FeatureConditioner::Parameters p;
    p.norm = norm;
    p.order = order;
    p.silenceThreshold = silenceThreshold;
    return p;
}

struct Step {
    Frame in;
    Frame out;
};

void expectOutputs(FeatureConditioner &fc, const std::vector<Step> &steps)
{
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(fc.process(steps[i].in), steps[i].out) << "frame " << i;
    }
}

// Each row runs its first frames through a conditioner with silence threshold
// 1, then assigns it a fresh conditioner with threshold 7 and runs the second
// frames. After the restart P(1) (total 6) is silent, the first frame is
// compared with zeros again, and a difference is gated and normalised by the
// raw input total, not by its own.
TEST(FeatureConditioner, OrderNormalisationSilenceAndRestart)
{
    using FC = FeatureConditioner;
    const Frame sum1 { 0.0, 1.0 / 6, 1.0 / 3, 1.0 / 2 };
    const Frame half { 0.0, 1.0 / 12, 1.0 / 6, 1.0 / 4 };
    struct Row {
        const char *name;
        FC::Normalisation norm;
        FC::OutputOrder order;
        std::vector<Step> first;
        std::vector<Step> afterRestart;
    };
    const Row rows[] = {
        { "none, features", FC::NoNormalisation, FC::OutputFeatures,
          { { P(1), P(1) }, { P(2), P(2) } },
          { { P(1), zero }, { P(2), P(2) } } },
        { "none, rectified", FC::NoNormalisation, FC::OutputRectifiedDerivative,
          { { P(1), P(1) }, { P(2), P(1) }, { P(1), zero } },
          { { P(1), zero }, { P(2), P(1) }, { P(1), zero }, { P(2), P(1) } } },
        { "none, derivative", FC::NoNormalisation, FC::OutputDerivative,
          { { P(1), P(1) }, { P(2), P(1) }, { P(1), P(1) } },
          { { P(1), zero }, { P(3), P(2) }, { P(2), P(1) }, { P(1), zero } } },
        { "sum 1, features", FC::NormaliseToSum1, FC::OutputFeatures,
          { { P(1), sum1 }, { P(2), sum1 } },
          { { P(1), zero }, { P(2), sum1 } } },
        { "sum 1, rectified", FC::NormaliseToSum1, FC::OutputRectifiedDerivative,
          { { P(1), sum1 }, { P(2), half }, { P(1), zero } },
          { { P(1), zero }, { P(2), half }, { P(1), zero }, { P(2), half } } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        FeatureConditioner fc(params(row.norm, row.order, 1.0));
        expectOutputs(fc, row.first);
        fc = FeatureConditioner(params(row.norm, row.order, 7.0));
        expectOutputs(fc, row.afterRestart);
    }
}

TEST(FeatureConditioner, TotalEqualToThresholdIsSilent)
{
    FeatureConditioner atThreshold(params(FeatureConditioner::NoNormalisation,
                                          FeatureConditioner::OutputFeatures, 6.0));
    EXPECT_EQ(atThreshold.process(P(1)), zero);

    FeatureConditioner justBelow(params(FeatureConditioner::NoNormalisation,
                                        FeatureConditioner::OutputFeatures, 5.999));
    EXPECT_EQ(justBelow.process(P(1)), P(1));
}

// The average starts at the first non-zero total (all-zero frames before it
// leave it unset), so that frame comes out divided by its own total; after
// that every frame, silent or not, moves it by the decay: with decay 0.75 and
// threshold 7, totals 12, 6, 18 give averages 12, 10.5, 12.375.
TEST(FeatureConditioner, LongTermAverageStartsAtFirstEnergyAndFollowsEveryFrame)
{
    FeatureConditioner::Parameters p = params(FeatureConditioner::NormaliseToLTAverage,
                                              FeatureConditioner::OutputFeatures, 7.0);
    p.decay = 0.75;
    FeatureConditioner fc(p);
    expectOutputs(fc, {
        { zero, zero },
        { P(2), { 0.0, 2.0 / 12, 4.0 / 12, 6.0 / 12 } },
        { P(1), zero },
        { P(3), { 0.0, 3.0 / 12.375, 6.0 / 12.375, 9.0 / 12.375 } },
    });
}

TEST(FeatureConditioner, EmptyFrameLeavesAFreshConditionerFresh)
{
    CerrCapture cerr;
    FeatureConditioner fc(params(FeatureConditioner::NormaliseToLTAverage,
                                 FeatureConditioner::OutputRectifiedDerivative, 0.01));
    EXPECT_EQ(fc.process(Frame()), Frame());
    // Still compared with zeros, and the average still unset.
    EXPECT_EQ(fc.process(P(1)), (Frame { 0.0, 1.0 / 6, 2.0 / 6, 3.0 / 6 }));
    EXPECT_EQ(cerr.text(), "");
}

// A frame of another length is reported and returned as it came, without
// touching the previous frame or the average: with decay 0.5 the next P(2)
// is compared with P(1) and divided by (6 + 12) / 2.
TEST(FeatureConditioner, FrameOfAnotherLengthIsRefusedAndReported)
{
    FeatureConditioner::Parameters p = params(FeatureConditioner::NormaliseToLTAverage,
                                              FeatureConditioner::OutputRectifiedDerivative,
                                              0.01);
    p.decay = 0.5;
    FeatureConditioner fc(p);
    EXPECT_EQ(fc.process(P(1)), (Frame { 0.0, 1.0 / 6, 2.0 / 6, 3.0 / 6 }));

    const Frame wrong { 100.0, 200.0, 300.0 };
    {
        CerrCapture cerr;
        EXPECT_EQ(fc.process(wrong), wrong);
        EXPECT_EQ(cerr.text(), "ERROR: FeatureConditioner::process: feature size 3 "
                               "differs from previous feature size 4\n");
    }

    EXPECT_EQ(fc.process(P(2)), (Frame { 0.0, 1.0 / 9, 2.0 / 9, 3.0 / 9 }));
}

}
