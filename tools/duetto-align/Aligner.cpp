#include "Aligner.h"

#include "AudioInput.h"
#include "DuettoRules.h"
#include "Failure.h"
#include "PluginHost.h"
#include "Refinement.h"
#include "SpectrumFeed.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

namespace duetto {

using Vamp::Plugin;
using Vamp::RealTime;

namespace {

// Frame numbers and times of one run.
class FrameClock {
public:
    FrameClock(int rateHz, size_t step, size_t block) :
        m_rate(rateHz), m_step(step), m_block(block) { }

    double offsetSec() const { return HostSpectrum::timeShiftSec(m_block, m_rate); }

    double timeOf(long frame) const { return HostSpectrum::frameTimeSec(double(frame), m_step, m_block, m_rate); }

    // The frame whose time from frame 0 is t seconds, as the plug-in wrote
    // it (to float or whole-millisecond precision, a small part of a step).
    long frameOfSec(double t) const {
        long frame = 0;
        if (!frameOfSeconds(t, m_rate, double(m_step), frame)) {
            throw Failure("the plug-in reported a time of " + std::to_string(t) +
                          " s, which is not on its frame grid");
        }
        return frame;
    }

    // The frame of a timestamp, which counts from the first block's stamp.
    long frameOfStamp(const RealTime &stamp, const RealTime &firstStamp) const {
        const RealTime t = stamp - firstStamp;
        return frameOfSec(t.sec + t.nsec / 1e9);
    }

private:
    int m_rate;
    size_t m_step;
    size_t m_block;
};

void checkRate(const AudioInput &input)
{
    if (input.fileRate() < sampleRateMin) {
        throw Failure(input.what() + " has a sample rate of " +
                      std::to_string(input.fileRate()) + " Hz, below the plug-in's minimum of " +
                      std::to_string(int(sampleRateMin)) + " Hz");
    }
}

// The plug-in counts samples in int (step × frame), so an input must stay
// below 2^31 samples at the analysis rate; samples is how many it has.
void checkLength(const AudioInput &input, int rateHz, int64_t samples)
{
    const int64_t limit = int64_t(INT_MAX) - int64_t(blockSizeRequired);
    if (samples >= limit) {
        const double hours = double(limit) / rateHz / 3600.0;
        char text[64];
        std::snprintf(text, sizeof text, "%.1f", hours);
        throw Failure(input.what() + " is too long: the plug-in takes at most " + text + " hours at " +
                      std::to_string(rateHz) + " Hz");
    }
}

std::string secondsText(double sec)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", sec);
    return text;
}

// Every warning about the inputs, in the order A, B, then the pair.
std::vector<std::string> inputWarnings(const AudioInput &a, const AudioInput &b)
{
    std::vector<std::string> warnings;
    for (const AudioInput *input : { &a, &b }) {
        warnings.insert(warnings.end(), input->warnings().begin(), input->warnings().end());
        const std::vector<std::string> content = contentWarnings(*input, "the alignment is meaningless");
        warnings.insert(warnings.end(), content.begin(), content.end());
    }
    const AudioInput &shorter = a.durationSec() < b.durationSec() ? a : b;
    const AudioInput &longer = &shorter == &a ? b : a;
    if (shorter.durationSec() * 10 < longer.durationSec()) {
        warnings.push_back(shorter.what() + " (" +
                           secondsText(shorter.durationSec()) + ") covers less than a tenth of " +
                           longer.role() + " (" + secondsText(longer.durationSec()) +
                           "): only the start of " + longer.role() + " can be matched");
    }
    return warnings;
}

using FeaturesById = std::map<std::string, const Plugin::FeatureList *>;

FeaturesById featuresById(const Plugin::OutputList &outputs, const Plugin::FeatureSet &features)
{
    static const Plugin::FeatureList none;
    FeaturesById byId;
    for (size_t i = 0; i < outputs.size(); ++i) {
        const auto found = features.find(int(i));
        byId[outputs[i].identifier] = found == features.end() ? &none : &found->second;
    }
    for (const char *id : { "path", "a_b", "b_a", "a_b_divergence", "a_b_temporatio" }) {
        if (!byId.count(id)) throw Failure(std::string("the plug-in has no output ") + id);
    }
    return byId;
}

float valueOf(const Plugin::Feature &f)
{
    if (f.values.empty()) throw Failure("the plug-in reported a feature without a value");
    return f.values[0];
}

double wholeMs(float value)
{
    return std::round(double(value) * 1000.0) / 1000.0;
}

void collectResults(Alignment &result, const FeaturesById &byId,
                    const FrameClock &clock, const RealTime &firstStamp)
{
    auto stampFrame = [&](const Plugin::Feature &f) { return clock.frameOfStamp(f.timestamp, firstStamp); };
    auto valueFrame = [&](const Plugin::Feature &f) { return clock.frameOfSec(valueOf(f)); };

    for (const Plugin::Feature &f : *byId.at("path")) {
        result.path.push_back({ clock.timeOf(valueFrame(f)), clock.timeOf(stampFrame(f)) });
    }
    for (const Plugin::Feature &f : *byId.at("a_b")) {
        result.abTimeline.push_back({ clock.timeOf(valueFrame(f)), clock.timeOf(stampFrame(f)) });
    }
    for (const Plugin::Feature &f : *byId.at("b_a")) {
        result.baTimeline.push_back({ clock.timeOf(stampFrame(f)), clock.timeOf(valueFrame(f)) });
    }
    for (const Plugin::Feature &f : *byId.at("a_b_divergence")) {
        result.divergence.push_back({ clock.timeOf(stampFrame(f)), wholeMs(valueOf(f)) });
    }
    for (const Plugin::Feature &f : *byId.at("a_b_temporatio")) {
        result.tempoRatio.push_back({ clock.timeOf(stampFrame(f)), double(valueOf(f)) });
    }

    // The plug-in ends the path one frame before the last frame of each
    // input that carries sound, and never lists the start, frame 0 of both.
    // Inputs whose sound ends within their first two frames (up to about
    // 50 ms) therefore give no points at all: their alignment is the start
    // alone.
    if (result.path.empty()) result.path.push_back({ clock.timeOf(0), clock.timeOf(0) });
    for (size_t i = 1; i < result.path.size(); ++i) {
        const TimePair &p = result.path[i - 1];
        const TimePair &q = result.path[i];
        if (q.timeASec < p.timeASec || q.timeBSec < p.timeBSec) {
            throw Failure("the plug-in returned a path that goes back in time");
        }
    }
}

}

double
longestHoldSec(const Alignment &alignment)
{
    double longest = 0.0;
    const std::vector<TimePair> &path = alignment.path;
    size_t holdA = 0;   // where the current stretch of one time of A starts
    size_t holdB = 0;   // and of one time of B
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i].timeASec != path[holdA].timeASec) holdA = i;
        if (path[i].timeBSec != path[holdB].timeBSec) holdB = i;
        longest = std::max(longest, path[i].timeBSec - path[holdA].timeBSec);
        longest = std::max(longest, path[i].timeASec - path[holdB].timeASec);
    }
    return longest;
}

bool
needsWiderZone(const Alignment &alignment, double zoneSec)
{
    return longestHoldSec(alignment) >= zoneSec / 2;
}

Alignment
alignNarrowFirst(const AlignRun &run, const ParameterValues &parameters, bool zoneGiven)
{
    const float zone = parameters.at("zonewidth");
    if (zoneGiven || zone <= narrowZoneSec) return run(parameters);
    ParameterValues narrow = parameters;
    narrow["zonewidth"] = narrowZoneSec;
    Alignment first = run(narrow);
    if (!needsWiderZone(first, narrowZoneSec)) return first;
    return run(parameters);
}

Alignment
alignNarrowFirst(const OpenInputs &open, const ParameterValues &parameters, bool zoneGiven,
                 const ProgressFunction &progress, bool refine)
{
    // The frames come with the first run; a second one reads the inputs again.
    RefinementFrames frames;
    const Alignment alignment = alignNarrowFirst([&](const ParameterValues &values) {
        const bool first = !frames.a;
        const InputPair inputs = open();
        return alignInputs(*inputs.a, *inputs.b, values, progress, refine && first ? &frames : nullptr);
    }, parameters, zoneGiven);
    if (!refine) return alignment;
    return refined(alignment, *frames.a, *frames.b);
}

namespace {

InputPair openFiles(const std::string &fileA, const std::string &fileB, bool allowTruncated)
{
    InputPair inputs { std::unique_ptr<AudioInput>(new AudioInput(fileA, "A")),
                       std::unique_ptr<AudioInput>(new AudioInput(fileB, "B")) };
    inputs.a->setAllowTruncated(allowTruncated);
    inputs.b->setAllowTruncated(allowTruncated);
    return inputs;
}

}

Alignment
alignNarrowFirst(const std::string &fileA, const std::string &fileB,
                 const ParameterValues &parameters, bool zoneGiven,
                 const ProgressFunction &progress, bool allowTruncated, bool refine)
{
    Alignment alignment = alignNarrowFirst([&] { return openFiles(fileA, fileB, allowTruncated); },
                                           parameters, zoneGiven, progress, refine);
    alignment.fileA = fileA;
    alignment.fileB = fileB;
    return alignment;
}

Alignment
alignFiles(const std::string &fileA, const std::string &fileB,
           const ParameterValues &parameters, const ProgressFunction &progress,
           bool allowTruncated)
{
    const InputPair inputs = openFiles(fileA, fileB, allowTruncated);
    Alignment result = alignInputs(*inputs.a, *inputs.b, parameters, progress);
    result.fileA = fileA;
    result.fileB = fileB;
    return result;
}

Alignment
alignInputs(AudioInput &a, AudioInput &b, const ParameterValues &parameters,
            const ProgressFunction &progress, RefinementFrames *frames)
{
    checkRate(a);
    checkRate(b);

    const int rate = analysisRateFor(a.fileRate());
    a.setOutputRate(rate);
    b.setOutputRate(rate);
    checkLength(a, rate, a.expectedOutputFrames());
    checkLength(b, rate, b.expectedOutputFrames());

    LoadedPlugin loaded = loadAligner(rate, parameters);
    Plugin &plugin = *loaded.plugin;
    const size_t step = loaded.stepSize;
    const FrameClock clock(rate, step, loaded.blockSize);

    if (frames) {
        frames->a.reset(new RefinementFeatures(rate));
        frames->b.reset(new RefinementFeatures(rate));
    }

    const double totalSec = double(std::max(a.expectedOutputFrames(), b.expectedOutputFrames())) / rate;
    const RealTime firstStamp = loaded.timestampAdjustment;

    // Block k holds samples [k × step, k × step + block) of each input, and
    // the run goes on while either input has a block starting inside it; the
    // shorter one is silence from its end on.
    std::vector<float> zeros(loaded.blockSize, 0.0f);
    HostSpectrum silenceSpectrum(loaded.blockSize, spectrumTransform);
    const std::vector<float> silence(silenceSpectrum.of(zeros.data()),
                                     silenceSpectrum.of(zeros.data()) + loaded.blockSize + 2);
    {
        SpectrumFeed feedA(a, loaded.blockSize, step, spectrumTransform, frames ? frames->a.get() : nullptr);
        SpectrumFeed feedB(b, loaded.blockSize, step, spectrumTransform, frames ? frames->b.get() : nullptr);
        for (int64_t start = 0;; start += int64_t(step)) {
            const float *spectrumA = feedA.next();
            const float *spectrumB = feedB.next();
            if (!spectrumA && !spectrumB) break;
            // A file whose length was unknown is checked as it is read.
            if (start >= int64_t(INT_MAX) - int64_t(2 * blockSizeRequired)) {
                checkLength(spectrumA ? a : b, rate, start);
            }
            const float *buffers[2] = { spectrumA ? spectrumA : silence.data(),
                                        spectrumB ? spectrumB : silence.data() };
            plugin.process(buffers, RealTime::frame2RealTime(long(start), unsigned(rate)) + firstStamp);
            if (progress && (start / int64_t(step)) % 64 == 0) progress(double(start) / rate, totalSec);
        }
    }
    if (progress) progress(totalSec, totalSec);

    const Plugin::FeatureSet remaining = plugin.getRemainingFeatures();

    Alignment result;
    result.analysisRateHz = rate;
    result.stepSamples = step;
    result.frameOffsetSec = clock.offsetSec();
    result.durationASec = a.durationSec();
    result.durationBSec = b.durationSec();
    result.parameters = parameters;
    result.warnings = inputWarnings(a, b);
    collectResults(result, featuresById(loaded.outputs, remaining), clock, firstStamp);
    return result;
}

}
