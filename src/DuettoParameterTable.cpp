#include "DuettoParameterTable.h"

#include "DuettoRules.h"

namespace {

using Settings = DuettoParameterTable::Settings;
using SettingsTarget = DuettoParameterTable::SettingsTarget;

// Parameter values that the host gives as floats become enumerations and
// counts like this: 0.1 is added so that 0.95 gives 1 while 0.85 gives 0.
int
rounded(float value)
{
    return int(double(value) + 0.1);
}

// Switches are on above one half, compared strictly and in single
// precision, so that 0.5 itself is off.
bool
switchedOn(float value)
{
    return value > 0.5f;
}

} // namespace

const std::vector<DuettoParameterTable::Entry> &
DuettoParameterTable::entries()
{
    // Built on first use, so that tables of other files may read it while
    // they are built.
    static const std::vector<Entry> table = {
        { "serialise", "Serialise Plugin Invocations",
          "Reduce potential memory load at the expense of multiprocessor performance by serialising multi-threaded plugin runs",
          "", 0, 1, true, 1, {},
          [](const Settings &s) { return s.serialise ? 1.f : 0.f; },
          [](const SettingsTarget &t, float v) { t.serialise = switchedOn(v); } },
        { "framenorm", "Frame Normalisation",
          "Type of normalisation to use for frequency-domain audio features",
          "", 0, 2, true, 1, { "None", "Sum To 1", "Long-Term Average" },
          [](const Settings &s) { return float(s.fcParams.norm); },
          [](const SettingsTarget &t, float v) {
              t.fcParams.norm = FeatureConditioner::Normalisation(rounded(v));
          } },
        { "distnorm", "Distance Normalisation",
          "Type of normalisation to use for distance metric",
          "", 0, 2, true, 1, { "None", "Sum of Frames", "Log Sum of Frames" },
          [](const Settings &s) { return float(s.params.distanceNorm); },
          [](const SettingsTarget &t, float v) {
              t.params.distanceNorm = DistanceMetric::DistanceNormalisation(rounded(v));
          } },
        { "usespecdiff", "Use Spectral Difference",
          "Whether to use half-wave rectified spectral difference instead of straight spectrum",
          "", 0, 1, true, 1, {},
          [](const Settings &s) { return float(s.fcParams.order); },
          [](const SettingsTarget &t, float v) {
              t.fcParams.order = FeatureConditioner::OutputOrder(rounded(v));
          } },
        { "usechroma", "Use Chroma Frequency Map",
          "Whether to use a chroma frequency map instead of the default warped spectrogram",
          "", 0, 1, true, 1, {},
          [](const Settings &s) { return s.feParams.useChromaFrequencyMap ? 1.f : 0.f; },
          [](const SettingsTarget &t, float v) { t.feParams.useChromaFrequencyMap = switchedOn(v); } },
        { "gradientlimit", "Gradient Limit",
          "Limit of number of frames that will be accepted from one source without a frame from the other source being accepted",
          "", 1, 10, true, 1, {},
          [](const Settings &s) { return float(s.params.maxRunCount); },
          [](const SettingsTarget &t, float v) { t.params.maxRunCount = rounded(v); } },
        { "zonewidth", "Search Zone Width",
          "Width of the search zone (error margin) either side of the ongoing match position, in seconds",
          "s", 1, 60, true, 1, {},
          [](const Settings &s) { return float(s.params.blockTime); },
          [](const SettingsTarget &t, float v) { t.params.blockTime = v; } },
        // Not quantized, though its step is declared as 1 like every other.
        { "diagonalweight", "Diagonal Weight",
          "Weight applied to cost of diagonal step relative to horizontal or vertical step. The default of 2.0 is good for gross tracking of quite different performances; closer to 1.0 produces a smoother path for performances more similar in tempo",
          "", 1, 2, false, 1, {},
          [](const Settings &s) { return s.params.diagonalWeight; },
          [](const SettingsTarget &t, float v) { t.params.diagonalWeight = v; } },
        { "smooth", "Smooth Path",
          "Smooth the path by replacing steps with diagonals",
          "", 0, 1, true, 1, {},
          [](const Settings &s) { return s.smooth ? 1.f : 0.f; },
          [](const SettingsTarget &t, float v) { t.smooth = switchedOn(v); } },
    };
    return table;
}

const DuettoParameterTable::Entry *
DuettoParameterTable::find(const std::string &identifier)
{
    for (const Entry &entry : entries()) {
        if (identifier == entry.identifier) return &entry;
    }
    return nullptr;
}

float
DuettoParameterTable::defaultValue(const Entry &entry)
{
    // The rate and FFT size of the extractor's record play no part in any
    // parameter; these are the plug-in's lowest rate and only FFT block size.
    const FeatureExtractor::Parameters feParams(sampleRateMin, blockSizeRequired);
    const FeatureConditioner::Parameters fcParams;
    const Matcher::Parameters params(defaultStepTime);
    return entry.get({ feParams, fcParams, params, defaultSerialise, defaultSmooth });
}
