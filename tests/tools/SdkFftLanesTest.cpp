// The Vamp SDK's real transform of several blocks at once against its
// transform of each.

#include "SdkFftLanes.h"
#include "Synth.h"

#include <gtest/gtest.h>
#include <vamp-sdk/FFT.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using duetto::SdkFftLanes;

// The SDK's transform of several blocks at once gives each block's
// FFTReal::forward bit for bit, at every size it takes, on loud, quiet,
// silent and impulse blocks side by side.
TEST(SdkFftLanes, GivesTheSdkTransformBitForBit)
{
    EXPECT_FALSE(SdkFftLanes::handles(2));
    EXPECT_FALSE(SdkFftLanes::handles(1800));
    EXPECT_FALSE(SdkFftLanes::handles(3 * 512));
    const size_t lanes = SdkFftLanes::lanes;
    for (size_t n = 4; n <= 8192; n *= 2) {
        ASSERT_TRUE(SdkFftLanes::handles(n)) << n;
        SdkFftLanes together(n);
        Vamp::FFTReal one{ unsigned(n) };
        std::vector<double> in(lanes * n), out(lanes * (n + 2)), expected(n + 2);
        const std::vector<float> noise = testaudio::noise(int(n), lanes * n, 1.0f);
        for (int round = 0; round < 3; ++round) {
            for (size_t i = 0; i < in.size(); ++i) in[i] = double(noise[i]) * (round == 1 ? 1e-6 : 1.0);
            std::fill(in.begin() + long(n), in.begin() + long(2 * n), 0.0);   // silence
            in[2 * n + size_t(round)] = round == 2 ? -1.0 : 1.0;               // an impulse in noise
            together.forward(in.data(), out.data());
            for (size_t b = 0; b < lanes; ++b) {
                one.forward(in.data() + b * n, expected.data());
                EXPECT_EQ(0, std::memcmp(expected.data(), out.data() + b * (n + 2), (n + 2) * sizeof(double)))
                    << n << " points, round " << round << ", block " << b;
            }
        }
    }
}

}
