#include "AnalysisSettings.h"

#include "DuettoRules.h"
#include "Failure.h"
#include "RunSettings.h"

#include <string>

namespace duetto::follow {

namespace {

// Whether a run at rateHz, with the plug-in's preferred step and block,
// passes the plug-in's configuration checks.
bool
configurationAccepted(int rateHz)
{
    std::string reason;
    return RunSettings::checkConfiguration(float(rateHz), 2, size_t(stepSizeFor(float(rateHz))),
                                           size_t(blockSizeRequired), reason) == RunSettings::Accepted;
}

}

int
analysisRate(int fileRateHz)
{
    const int rate = analysisRateFor(fileRateHz);
    if (rate <= 0 || !configurationAccepted(rate)) return 0;
    return rate;
}

AnalysisSettings
analysisSettings(int fileRateHz, const duetto::ParameterValues &values, const std::string &what)
{
    const int rate = analysisRate(fileRateHz);
    if (rate == 0) {
        throw Failure(what + " has a sample rate of " + std::to_string(fileRateHz) +
                      " Hz, below what the analysis supports");
    }
    // Values that the program's options let through lie in range; one that
    // did not would be bounded here as the plug-in bounds it.
    RunSettings::Records records{float(rate)};
    for (const auto &v : values) RunSettings::setParameter(records.target(), v.first, v.second);

    const int stepSize = stepSizeFor(float(rate));
    std::string reason;
    if (RunSettings::completeForRun(records, RunSettings::stepTime(stepSize, float(rate)), stepSize,
                                    blockSizeRequired, reason) != RunSettings::Accepted) {
        throw Failure("the plug-in refuses these parameters at " + std::to_string(rate) +
                      " Hz (the search zone needs too much memory)");
    }
    AnalysisSettings settings;
    settings.rateHz = rate;
    settings.stepSamples = size_t(stepSize);
    settings.blockSamples = size_t(blockSizeRequired);
    settings.smooth = records.smooth;
    settings.extractor = records.feParams;
    settings.conditioner = records.fcParams;
    settings.matcher = records.params;
    return settings;
}

}
