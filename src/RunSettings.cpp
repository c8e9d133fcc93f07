#include "RunSettings.h"

#include "Diagnostics.h"
#include "DuettoRules.h"

#include <cmath>
#include <sstream>

namespace {

// Rates from here up (and rates that are not numbers) are refused, Hz:
// timestamps are computed at the rate rounded to an integer, which must fit
// the SDK's unsigned rate argument and must not round to 0.
const float sampleRateMax = 2147483648.f;

// A stream for one reason's text, with the number format of the
// diagnostic stream, so that the text reads as a line written there would.
class ReasonText : public std::ostringstream {
public:
    ReasonText() {
        precision(Diagnostics::stream().precision());
        flags(Diagnostics::stream().flags());
    }
};

} // namespace

// Every setting in the parameter ranges at the preferred 20 ms step fits
// (the widest, a 60 s zone with gradient limit 10, takes about 1.3 GB).
const double RunSettings::maxNewestRowsBytes = 2.0 * 1024 * 1024 * 1024;

RunSettings::Records::Records(float inputSampleRate) :
    feParams(inputSampleRate, blockSizeRequired),
    fcParams(),
    params(defaultStepTime),
    serialise(DuettoParameterTable::defaultSerialise),
    smooth(DuettoParameterTable::defaultSmooth)
{
}

std::string
RunSettings::setParameter(const DuettoParameterTable::SettingsTarget &target,
                          const std::string &identifier, float value)
{
    const DuettoParameterTable::Entry *entry = DuettoParameterTable::find(identifier);
    if (!entry) return std::string();

    ReasonText what;
    if (std::isnan(value)) {
        what << "value " << value << " for \"" << identifier << "\" ignored";
        return what.str();
    }
    if (value < entry->minValue || value > entry->maxValue) {
        const float bounded = (value < entry->minValue ? entry->minValue : entry->maxValue);
        what << "value " << value << " for \"" << identifier << "\" is outside "
             << entry->minValue << " to " << entry->maxValue << ", using " << bounded;
        value = bounded;
    }
    entry->set(target, value);
    return what.str();
}

RunSettings::Refusal
RunSettings::checkConfiguration(float inputSampleRate, size_t channels,
                                size_t stepSize, size_t blockSize, std::string &reason)
{
    ReasonText what;
    if (inputSampleRate < sampleRateMin) {
        what << "input sample rate " << inputSampleRate << " < min supported rate " << sampleRateMin;
        reason = what.str();
        return RateBelowMinimum;
    }
    if (!(inputSampleRate < sampleRateMax)) {
        what << "input sample rate " << inputSampleRate << " is not supported";
        reason = what.str();
        return RateNotSupported;
    }
    if (channels != 2) return WrongChannelCount;
    // A step of 0 would never advance through the audio.
    if (stepSize == 0 || stepSize > blockSize / 2 || blockSize != size_t(blockSizeRequired)) {
        return WrongStepOrBlock;
    }
    return Accepted;
}

float
RunSettings::stepTime(int stepSize, float inputSampleRate)
{
    return float(stepSize) / inputSampleRate;
}

RunSettings::Refusal
RunSettings::completeForRun(Records &records, float stepTimeSec, int stepSize, int blockSize,
                            std::string &reason)
{
    return completeForRun(records.feParams, records.params, stepTimeSec, stepSize, blockSize, reason);
}

RunSettings::Refusal
RunSettings::completeForRun(FeatureExtractor::Parameters &feParams, Matcher::Parameters &params,
                            float stepTimeSec, int stepSize, int blockSize, std::string &reason)
{
    params.hopTime = stepTimeSec;
    feParams.fftSize = blockSize;
    // The band's newest rows grow with the square of the search zone in
    // frames: a small step with a wide zone would ask for more memory than
    // a host can give, so such settings are refused up front.
    const double newestRowsBytes = Matcher::newestRowsBytes(params);
    if (newestRowsBytes > maxNewestRowsBytes) {
        ReasonText what;
        what << "search zone of " << params.blockTime << " s at a step of "
             << stepSize << " samples with gradient limit " << params.maxRunCount
             << " needs " << long(newestRowsBytes / 1048576.0) << " MiB for its band, more than "
             << long(maxNewestRowsBytes / 1048576.0) << " MiB";
        reason = what.str();
        return BandTooLarge;
    }
    return Accepted;
}
