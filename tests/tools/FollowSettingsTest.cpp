// The follower's analysis settings, asked for from several threads at once
// as the accuracy benchmark does.

#include "AnalysisSettings.h"
#include "FollowOptions.h"

#include <gtest/gtest.h>

#include <iostream>
#include <thread>
#include <vector>

// Each probe of the plug-in hides its diagnostic lines by swapping the
// error stream's buffer for a while; probes on other threads must neither
// see each other's buffers nor leave the stream on one of them.
TEST(FollowSettings, ProbesOnManyThreadsLeaveTheErrorStreamAsItWas)
{
    std::streambuf *const before = std::cerr.rdbuf();
    const duetto::ParameterValues values = duetto::follow::followDefaults();
    std::vector<std::thread> threads;
    std::vector<size_t> steps(8);
    for (size_t t = 0; t < steps.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 40; ++k) {
                steps[t] = duetto::follow::analysisSettings(44100, values, "A").stepSamples;
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(before, std::cerr.rdbuf());
    for (size_t step : steps) EXPECT_EQ(882u, step);
}
