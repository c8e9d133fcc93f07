/*
 * Checks how run settings are accepted, bounded or refused, and where diagnostic lines are
 * written. The settings tests follow the path of a run: a configuration is checked first, named
 * parameters are then stored through a Records target, and completeForRun adds the step and block
 * last, when the size of the band can be judged. Refusals come back as a code with a reason text,
 * parameter problems as a returned message. The last test switches the stream that Diagnostics
 * holds for the whole program, so it has to put it back.
 */
#include "CerrCapture.h"
#include "Diagnostics.h"
#include "DuettoRules.h"
#include "FeatureConditioner.h"
#include "RunSettings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace {

TEST(RunSettingsTest, ConfigurationsAreCheckedInOrder)
{
    // An empty reason is an expectation too: only the rate refusals explain themselves in text,
    // while a wrong channel count, step or block leaves the string empty.
    struct Case {
        float rate;
        size_t channels, step, block;
        RunSettings::Refusal expected;
        const char *reason;
    };
    // Rows with several faults pin the order: 1 channel with step 0 and block 1024 is reported as
    // the channel count. Steps 1024 and 1025 pin the upper limit at half the 2048 block.
    const Case cases[] = {
        { 44100, 2, 882, 2048, RunSettings::Accepted, "" },
        { 5000, 2, 100, 2048, RunSettings::Accepted, "" },
        { 44100, 2, 1024, 2048, RunSettings::Accepted, "" },
        // The rate is looked at before anything else.
        { 4000, 1, 0, 1024, RunSettings::RateBelowMinimum, "input sample rate 4000 < min supported rate 5000" },
        { 3e9f, 2, 882, 2048, RunSettings::RateNotSupported, "input sample rate 3e+09 is not supported" },
        { std::nanf(""), 2, 882, 2048, RunSettings::RateNotSupported, "input sample rate nan is not supported" },
        { 44100, 1, 0, 1024, RunSettings::WrongChannelCount, "" },
        { 44100, 3, 882, 2048, RunSettings::WrongChannelCount, "" },
        { 44100, 2, 1025, 2048, RunSettings::WrongStepOrBlock, "" },
        { 44100, 2, 0, 2048, RunSettings::WrongStepOrBlock, "" },
        { 44100, 2, 512, 1024, RunSettings::WrongStepOrBlock, "" },
    };
    for (const Case &c : cases) {
        std::string reason;
        EXPECT_EQ(RunSettings::checkConfiguration(c.rate, c.channels, c.step, c.block, reason), c.expected)
            << c.rate << " Hz, " << c.channels << " channels, step " << c.step << ", block " << c.block;
        EXPECT_EQ(reason, c.reason);
    }
}

TEST(RunSettingsTest, ValuesOutsideTheRangeAreBoundedAndNotANumberIsLeftOut)
{
    RunSettings::Records records{44100};
    EXPECT_EQ(RunSettings::setParameter(records.target(), "zonewidth", 12.5f), "");
    EXPECT_EQ(records.params.blockTime, 12.5);
    EXPECT_EQ(RunSettings::setParameter(records.target(), "zonewidth", 70.f),
              "value 70 for \"zonewidth\" is outside 1 to 60, using 60");
    EXPECT_EQ(records.params.blockTime, 60.0);
    EXPECT_EQ(RunSettings::setParameter(records.target(), "gradientlimit", std::nanf("")),
              "value nan for \"gradientlimit\" ignored");
    // Nothing has set this field before, so 3 is what fresh records hold, and the refused value
    // left it alone.
    EXPECT_EQ(records.params.maxRunCount, 3);
    // An unknown name also gives an empty message, so an empty result does not prove that a value
    // was stored.
    EXPECT_EQ(RunSettings::setParameter(records.target(), "nosuchparameter", 5.f), "");
}

TEST(RunSettingsTest, RunRecordsTakeTheStepAndBlockAndRefuseABandTooLarge)
{
    RunSettings::Records records{44100};
    std::string reason;
    const float stepTime = RunSettings::stepTime(882, 44100);
    EXPECT_EQ(stepTime, 882.f / 44100.f);
    EXPECT_EQ(RunSettings::completeForRun(records, stepTime, 882, 2048, reason), RunSettings::Accepted);
    // The step time is a float widened to double; comparing with the double 882.0 / 44100 would
    // fail on the rounding.
    EXPECT_EQ(records.params.hopTime, double(stepTime));
    EXPECT_EQ(records.feParams.fftSize, 2048);

    // A 60 s zone at the smallest step the block allows a 5 kHz input.
    RunSettings::Records wide{5000};
    RunSettings::setParameter(wide.target(), "zonewidth", 60);
    RunSettings::setParameter(wide.target(), "gradientlimit", 10);
    EXPECT_EQ(RunSettings::completeForRun(wide, RunSettings::stepTime(1, 5000), 1, 2048, reason),
              RunSettings::BandTooLarge);
    // The size in MiB is left unchecked: only the text on either side of it is matched.
    EXPECT_NE(reason.find("search zone of 60 s at a step of 1 samples with gradient limit 10 needs "),
              std::string::npos) << reason;
    EXPECT_NE(reason.find(" MiB for its band, more than 2048 MiB"), std::string::npos) << reason;
}

TEST(DiagnosticsTest, LinesGoToTheStreamAProgramSetsAndBackToTheErrorStream)
{
    FeatureConditioner conditioner{FeatureConditioner::Parameters()};
    // Sets the feature size to 4, which the later vectors of 3 then contradict.
    conditioner.process(std::vector<double>(4, 1.0));
    const std::string line =
        "ERROR: FeatureConditioner::process: feature size 3 differs from previous feature size 4";

    std::ostringstream own;
    CerrCapture cerr;
    Diagnostics::setStream(&own);
    conditioner.process(std::vector<double>(3, 1.0));
    Diagnostics::setStream(nullptr);
    EXPECT_EQ(cerr.text(), "");
    EXPECT_EQ(own.str().rfind(line, 0), 0u) << own.str();

    // The same line is expected again, still naming 4 as the previous size, so a mismatched vector
    // must not replace the remembered size.
    conditioner.process(std::vector<double>(3, 1.0));
    EXPECT_EQ(cerr.text().rfind(line, 0), 0u) << cerr.text();
}

}
