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

// Part of a pair: from frame startA of A and frame startB of B, frames
// frames of each.
struct Stretch {
    int64_t startA;
    int64_t startB;
    int64_t frames;
};

// Aligns again, with the parameters' own zone, the stretch around each hold
// of the path (see alignNarrowFirst) where the narrow zone may have lost
// the other input, and splices the result in where it meets the old path.
void realignHolds(Alignment &alignment, const OpenInputs &open, const ParameterValues &parameters,
                  const RefinementFeatures &featuresA, const RefinementFeatures &featuresB);

// alignInputs, over the whole of both inputs or, with stretch, over that
// stretch alone (its path then given in the inputs' own time).
Alignment runPlugin(AudioInput &a, AudioInput &b, const ParameterValues &parameters,
                    const ProgressFunction &progress, RefinementFrames *frames, const Stretch *stretch);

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

namespace {

// A path on the plug-in's frame grid, from frame 0 of both.
struct FramePath {
    std::vector<std::pair<long, long>> points;

    FramePath(const Alignment &alignment) {
        const double stepSec = double(alignment.stepSamples) / alignment.analysisRateHz;
        auto frameOf = [&](double t) { return std::lround((t - alignment.frameOffsetSec) / stepSec); };
        points.push_back({ 0, 0 });
        for (const TimePair &p : alignment.path) points.push_back({ frameOf(p.timeASec), frameOf(p.timeBSec) });
    }
};

// Where the path holds one input still while the other moves on: points
// first to last, the held input's frame unchanged.
struct Hold {
    size_t first;
    size_t last;
    bool holdsA;
};

// The next hold at or after point from that lasts at least minFrames.
bool nextHold(const FramePath &path, size_t from, long minFrames, Hold &hold)
{
    const auto &p = path.points;
    for (size_t i = from; i < p.size(); ++i) {
        for (const bool holdsA : { true, false }) {
            size_t j = i;
            auto held = [&](size_t k) { return holdsA ? p[k].first : p[k].second; };
            auto moving = [&](size_t k) { return holdsA ? p[k].second : p[k].first; };
            while (j + 1 < p.size() && held(j + 1) == held(i)) ++j;
            if (moving(j) - moving(i) >= minFrames) {
                hold = { i, j, holdsA };
                return true;
            }
        }
    }
    return false;
}

// Whether the input that moves on through a hold has run out there: at
// most a fifth of its refinement frames from fromSec on within 30 dB of its
// loud frames (the 95th percentile of its levels), and none after toSec.
// That is how a path that lost the other input ends: it reaches the end of
// one input's sound (or the silence the shorter input is padded with)
// while the other still has music ahead, and holds the other still.
bool runsOutFrom(const RefinementFeatures &f, double fromSec, double toSec)
{
    if (f.frames() == 0) return false;
    std::vector<float> levels(f.frames());
    for (size_t n = 0; n < f.frames(); ++n) levels[n] = f.levelDb(n);
    const size_t rank = levels.size() * 95 / 100;
    std::nth_element(levels.begin(), levels.begin() + long(rank), levels.end());
    const float loud = levels[rank];
    const double hop = double(f.hopSamples()) / f.rateHz();
    // Frames past the input's end are the silence it is padded with.
    const size_t first = size_t(std::max(0.0, (fromSec - f.offsetSec()) / hop));
    const size_t last = std::max(first, size_t(std::max(0.0, (toSec - f.offsetSec()) / hop)));
    size_t sounding = 0;
    for (size_t n = first; n <= last && n < f.frames(); ++n) {
        if (f.levelDb(n) > loud - 30.0f) ++sounding;
    }
    for (size_t n = last + 1; n < f.frames(); ++n) {
        if (f.levelDb(n) > loud - 30.0f) return false;
    }
    return sounding * 5 <= last - first + 1;
}

}

Alignment
alignNarrowFirst(const OpenInputs &open, const ParameterValues &parameters, bool zoneGiven,
                 const ProgressFunction &progress, bool refine)
{
    const float zone = parameters.at("zonewidth");
    const bool narrowFirst = !zoneGiven && zone > narrowZoneSec;
    ParameterValues narrow = parameters;
    if (narrowFirst) narrow["zonewidth"] = narrowZoneSec;
    // The refinement's frames come with the first run; they also tell
    // whether a hold is a pause.
    RefinementFrames frames;
    Alignment alignment;
    double leadInA = 0, leadInB = 0;
    {
        const InputPair inputs = open();
        alignment = runPlugin(*inputs.a, *inputs.b, narrow, progress,
                              refine || narrowFirst ? &frames : nullptr, nullptr);
        leadInA = inputs.a->leadInSec();
        leadInB = inputs.b->leadInSec();
    }
    // Every run and the refinement see the streams, lead-ins and all; the
    // result is given in the inputs' own times.
    if (narrowFirst) realignHolds(alignment, open, parameters, *frames.a, *frames.b);
    if (refine) alignment = refined(alignment, *frames.a, *frames.b);
    return withoutLeadIns(std::move(alignment), leadInA, leadInB);
}

namespace {

void
realignHolds(Alignment &alignment, const OpenInputs &open, const ParameterValues &parameters,
             const RefinementFeatures &featuresA, const RefinementFeatures &featuresB)
{
    const int rate = alignment.analysisRateHz;
    const double stepSec = double(alignment.stepSamples) / rate;
    const long holdFrames = std::lround(narrowZoneSec / 2 / stepSec);
    // The stretch realigned starts this far before the hold (in both
    // inputs, where the path allows) and ends this far after it.
    const long margin = std::lround(2.0 * parameters.at("zonewidth") / stepSec);
    const long framesA = std::lround(std::ceil(alignment.durationASec / stepSec));
    const long framesB = std::lround(std::ceil(alignment.durationBSec / stepSec));
    auto timeOf = [&](long frame) { return double(frame) * stepSec + alignment.frameOffsetSec; };

    FramePath path(alignment);
    Hold hold;
    size_t from = 1;
    bool changed = false;
    while (nextHold(path, from, holdFrames, hold)) {
        const auto &p = path.points;
        from = hold.last + 1;
        const auto &start = p[hold.first];
        const auto &end = p[hold.last];
        // Holds are most often no trouble: the moving input's lead-in
        // before the held one's first frame, the held input's end (nothing
        // of it is left to match), a pause or music of the moving input
        // that the held one does not have. The trouble is a hold where the
        // moving input has run out while the held one has not.
        if (hold.first == 0) continue;
        if (hold.holdsA ? start.first == p.back().first : start.second == p.back().second) continue;
        const bool runsOut = hold.holdsA
            ? runsOutFrom(featuresB, timeOf(start.second), timeOf(end.second))
            : runsOutFrom(featuresA, timeOf(start.first), timeOf(end.first));
        if (!runsOut) continue;

        // The stretch from the last point at least the margin before the
        // hold in both inputs (or the start).
        size_t s = hold.first;
        while (s > 0 && (p[s].first > start.first - margin || p[s].second > start.second - margin)) --s;
        const long a0 = p[s].first, b0 = p[s].second;
        long length = std::max(end.first - a0, end.second - b0) + margin;
        std::vector<std::pair<long, long>> spliced;
        while (spliced.empty()) {
            const bool toTheEnd = a0 + length >= framesA && b0 + length >= framesB;
            const Stretch stretch { a0, b0, toTheEnd ? std::max(framesA - a0, framesB - b0) + 1 : length };
            const InputPair inputs = open();
            const Alignment again = runPlugin(*inputs.a, *inputs.b, parameters, ProgressFunction(), nullptr,
                                              &stretch);
            const FramePath wide(again);
            // Where the wider zone's path meets the old one past the hold,
            // the old one takes over again.
            std::map<std::pair<long, long>, size_t> after;
            for (size_t k = hold.last + 1; k < p.size(); ++k) after[p[k]] = k;
            size_t k = 1, meets = 0;
            for (; k < wide.points.size(); ++k) {
                const auto found = after.find(wide.points[k]);
                if (found != after.end()) {
                    meets = found->second;
                    break;
                }
            }
            if (meets == 0 && !toTheEnd) {
                length *= 2;
                continue;
            }
            spliced.assign(p.begin(), p.begin() + long(s) + 1);
            for (size_t n = 1; n < wide.points.size() && (meets == 0 || n <= k); ++n) {
                if (wide.points[n].first >= spliced.back().first && wide.points[n].second >= spliced.back().second &&
                    wide.points[n] != spliced.back()) {
                    spliced.push_back(wide.points[n]);
                }
            }
            from = spliced.size();
            if (meets > 0) spliced.insert(spliced.end(), p.begin() + long(meets) + 1, p.end());
        }
        path.points = spliced;
        changed = true;
    }
    if (!changed) return;
    alignment.path.clear();
    for (size_t k = 1; k < path.points.size(); ++k) {
        alignment.path.push_back({ timeOf(path.points[k].first), timeOf(path.points[k].second) });
    }
}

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
    return withoutLeadIns(runPlugin(a, b, parameters, progress, frames, nullptr), a.leadInSec(), b.leadInSec());
}

namespace {

Alignment
runPlugin(AudioInput &a, AudioInput &b, const ParameterValues &parameters,
          const ProgressFunction &progress, RefinementFrames *frames, const Stretch *stretch)
{
    checkRate(a);
    checkRate(b);

    const int rate = analysisRateFor(a.fileRate());
    a.setOutputRate(rate);
    b.setOutputRate(rate);
    a.startWithLeadIn();
    b.startWithLeadIn();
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
    // A stretch starts at a frame of each input and lasts so many frames.
    const int64_t skipA = stretch ? stretch->startA * int64_t(step) : 0;
    const int64_t skipB = stretch ? stretch->startB * int64_t(step) : 0;
    const int64_t maxSamples = stretch ? stretch->frames * int64_t(step) : -1;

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
        SpectrumFeed feedA(a, loaded.blockSize, step, spectrumTransform, frames ? frames->a.get() : nullptr,
                           skipA, maxSamples);
        SpectrumFeed feedB(b, loaded.blockSize, step, spectrumTransform, frames ? frames->b.get() : nullptr,
                           skipB, maxSamples);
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
    // The streams' lengths, lead-ins and all, until withoutLeadIns.
    result.durationASec = a.durationSec() + a.leadInSec();
    result.durationBSec = b.durationSec() + b.leadInSec();
    result.parameters = parameters;
    result.warnings = inputWarnings(a, b);
    collectResults(result, featuresById(loaded.outputs, remaining), clock, firstStamp);
    if (stretch) {
        // The stretch's frames counted from the inputs' starts.
        for (TimePair &p : result.path) {
            p.timeASec = clock.timeOf(clock.frameOfSec(p.timeASec - clock.offsetSec()) + long(stretch->startA));
            p.timeBSec = clock.timeOf(clock.frameOfSec(p.timeBSec - clock.offsetSec()) + long(stretch->startB));
        }
    }
    return result;
}

}

}
