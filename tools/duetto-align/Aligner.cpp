#include "Aligner.h"

#include "AudioInput.h"
#include "DuettoRules.h"
#include "Failure.h"
#include "PluginHost.h"
#include "Refinement.h"
#include "RenderedScore.h"
#include "ScoreAudio.h"
#include "ScoreRefinement.h"
#include "SpectrumFeed.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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
// A stretch would have to be longer than maxFrames frames is left as it
// is, with a warning. On a pair aligned in windows of windowFrames (0:
// in one run), so are the stretches where the path has lost the other
// input though the music goes on, kept where they match better.
void realignHolds(Alignment &alignment, const OpenInputs &open, const ParameterValues &parameters,
                  const RefinementFeatures &featuresA, const RefinementFeatures &featuresB,
                  long maxFrames, long windowFrames);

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

// What the warnings about an input go by: what reading it found, over one
// run or added up over several runs over parts of it.
struct InputSummary {
    std::string what;
    std::string role;
    double durationSec = 0;
    std::vector<std::string> warnings;   // each line once
    int64_t samplesDecoded = 0;
    int64_t nonFinite = 0;
    float peak = 0.0f;
    int64_t framesRead = 0;              // the furthest file frame any run read to

    // What a run that read input (set up with countFrom(framesRead), so
    // that no sample is counted twice) found, added to what the runs
    // before it found.
    void add(const AudioInput &input) {
        what = input.what();
        role = input.role();
        durationSec = input.durationSec();
        for (const std::string &w : input.warnings()) {
            if (std::find(warnings.begin(), warnings.end(), w) == warnings.end()) warnings.push_back(w);
        }
        samplesDecoded += input.samplesDecoded();
        nonFinite += input.nonFiniteSamples();
        peak = std::max(peak, input.peakLevel());
        framesRead = std::max(framesRead, input.framesDecoded());
    }
};

InputSummary summaryOf(const AudioInput &input)
{
    InputSummary summary;
    summary.add(input);
    return summary;
}

// Every warning about the inputs, in the order A, B, then the pair.
std::vector<std::string> inputWarnings(const InputSummary &a, const InputSummary &b)
{
    std::vector<std::string> warnings;
    for (const InputSummary *input : { &a, &b }) {
        warnings.insert(warnings.end(), input->warnings.begin(), input->warnings.end());
        const std::vector<std::string> content = contentWarnings(input->what, input->samplesDecoded,
                                                                 input->nonFinite, input->peak,
                                                                 "the alignment is meaningless");
        warnings.insert(warnings.end(), content.begin(), content.end());
    }
    const InputSummary &shorter = a.durationSec < b.durationSec ? a : b;
    const InputSummary &longer = &shorter == &a ? b : a;
    if (shorter.durationSec * 10 < longer.durationSec) {
        warnings.push_back(shorter.what + " (" +
                           secondsText(shorter.durationSec) + ") covers less than a tenth of " +
                           longer.role + " (" + secondsText(longer.durationSec) +
                           "): only the start of " + longer.role + " can be matched");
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

// The level of an input's loud frames: the 95th percentile of its
// refinement frames' levels.
float loudLevelDb(const RefinementFeatures &f)
{
    if (f.frames() == 0) return 0.0f;
    std::vector<float> levels(f.frames());
    for (size_t n = 0; n < f.frames(); ++n) levels[n] = f.levelDb(n);
    const size_t rank = levels.size() * 95 / 100;
    std::nth_element(levels.begin(), levels.begin() + long(rank), levels.end());
    return levels[rank];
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
    const float loud = loudLevelDb(f);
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

namespace {

// A point of a path on the plug-in's frame grid: A's frame, B's frame.
using FramePoint = std::pair<long, long>;

// The windows a long pair is aligned in, in frames of the plug-in: each
// window spans frames of each input, and the next one starts on the path
// of the one before where that path has come at most frames - overlap
// frames into the window in either input (or at its end, when it ends
// sooner). A plan of 0 frames aligns the pair in one run.
struct WindowPlan {
    long frames = 0;
    long overlap = 0;
    long framesA = 0;   // the streams' lengths, lead-ins and all
    long framesB = 0;
    double stepSec = 0; // between frames
};

// The window's length in seconds: windowSec, or for tests the value of
// DUETTO_ALIGN_WINDOW_SEC.
double windowLengthSec()
{
    const char *text = std::getenv("DUETTO_ALIGN_WINDOW_SEC");
    if (!text || !*text) return windowSec;
    char *end = nullptr;
    const double sec = std::strtod(text, &end);
    if (*end != '\0' || !(sec >= 1.0 && sec <= 1e6)) {
        throw Failure(std::string("DUETTO_ALIGN_WINDOW_SEC is '") + text +
                      "': give a window length in seconds, from 1 to 1000000");
    }
    return sec;
}

// How the pair of inputs (opened, not yet read) is aligned with
// parameters: in windows when both lengths are known and the longer
// stream lasts more than windowedAboveShare windows.
WindowPlan windowPlanFor(AudioInput &a, AudioInput &b, const ParameterValues &parameters)
{
    checkRate(a);
    checkRate(b);
    WindowPlan plan;
    if (!a.lengthKnown() || !b.lengthKnown()) return plan;
    const int rate = analysisRateFor(a.fileRate());
    a.setOutputRate(rate);
    b.setOutputRate(rate);
    a.startWithLeadIn();
    b.startWithLeadIn();
    const double lengthSec = windowLengthSec();
    const double longerSec = std::max(a.durationSec() + a.leadInSec(), b.durationSec() + b.leadInSec());
    if (!(longerSec > lengthSec * windowedAboveShare)) return plan;
    const double stepSec = double(stepSizeFor(float(rate))) / rate;
    plan.stepSec = stepSec;
    plan.frames = std::lround(lengthSec / stepSec);
    // A fifth of the window, and at least three zones, so that a window's
    // path has settled on the music well before the next one takes over.
    plan.overlap = std::lround(std::max(lengthSec / 5, 3.0 * double(parameters.at("zonewidth"))) / stepSec);
    plan.overlap = std::min(plan.overlap, plan.frames / 2);
    plan.framesA = std::lround(std::ceil((a.durationSec() + a.leadInSec()) / stepSec));
    plan.framesB = std::lround(std::ceil((b.durationSec() + b.leadInSec()) / stepSec));
    return plan;
}

// Gives the alignment the path of points (from the start of both, which
// the alignment does not list), at the times timeOf gives their frames.
template <typename TimeOf>
void setPath(Alignment &alignment, const std::vector<FramePoint> &points, TimeOf timeOf)
{
    alignment.path.clear();
    for (size_t k = 1; k < points.size(); ++k) {
        alignment.path.push_back({ timeOf(points[k].first), timeOf(points[k].second) });
    }
}

// How far point p lies into a window starting at start: the larger of its
// frames into A and into B.
long into(const FramePoint &p, const FramePoint &start)
{
    return std::max(p.first - start.first, p.second - start.second);
}

// Keeps the points of one of the plug-in's outputs that lie at or before
// limitSec in the input they are listed by (key), and adds those of the
// next window's after it.
template <typename Point, typename Key>
void spliceAt(std::vector<Point> &points, const std::vector<Point> &next, double limitSec, Key key)
{
    points.erase(std::remove_if(points.begin(), points.end(), [&](const Point &p) { return key(p) > limitSec; }),
                 points.end());
    for (const Point &p : next) {
        if (key(p) > limitSec) points.push_back(p);
    }
}

// Aligns the pair in the windows of plan (see alignNarrowFirst), each a
// run of the plug-in over a stretch of both inputs, and joins their
// outputs into one alignment, as runPlugin gives for the whole pair. With
// frames, the refinement's frames of both inputs are made as one run over
// the whole inputs would make them.
Alignment alignInWindows(const OpenInputs &open, const ParameterValues &parameters, const ProgressFunction &progress,
                         RefinementFrames *frames, const WindowPlan &plan)
{
    InputSummary summaryA, summaryB;
    Alignment result;
    std::vector<FramePoint> path { { 0, 0 } };   // the joined path, from the start of both
    FramePoint start { 0, 0 };                   // the window's start: a point of the path
    size_t startIndex = 0;                       // where in the path
    FramePoint before { 0, 0 };                  // the window before's start
    long beforeFrames = 0;                       // and its length (0: none)
    double totalSec = 0, reportedSec = 0;
    // One run pads the shorter stream with silence to the longer one's
    // length, endFrames, and its path ends at the last frames with sound of
    // both or, where the band does not hold that point, at the last frame
    // of both. A window's run also ends both inputs after as many frames,
    // so the last one, which reaches endFrames in the input it starts
    // sooner in, pads the other past it: a path that runs past endFrames
    // is taken up to it, and then holds the input that got there up to the
    // last frame of both.
    const long endFrames = std::max(plan.framesA, plan.framesB);
    bool pastTheEnd = false;
    for (;;) {
        Stretch window { start.first, start.second, plan.frames };
        const long earlier = std::min(start.first, start.second);
        const bool last = earlier + plan.frames >= endFrames;
        if (last) window.frames = endFrames - earlier + 1;
        Alignment run;
        {
            const InputPair inputs = open();
            inputs.a->countFrom(summaryA.framesRead);
            inputs.b->countFrom(summaryB.framesRead);
            ProgressFunction told;
            if (progress) {
                const double fromSec = double(std::max(start.first, start.second)) * plan.stepSec;
                told = [&, fromSec](double doneSec, double wholeSec) {
                    totalSec = wholeSec;
                    reportedSec = std::max(reportedSec, std::min(fromSec + doneSec, wholeSec));
                    progress(reportedSec, wholeSec);
                };
            }
            run = runPlugin(*inputs.a, *inputs.b, parameters, told, frames, &window);
            summaryA.add(*inputs.a);
            summaryB.add(*inputs.b);
        }
        const double stepSec = double(run.stepSamples) / run.analysisRateHz;
        // The window's path, from its start, up to endFrames.
        const FramePath found(run);
        std::vector<FramePoint> points { start };
        for (size_t k = 1; k < found.points.size(); ++k) {
            const FramePoint &q = found.points[k];
            if (q.first >= endFrames || q.second >= endFrames) {
                pastTheEnd = true;
                break;
            }
            if (q != points.back()) points.push_back(q);
        }

        // Joined where the two paths meet again once this one has settled
        // (a quarter of the overlap into the window) and before the window
        // before has come within a quarter of the overlap of its end; where
        // they never meet there, at this window's start.
        size_t join = startIndex, from = 0;
        if (beforeFrames > 0) {
            std::map<FramePoint, size_t> trusted;
            for (size_t k = startIndex; k < path.size() && into(path[k], before) <= beforeFrames - plan.overlap / 4;
                 ++k) {
                trusted[path[k]] = k;
            }
            for (size_t i = 1; i < points.size(); ++i) {
                if (into(points[i], start) < plan.overlap / 4) continue;
                const auto found = trusted.find(points[i]);
                if (found != trusted.end()) {
                    join = found->second;
                    from = i;
                    break;
                }
            }
        }
        path.resize(join + 1);
        path.insert(path.end(), points.begin() + long(from) + 1, points.end());
        if (beforeFrames == 0) {
            result = run;
        } else {
            const double joinASec = run.frameOffsetSec + double(path[join].first) * stepSec;
            const double joinBSec = run.frameOffsetSec + double(path[join].second) * stepSec;
            auto byA = [](const TimePair &p) { return p.timeASec; };
            auto byB = [](const TimePair &p) { return p.timeBSec; };
            auto stamp = [](const TimedValue &v) { return v.timeBSec; };
            spliceAt(result.abTimeline, run.abTimeline, joinBSec, byB);
            spliceAt(result.baTimeline, run.baTimeline, joinASec, byA);
            spliceAt(result.divergence, run.divergence, joinBSec, stamp);
            spliceAt(result.tempoRatio, run.tempoRatio, joinBSec, stamp);
        }
        if (last) break;

        // The next window starts on this one's path, where it has come
        // frames - overlap into this window; a path that ends sooner (in
        // silence in both inputs) is left at its end, and one that never
        // leaves the window's start is left diagonally.
        size_t next = join;
        while (next + 1 < path.size() && into(path[next + 1], start) <= plan.frames - plan.overlap) ++next;
        if (path[next] == start) {
            const long step = plan.frames - plan.overlap;
            path.resize(next + 1);
            path.push_back({ std::min(start.first + step, endFrames - 1), std::min(start.second + step, endFrames - 1) });
            ++next;
        }
        before = start;
        beforeFrames = window.frames;
        start = path[next];
        startIndex = next;
    }
    if (progress && totalSec > 0) progress(totalSec, totalSec);
    while (pastTheEnd && path.back() != FramePoint { endFrames - 1, endFrames - 1 }) {
        const FramePoint end = path.back();
        path.push_back(end.first < endFrames - 1 ? FramePoint { end.first + 1, end.second }
                                                 : FramePoint { end.first, end.second + 1 });
    }

    const double stepSec = double(result.stepSamples) / result.analysisRateHz;
    const double endSec = result.frameOffsetSec + double(endFrames - 1) * stepSec;
    auto past = [&](const TimePair &p) { return p.timeASec > endSec || p.timeBSec > endSec; };
    auto pastStamp = [&](const TimedValue &v) { return v.timeBSec > endSec; };
    for (std::vector<TimePair> *points : { &result.abTimeline, &result.baTimeline }) {
        points->erase(std::remove_if(points->begin(), points->end(), past), points->end());
    }
    for (std::vector<TimedValue> *values : { &result.divergence, &result.tempoRatio }) {
        values->erase(std::remove_if(values->begin(), values->end(), pastStamp), values->end());
    }
    setPath(result, path, [&](long frame) { return result.frameOffsetSec + double(frame) * stepSec; });
    result.warnings = inputWarnings(summaryA, summaryB);
    return result;
}

// The inputs as open gives them, a score's rendering shared by every pair
// opened: the windows of a long pair and the stretches aligned again each
// open their inputs afresh and pass over what lies before their start, and
// a score is then rendered once, kept as it is made, instead of again from
// its start for each.
OpenInputs sharingRenderings(const OpenInputs &open)
{
    struct Renderings {
        std::shared_ptr<RenderedScore> a, b;
    };
    const auto renderings = std::make_shared<Renderings>();
    return [open, renderings] {
        InputPair inputs = open();
        const int rate = analysisRateFor(inputs.a->fileRate());
        auto share = [rate](AudioInput &input, std::shared_ptr<RenderedScore> &rendered) {
            if (!input.score()) return;
            if (!rendered) rendered = std::make_shared<RenderedScore>(input.score(), rate, input.what());
            input.shareRendering(rendered);
        };
        share(*inputs.a, renderings->a);
        share(*inputs.b, renderings->b);
        return inputs;
    };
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
    RefinementFrames *const framesMade = refine || narrowFirst ? &frames : nullptr;
    Alignment alignment;
    double leadInA = 0, leadInB = 0;
    WindowPlan plan;
    std::shared_ptr<const Score> scoreA, scoreB;
    {
        const InputPair inputs = open();
        plan = windowPlanFor(*inputs.a, *inputs.b, narrow);
        if (plan.frames == 0) alignment = runPlugin(*inputs.a, *inputs.b, narrow, progress, framesMade, nullptr);
        leadInA = inputs.a->leadInSec();
        leadInB = inputs.b->leadInSec();
        scoreA = inputs.a->score();
        scoreB = inputs.b->score();
    }
    // Every run and the refinement see the streams, lead-ins and all; the
    // result is given in the inputs' own times. On a pair aligned in
    // windows, a stretch aligned again takes no more memory than a window,
    // and the runs share a score's rendering (given back before the
    // refinement).
    {
        const OpenInputs runs = plan.frames > 0 ? sharingRenderings(open) : open;
        if (plan.frames > 0) alignment = alignInWindows(runs, narrow, progress, framesMade, plan);
        if (narrowFirst) {
            const long maxFrames = plan.frames == 0 ? LONG_MAX : long(double(plan.frames) * narrowZoneSec / zone);
            realignHolds(alignment, runs, parameters, *frames.a, *frames.b, maxFrames, plan.frames);
        }
    }
    if (refine) alignment = refined(alignment, *frames.a, *frames.b);
    // A score against a recording: the score's notes tell where its
    // rendering's attacks are, and how late the recording's come.
    if (refine && bool(scoreA) != bool(scoreB)) {
        const bool scoreIsA = bool(scoreA);
        std::vector<double> onsets = noteOnsetsSec(scoreIsA ? *scoreA : *scoreB);
        for (double &sec : onsets) sec += scoreIsA ? leadInA : leadInB;
        alignment = withoutAttackDelay(alignment, scoreIsA, onsets, scoreIsA ? *frames.a : *frames.b,
                                       scoreIsA ? *frames.b : *frames.a);
    }
    return withoutLeadIns(std::move(alignment), leadInA, leadInB);
}

namespace {

// How a path aligned again carries on where its wide zone's stretch ends
// before it meets the old path: with narrow's zone, in stretches of
// runFrames, each begun on the path of the one before where that has come
// its length less overlapFrames (at most a quarter of it) into it, until
// one meets the old path or reaches the end of both inputs.
struct CarryOn {
    const ParameterValues *narrow = nullptr;
    long runFrames = 0;
    long overlapFrames = 0;
};

// Aligns the pair again from point s of path, with the zone of wide, over
// a stretch that starts there and lasts length frames, doubled until the
// new path meets path again past point after (where path takes over again)
// or the stretch reaches the end of both inputs (framesA, framesB). A
// stretch that would have to be longer than maxFrames: without carryOn,
// the path is not aligned again (false); with it, the new path is kept up
// to where it has come maxFrames less carryOn's overlap into its stretch,
// and carries on from there as carryOn says. On success, again holds path
// up to s, the new points, and path after the meeting; resumeAt is the
// index in again after the new points, and met the meeting's index in
// path (0 where the new path runs to the end). A stretch to the end pads
// the input it starts later in past the pair's end (both run as long as
// the one with more left): the new path stops at the frames of the old
// path's last point, past which frames belong to neither input.
bool alignAgain(const FramePath &path, size_t s, size_t after, long length, const OpenInputs &open,
                const ParameterValues &wide, long maxFrames, const CarryOn *carryOn, long framesA, long framesB,
                std::vector<FramePoint> &again, size_t &resumeAt, size_t &met)
{
    const auto &p = path.points;
    const FramePoint end = p.back();
    std::map<FramePoint, size_t> later;
    for (size_t k = after + 1; k < p.size(); ++k) later[p[k]] = k;
    again.assign(p.begin(), p.begin() + long(s) + 1);
    const ParameterValues *zone = &wide;
    long cap = maxFrames;
    for (;;) {
        const FramePoint start = again.back();
        const long toEnd = std::max(framesA - start.first, framesB - start.second) + 1;
        const bool toTheEnd = start.first + length >= framesA && start.second + length >= framesB;
        long frames = toTheEnd ? toEnd : length;
        bool capped = false;
        if (frames > cap || (carryOn && frames == cap && !toTheEnd)) {
            if (!carryOn) return false;
            frames = cap;
            capped = true;
        }
        const Stretch stretch { start.first, start.second, frames };
        Alignment run;
        {
            const InputPair inputs = open();
            run = runPlugin(*inputs.a, *inputs.b, *zone, ProgressFunction(), nullptr, &stretch);
        }
        const FramePath found(run);
        const long keep = carryOn ? frames - std::min(carryOn->overlapFrames, frames / 4) : frames;
        // Where the new path meets the old one past after, the old one
        // takes over again.
        size_t k = 1, meets = 0;
        for (; k < found.points.size(); ++k) {
            const auto hit = later.find(found.points[k]);
            if (hit != later.end()) {
                meets = hit->second;
                break;
            }
        }
        if (meets == 0 && !toTheEnd && !capped) {
            length *= 2;
            continue;
        }
        for (size_t n = 1; n < found.points.size() && (meets == 0 || n <= k); ++n) {
            const FramePoint &q = found.points[n];
            if (capped && meets == 0 && into(q, start) > keep) break;
            if (q.first > end.first || q.second > end.second) break;
            if (q.first >= again.back().first && q.second >= again.back().second && q != again.back()) {
                again.push_back(q);
            }
        }
        resumeAt = again.size();
        met = meets;
        if (meets > 0) {
            again.insert(again.end(), p.begin() + long(meets) + 1, p.end());
            return true;
        }
        if (!capped || again.back() == end) return true;
        if (again.back() == start) return false;
        zone = carryOn->narrow;
        cap = carryOn->runFrames;
        length = carryOn->runFrames;
    }
}

// How well a path matches its two inputs, point by point: the distance of
// A's pitch-class profile at each point to B's there (on) and to B's a few
// seconds either side (off), where both inputs sound (within 30 dB of
// their loud frames). A path that follows the music matches far better on
// it than off it; one that has lost the other input matches about as well
// anywhere near.
class PathMatch {
public:
    PathMatch(const RefinementFeatures &a, const RefinementFeatures &b) :
        m_a(a), m_b(b), m_quietA(loudLevelDb(a) - 30.0f), m_quietB(loudLevelDb(b) - 30.0f) { }

    // Whether both inputs sound at the times of A and B; if so, on and off.
    bool at(double timeASec, double timeBSec, double &on, double &off) const {
        if (m_a.frames() == 0 || m_b.frames() == 0) return false;
        const size_t i = frameOf(m_a, timeASec);
        const size_t j = frameOf(m_b, timeBSec);
        if (!(m_a.levelDb(i) > m_quietA) || !(m_b.levelDb(j) > m_quietB)) return false;
        const int size = RefinementFeatures::chromaSize;
        on = frameDistance(m_a.chroma(i), m_b.chroma(j), size);
        off = 0;
        for (const double shiftSec : { -6.0, -3.0, 3.0, 6.0 }) {
            off += frameDistance(m_a.chroma(i), m_b.chroma(frameOf(m_b, timeBSec + shiftSec)), size);
        }
        off /= 4;
        return true;
    }

private:
    static size_t frameOf(const RefinementFeatures &f, double timeSec) {
        const double n = std::round((timeSec - f.offsetSec()) * f.rateHz() / double(f.hopSamples()));
        return size_t(std::min(std::max(n, 0.0), double(f.frames() - 1)));
    }

    const RefinementFeatures &m_a;
    const RefinementFeatures &m_b;
    float m_quietA;
    float m_quietB;
};

// A path is taken to have lost the other input over every lostWindowSec
// of A in which both inputs sound for lostSoundSec or more and its points
// match, on average, at least lostShare as well off the path as on it
// (pairs that follow the music stay well below: about 0.4 to 0.8), and so
// do those of three of its four quarters at least lostBlockShare, each
// with a quarter of lostSoundSec of sound (not one bad moment, such as a
// piece's end matched to the next one's start).
const double lostWindowSec = 20.0;
const double lostSoundSec = 4.0;
const double lostShare = 0.85;
const double lostBlockShare = 0.8;

// The next stretch of the path, from point from on, made of lost windows
// that overlap: points first to last. Windows start every quarter window.
bool nextLost(const FramePath &path, size_t from, const PathMatch &match, double stepSec, double offsetSec,
              size_t &first, size_t &last)
{
    const auto &p = path.points;
    first = last = 0;
    const long blockFrames = std::max(1L, std::lround(lostWindowSec / 4 / stepSec));
    struct Block {
        size_t first = 0, last = 0;
        double on = 0, off = 0;
        long sounding = 0;
        bool any = false;
    };
    std::vector<Block> blocks;
    long firstBlock = -1;
    for (size_t k = std::max<size_t>(from, 1); k < p.size(); ++k) {
        const long b = p[k].first / blockFrames;
        if (firstBlock < 0) firstBlock = b;
        if (size_t(b - firstBlock) >= blocks.size()) blocks.resize(size_t(b - firstBlock) + 1);
        Block &block = blocks[size_t(b - firstBlock)];
        if (!block.any) block.first = k;
        block.any = true;
        block.last = k;
        double on = 0, off = 0;
        if (match.at(double(p[k].first) * stepSec + offsetSec, double(p[k].second) * stepSec + offsetSec, on, off)) {
            block.on += on;
            block.off += off;
            ++block.sounding;
        }
    }
    const long minSounding = std::lround(lostSoundSec / stepSec);
    const long minBlockSounding = std::lround(lostSoundSec / 4 / stepSec);
    auto lostBlock = [&](const Block &b) {
        return b.sounding >= minBlockSounding && b.on >= lostBlockShare * b.off;
    };
    bool found = false;
    for (size_t w = 0; w + 4 <= blocks.size(); ++w) {
        double on = 0, off = 0;
        long sounding = 0;
        int lostBlocks = 0;
        for (size_t b = w; b < w + 4; ++b) {
            on += blocks[b].on;
            off += blocks[b].off;
            sounding += blocks[b].sounding;
            if (lostBlock(blocks[b])) ++lostBlocks;
        }
        if (sounding >= minSounding && on >= lostShare * off && lostBlocks >= 3) {
            size_t b0 = w, b1 = w + 3;
            while (!lostBlock(blocks[b0])) ++b0;
            while (!lostBlock(blocks[b1])) --b1;
            if (!found) first = blocks[b0].first;
            last = std::max(last, blocks[b1].last);
            found = true;
        } else if (found && (!blocks[w].any || blocks[w].first > last)) {
            // The windows overlap: the stretch ends at the first window
            // that starts past its last point.
            break;
        }
    }
    return found;
}

// The mean distance on the path (PathMatch's on) over points first to
// last where both inputs sound, and how many there are.
double meanOn(const std::vector<FramePoint> &points, size_t first, size_t last, const PathMatch &match,
              double stepSec, double offsetSec)
{
    double total = 0;
    long n = 0;
    for (size_t k = first; k <= last && k < points.size(); ++k) {
        double on = 0, off = 0;
        if (match.at(double(points[k].first) * stepSec + offsetSec, double(points[k].second) * stepSec + offsetSec,
                     on, off)) {
            total += on;
            ++n;
        }
    }
    return n > 0 ? total / double(n) : 0.0;
}

void
realignHolds(Alignment &alignment, const OpenInputs &open, const ParameterValues &parameters,
             const RefinementFeatures &featuresA, const RefinementFeatures &featuresB, long maxFrames,
             long windowFrames)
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
    // The last point at least the margin before point k in both inputs (or
    // the start).
    auto marginBefore = [&](const std::vector<FramePoint> &p, size_t k) {
        size_t s = k;
        while (s > 0 && (p[s].first > p[k].first - margin || p[s].second > p[k].second - margin)) --s;
        return s;
    };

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

        const size_t s = marginBefore(p, hold.first);
        const long length = std::max(end.first - p[s].first, end.second - p[s].second) + margin;
        std::vector<FramePoint> spliced;
        size_t resumeAt = 0, met = 0;
        if (!alignAgain(path, s, hold.last, length, open, parameters, maxFrames, nullptr, framesA, framesB, spliced,
                        resumeAt, met)) {
            alignment.warnings.push_back(std::string("the path holds ") + (hold.holdsA ? "A" : "B") +
                                         " still from " + secondsText(timeOf(hold.holdsA ? start.second : start.first)) +
                                         " of " + (hold.holdsA ? "B" : "A") + ", where it may have lost " +
                                         (hold.holdsA ? "B" : "A") + ", but the stretch there is too long to align "
                                         "again on a pair this long: it is kept as the narrow zone aligned it");
            continue;
        }
        path.points = spliced;
        from = resumeAt;
        changed = true;
    }

    // Then, on a pair aligned in windows, the stretches where the path
    // matches about as well off it as on it though the music goes on (see
    // nextLost): each is aligned again as a hold is, from the margin before
    // it to the margin after it and on until the new path meets the old
    // one; where that would take more memory than a window, the wider
    // zone's path carries on with the narrow zone. The new path is kept
    // where it matches better: where both inputs sound, its mean distance
    // is lower than the old one's over the same stretch.
    if (windowFrames == 0) {
        if (changed) setPath(alignment, path.points, timeOf);
        return;
    }
    const PathMatch match(featuresA, featuresB);
    ParameterValues narrow = parameters;
    narrow["zonewidth"] = narrowZoneSec;
    CarryOn carryOn;
    carryOn.narrow = &narrow;
    carryOn.overlapFrames = margin;
    carryOn.runFrames = windowFrames;
    size_t first = 0, last = 0;
    from = 1;
    while (nextLost(path, from, match, stepSec, alignment.frameOffsetSec, first, last)) {
        const auto &p = path.points;
        const size_t s = marginBefore(p, first);
        const long length = std::max(p[last].first - p[s].first, p[last].second - p[s].second) + margin;
        std::vector<FramePoint> again;
        size_t resumeAt = 0, met = 0;
        from = last + 1;
        if (!alignAgain(path, s, last, length, open, parameters, maxFrames, &carryOn, framesA, framesB, again,
                        resumeAt, met)) {
            continue;
        }
        const size_t oldLast = met > 0 ? met : p.size() - 1;
        const double before = meanOn(p, s + 1, oldLast, match, stepSec, alignment.frameOffsetSec);
        const double after = meanOn(again, s + 1, resumeAt - 1, match, stepSec, alignment.frameOffsetSec);
        if (!(after < before)) continue;
        path.points = again;
        from = resumeAt;
        changed = true;
    }
    if (changed) setPath(alignment, path.points, timeOf);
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

    // Frames made by an earlier run over another part of the inputs are
    // fed on from where that run left them (SpectrumFeed).
    if (frames && !frames->a) {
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
    result.warnings = inputWarnings(summaryOf(a), summaryOf(b));
    collectResults(result, featuresById(loaded.outputs, remaining), clock, firstStamp);
    if (stretch) {
        // The stretch's frames counted from the inputs' starts.
        auto inA = [&](double t) { return clock.timeOf(clock.frameOfSec(t - clock.offsetSec()) + long(stretch->startA)); };
        auto inB = [&](double t) { return clock.timeOf(clock.frameOfSec(t - clock.offsetSec()) + long(stretch->startB)); };
        for (std::vector<TimePair> *points : { &result.path, &result.abTimeline, &result.baTimeline }) {
            for (TimePair &p : *points) p = { inA(p.timeASec), inB(p.timeBSec) };
        }
        // The divergence is a time of A less one of B, in whole ms.
        const double shiftSec = clock.timeOf(long(stretch->startA)) - clock.timeOf(long(stretch->startB));
        for (TimedValue &d : result.divergence) d = { inB(d.timeBSec), std::round((d.value + shiftSec) * 1000.0) / 1000.0 };
        for (TimedValue &t : result.tempoRatio) t.timeBSec = inB(t.timeBSec);
    }
    return result;
}

}

}
