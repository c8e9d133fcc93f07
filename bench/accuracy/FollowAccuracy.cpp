// accuracy-follow CORPUS [options] [SETTING ...]
//
// The live follower on the accuracy corpus: for every pair listed in
// CORPUS/pairs.tsv, B is followed as the live performance against A as the
// reference, in process, through duetto-follow's own live step, and scored
// causally: at each ground-truth point, the estimate of the last live frame
// whose time is at or before the point's time in B, against its time in A.
//
// A SETTING is a label and a comma-separated list of changes from the
// follower's defaults, "label:zonewidth=20,back=3" (plug-in parameters by
// identifier; for the estimate rule "offset" lengthOffset, "straight"
// straightShare, "window"
// windowFrames, "weight" windowWeight, "tempo" tempoFrames, "start"
// startRatio, "excess" startExcess, "roomexcess" startRoomExcess, "history" startHistory, "quiet"
// quietRatio, "peak" peakFrames, "back" maxBackFrames, "ahead"
// aheadFrames, "opening" openingFrames, "kept" silenceKept, "steady" steady (0 or 1), "gap"
// backGapFrames, "hold" backHoldFrames; for the searches "search"
// searchFrames (0: none), "step", "every", "delay", "jumpmin", "ratio"
// jumpRatio, "near", "agree", "confirm", "tempotol", "votes" voteFrames,
// "far" farPenalty, "verify" verifyFrames (0: jump without tracking),
// "vratio", "line", "offsets", "tempofactor", "loss" lossRatio, "level",
// "samples" levelSamples, "wins" lastingWins (0: none), "winratio",
// "winloss", "winframes"; for held chords "onset" onsetThreshold, "onsetfloor",
// "onsetframes", "onsetgap", "carry" carryRate (0: none), "margin"
// carryMarginFrames, "onsetweight" (0: none), "onsetnear"; for the band's
// extras "bandonset" bandOnsetWeight, "bandchroma" bandChromaWeight (0 and 0:
// the conditioned features alone); for the band's rate "stretch"
// stretchFrames (0: one row a frame), "stretchafter", "stretchshare",
// "stretchstep", "stretchback");
// none: the defaults alone. One summary line per setting and
// kind of pair, and one of the jumps taken: how many landed within 1 s of
// the true place, and how many left a place within 1 s of it for one that
// was not (with --pairs, each jump as live time:from>to, + landed, ! left
// the true place, - neither).
//
//   --jobs N          pairs followed at once (default: all cores)
//   --offline DIR     also score duetto-align's paths DIR/NAME.csv the same
//                     way (the last path point at or before each B time)
//   --pairs         also print one line per pair for each setting
//   --band-path     also score, the same way, the band's own back-tracked
//                   path at the end of each pair (the final path, as
//                   --final writes it), labelled LABEL/band: where it is
//                   good and the printed positions are not, the reading of
//                   the frontier lost the place; where both are bad, the
//                   band did
//   --band-lag N    also score what the band's path says of each live
//                   frame N live frames later (the path into the cell the
//                   estimate is read from then, traced back N frames),
//                   labelled LABEL/lagN; may be repeated: how long the band
//                   takes to settle where the performer was
//   --misses        also where the misses are: per kind of pair, the points
//                   by how long the note or chord before them was held (the
//                   time in A since the point before), their share within
//                   200 ms, signed median, and shares behind and ahead
//   --jumps         the jump corpus instead: each pair's B with one stretch
//                   of 8 to 15 s repeated or skipped (in turn) about a third
//                   of the way through, the ground truth moved with the
//                   splice; scored as above, and besides: how long after the
//                   jump until every point of the next 3 s is within 200 ms
//                   (re-locked), and the points outside the 5 s after it.
//                   Without --jumps, a setting with searches also counts the
//                   points within 200 ms without searches and not with them.
//   --bound         with --jumps: the bound a search can reach with the
//                   band as it is: up to the cut the follower on the spliced
//                   B, from the cut on the follower on B itself, at the same
//                   music (as if the follower had found the performer at
//                   the cut, with the band it has when it follows straight
//                   through); no jumps are counted.
//   --score         the score pairs instead: each synthesized pair's score
//                   (score.mid, rendered) as the reference, B live, scored
//                   against score-truth.csv (every distinct onset at its
//                   written time and its time in B); --offline then names
//                   duetto-align's paths of the score pairs.
//   --known-tempo   the reference stretched to each pair's mean tempo (from
//                   its truth's first and last points) before it is
//                   followed, and its positions turned back: what a
//                   follower that knew the performer's tempo ahead would do.
//   --searches      with --jumps: no following; the searches alone, after
//                   each jump, for query windows of 0.5 to 6 s ending every
//                   0.1 s over the 10 s after it: how often the best match
//                   is within 0.3 s of the true place (time-warped pairs,
//                   synthesized pairs, all), how soon after the jump it
//                   first is, the true place's score over the best, and
//                   each search's processor time per minute of reference,
//                   its distances in batches as the follower's (or with
//                   --pairwise one pair at a time).
//   --chroma        with --searches: the 12 pitch classes of the chroma
//                   map, normalised to sum 1, instead of the band's features.

#include "AccuracyScore.h"
#include "AudioInput.h"
#include "FollowOptions.h"
#include "Follower.h"
#include "LiveFollow.h"
#include "Relocaliser.h"
#include "Diagnostics.h"
#include "DistanceMetric.h"
#include "FeatureExtractor.h"
#include "FeatureConditioner.h"
#include "HostSpectrum.h"

#include <algorithm>
#include <optional>
#include <atomic>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using accuracy::TimePair;
using duetto::follow::AnalysisSettings;
using duetto::follow::EstimateRule;
using duetto::follow::Follower;

namespace {

struct Pair {
    std::string name, kind;
};

struct Setting {
    std::string label;
    duetto::ParameterValues parameters = duetto::follow::followDefaults();
    EstimateRule rule;
};

std::vector<Pair> readPairs(const std::string &corpus)
{
    std::vector<Pair> pairs;
    std::ifstream in(corpus + "/pairs.tsv");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Pair p;
        if (std::getline(fields, p.name, '\t') && std::getline(fields, p.kind, '\t')) pairs.push_back(p);
    }
    return pairs;
}

Setting parseSetting(const std::string &text)
{
    Setting s;
    const size_t colon = text.find(':');
    s.label = text.substr(0, colon);
    if (colon == std::string::npos) return s;
    std::istringstream changes(text.substr(colon + 1));
    std::string change;
    while (std::getline(changes, change, ',')) {
        const size_t eq = change.find('=');
        if (eq == std::string::npos) throw std::runtime_error("bad change " + change);
        const std::string key = change.substr(0, eq);
        const double value = std::atof(change.substr(eq + 1).c_str());
        if (key == "offset") {
            s.rule.lengthOffset = value;
        } else if (key == "straight") {
            s.rule.straightShare = value;
        } else if (key == "window") {
            s.rule.windowFrames = int(value);
        } else if (key == "weight") {
            s.rule.windowWeight = value;
        } else if (key == "tempo") {
            s.rule.tempoFrames = int(value);
        } else if (key == "quiet") {
            s.rule.quietRatio = value;
        } else if (key == "skip") {
            s.rule.skipQuiet = value != 0;
        } else if (key == "start") {
            s.rule.startRatio = value;
        } else if (key == "excess") {
            s.rule.startExcess = value;
        } else if (key == "roomexcess") {
            s.rule.startRoomExcess = value;
        } else if (key == "history") {
            s.rule.startHistory = long(value);
        } else if (key == "peak") {
            s.rule.peakFrames = int(value);
        } else if (key == "kept") {
            s.rule.silenceKept = int(value);
        } else if (key == "ahead") {
            s.rule.aheadFrames = int(value);
        } else if (key == "opening") {
            s.rule.openingFrames = int(value);
        } else if (key == "steady") {
            s.rule.steady = value != 0;
        } else if (key == "gap") {
            s.rule.backGapFrames = value;
        } else if (key == "hold") {
            s.rule.backHoldFrames = int(value);
        } else if (key == "search") {
            s.rule.searchFrames = int(value);
        } else if (key == "slow") {
            s.rule.pauseSlowdown = value;
        } else if (key == "step") {
            s.rule.searchStep = int(value);
        } else if (key == "every") {
            s.rule.searchEveryFrames = int(value);
        } else if (key == "delay") {
            s.rule.searchDelayFrames = int(value);
        } else if (key == "jumpmin") {
            s.rule.jumpMinFrames = value;
        } else if (key == "ratio") {
            s.rule.jumpRatio = value;
        } else if (key == "near") {
            s.rule.nearFrames = value;
        } else if (key == "agree") {
            s.rule.agreeingSearches = int(value);
        } else if (key == "far") {
            s.rule.farPenalty = value;
        } else if (key == "verify") {
            s.rule.verifyFrames = int(value);
        } else if (key == "vratio") {
            s.rule.verifyRatio = value;
        } else if (key == "line") {
            s.rule.lineFrames = int(value);
        } else if (key == "offsets") {
            s.rule.lineOffsets = int(value);
        } else if (key == "loss") {
            s.rule.lossRatio = value;
        } else if (key == "wins") {
            s.rule.lastingWins = int(value);
        } else if (key == "winratio") {
            s.rule.lastingRatio = value;
        } else if (key == "winloss") {
            s.rule.lastingLoss = value;
        } else if (key == "winframes") {
            s.rule.lastingFrames = value;
        } else if (key == "level") {
            s.rule.levelWeight = value;
        } else if (key == "samples") {
            s.rule.levelSamples = int(value);
        } else if (key == "tempofactor") {
            s.rule.tempoFactor = value;
        } else if (key == "tempotol") {
            s.rule.tempoTolerance = value;
        } else if (key == "votes") {
            s.rule.voteFrames = value;
        } else if (key == "confirm") {
            s.rule.confirmFrames = value;
        } else if (key == "onset") {
            s.rule.onsetThreshold = value;
        } else if (key == "onsetfloor") {
            s.rule.onsetFloor = value;
        } else if (key == "onsetframes") {
            s.rule.onsetFrames = int(value);
        } else if (key == "onsetgap") {
            s.rule.onsetGapFrames = int(value);
        } else if (key == "carry") {
            s.rule.carryRate = value;
        } else if (key == "onsetweight") {
            s.rule.onsetWeight = value;
        } else if (key == "bandonset") {
            s.rule.bandOnsetWeight = value;
        } else if (key == "bandchroma") {
            s.rule.bandChromaWeight = value;
        } else if (key == "onsetnear") {
            s.rule.onsetNearFrames = long(value);
        } else if (key == "margin") {
            s.rule.carryMarginFrames = value;
        } else if (key == "stretch") {
            s.rule.stretchFrames = int(value);
        } else if (key == "stretchafter") {
            s.rule.stretchAfter = int(value);
        } else if (key == "stretchstep") {
            s.rule.stretchStep = value;
        } else if (key == "stretchback") {
            s.rule.stretchBackFrames = int(value);
        } else if (key == "stretchshare") {
            s.rule.stretchShare = value;
        } else if (key == "back") {
            s.rule.maxBackFrames = value;
        } else if (duetto::findParameter(key)) {
            s.parameters[key] = float(value);
        } else {
            throw std::runtime_error("unknown setting " + key);
        }
    }
    return s;
}

// A live performance that leaves B at cutSec and goes on from resumeSec:
// back (a repeat) when resumeSec is earlier, forward (a skip) when later.
struct Jump {
    double cutSec = -1;   // < 0: B as it is
    double resumeSec = 0;
};

// The reference of a pair's folder, and its ground truth: A, or the score.
std::string referenceFile = "a.wav";
std::string truthFile = "truth.csv";
bool knownTempo = false;

// (live time, reference time) for every live frame, as duetto-follow
// gives them: through its own live step (LiveFollow), fed the live file in
// hops as a live source would feed it.
// A jump the follower took: the live time, and the reference times it
// left and went to.
struct JumpTaken {
    double liveSec, fromSec, toSec;
};

// With bandPath, the band's own back-tracked path at the end as well
// (Follower::finalPath, the band keeping every row), as lines of (time in
// B, time in A) in order of B; and for each of bandLags, what the band's
// path says of each live frame that many live frames later
// (Follower::pathBefore), the same way.
std::vector<int> bandLags;
std::vector<TimePair> follow(const std::string &dir, const Setting &setting, const Jump &jump = Jump(),
                             std::vector<JumpTaken> *jumpsTaken = nullptr,
                             std::vector<TimePair> *bandPath = nullptr,
                             std::vector<std::vector<TimePair>> *lagged = nullptr)
{
    duetto::AudioInput a(dir + "/" + referenceFile, "reference");
    duetto::AudioInput b(dir + "/b.wav", "live");
    const AnalysisSettings settings = duetto::follow::analysisSettings(a.fileRate(), setting.parameters, "A");
    b.setOutputRate(settings.rateHz);
    duetto::follow::ReferenceFrames reference = duetto::follow::referenceFeatures(a, settings, "A");
    // With knownTempo, the reference stretched to the pair's mean tempo (a
    // frame of it repeated or left out as the stretch falls), and so are
    // its onsets; its positions are turned back into the reference's time.
    double stretch = 1.0;
    std::optional<std::vector<long>> onsets = duetto::follow::referenceOnsets(a, settings);
    if (knownTempo) {
        std::vector<TimePair> truth;
        std::string error;
        if (!accuracy::readTimePairs(dir + "/" + truthFile, truth, error) || truth.size() < 2) {
            throw std::runtime_error("no truth to take the tempo from: " + error);
        }
        stretch = (truth.back().second - truth.front().second) / (truth.back().first - truth.front().first);
        auto stretchFrames = [&](std::vector<std::vector<double>> &frames) {
            if (frames.empty()) return;
            std::vector<std::vector<double>> stretched;
            const long count = std::lround(double(frames.size()) * stretch);
            for (long k = 0; k < count; ++k) {
                stretched.push_back(frames[std::min(frames.size() - 1, size_t(double(k) / stretch))]);
            }
            frames.swap(stretched);
        };
        stretchFrames(reference.features);
        stretchFrames(reference.extras);
        if (onsets) {
            for (long &o : *onsets) o = std::lround(double(o) * stretch);
        }
    }
    duetto::follow::LiveFollow live(settings, std::move(reference), knownTempo ? 1e9 : a.durationSec(),
                                    bandPath != nullptr || lagged != nullptr, setting.rule,
                                    a.leadInSec(), onsets);
    std::vector<float> samples;
    std::vector<float> chunk(settings.stepSamples);
    for (;;) {
        const size_t got = b.read(chunk.data(), chunk.size());
        if (got == 0) break;
        samples.insert(samples.end(), chunk.begin(), chunk.begin() + long(got));
    }
    if (jump.cutSec >= 0) {
        const size_t cut = std::min(samples.size(), size_t(jump.cutSec * settings.rateHz));
        const size_t resume = std::min(samples.size(), size_t(jump.resumeSec * settings.rateHz));
        std::vector<float> spliced(samples.begin(), samples.begin() + long(cut));
        spliced.insert(spliced.end(), samples.begin() + long(resume), samples.end());
        samples.swap(spliced);
    }
    std::vector<TimePair> lines;
    long jumpsSeen = 0;
    if (lagged) lagged->assign(bandLags.size(), std::vector<TimePair>());
    auto onPosition = [&](double liveSec, double referenceSec, double) {
        if (knownTempo) {
            const double first = settings.frameTimeSec(0);
            const double lead = a.leadInSec();
            referenceSec = std::min(a.durationSec(),
                                    std::max(0.0, (referenceSec + lead - first) / stretch + first - lead));
        }
        lines.emplace_back(liveSec, referenceSec);
        for (size_t k = 0; lagged && k < bandLags.size(); ++k) {
            const std::pair<long, long> point = live.follower().pathBefore(bandLags[k]);
            if (point.first < 0) continue;
            (*lagged)[k].emplace_back(settings.frameTimeSec(double(point.second)),
                                      duetto::ownTimeSec(settings.frameTimeSec(double(point.first)), a.leadInSec(),
                                                         settings.frameTimeSec(0)));
        }
        const Follower &f = live.follower();
        if (jumpsTaken && f.jumps() > jumpsSeen) {
            jumpsSeen = f.jumps();
            jumpsTaken->push_back(JumpTaken { liveSec, f.lastJump().from * settings.hopSec(),
                                              f.lastJump().to * settings.hopSec() });
        }
    };
    for (size_t at = 0; at < samples.size(); at += chunk.size()) {
        live.push(samples.data() + at, std::min(chunk.size(), samples.size() - at), onPosition);
    }
    live.finish(onPosition);
    for (size_t k = 0; lagged && k < lagged->size(); ++k) {
        std::stable_sort((*lagged)[k].begin(), (*lagged)[k].end(),
                         [](const TimePair &x, const TimePair &y) { return x.first < y.first; });
    }
    if (bandPath) {
        bandPath->clear();
        for (const duetto::TimePair &q : live.finalPath().path) bandPath->emplace_back(q.timeBSec, q.timeASec);
        std::stable_sort(bandPath->begin(), bandPath->end(),
                         [](const TimePair &x, const TimePair &y) { return x.first < y.first; });
    }
    return lines;
}

// The lines of a follower that finds the performer at the cut: the
// spliced B's lines before it, then B's own lines from the resumption on,
// moved to follow the cut.
std::vector<TimePair> foundAtTheCut(const std::string &dir, const Setting &setting, const Jump &jump)
{
    std::vector<TimePair> lines;
    for (const TimePair &l : follow(dir, setting, jump)) {
        if (l.first < jump.cutSec) lines.push_back(l);
    }
    for (const TimePair &l : follow(dir, setting)) {
        if (l.first >= jump.resumeSec) lines.emplace_back(jump.cutSec + l.first - jump.resumeSec, l.second);
    }
    return lines;
}

// The ground truth of the spliced performance: B's points before the cut
// as they are, and those from the resumption on moved to follow the cut.
std::vector<TimePair> splicedTruth(const std::vector<TimePair> &truth, const Jump &jump)
{
    if (jump.cutSec < 0) return truth;
    std::vector<TimePair> spliced;
    for (const TimePair &t : truth) {
        if (t.second < jump.cutSec) spliced.push_back(t);
    }
    for (const TimePair &t : truth) {
        if (t.second >= jump.resumeSec) spliced.emplace_back(t.first, jump.cutSec + t.second - jump.resumeSec);
    }
    std::stable_sort(spliced.begin(), spliced.end(),
                     [](const TimePair &x, const TimePair &y) { return x.second < y.second; });
    return spliced;
}

// The pair's jump in the jump corpus: pairs in turn repeat and skip a
// stretch of 8 to 15 s, chosen from the pair's number, cut about a third
// of the way through the music; none when the music is too short.
Jump jumpFor(size_t k, const std::vector<TimePair> &truth)
{
    Jump jump;
    if (truth.empty()) return jump;
    const double first = truth.front().second;
    const double last = truth.back().second;
    const double length = 8.0 + double((k * 5) % 8);
    const double at = first + 0.35 * (last - first);
    if (at + length > last - 10.0) return jump;
    if (k % 2 == 0) {
        jump.cutSec = at + length;   // back to at
        jump.resumeSec = at;
    } else {
        jump.cutSec = at;            // on to at + length
        jump.resumeSec = at + length;
    }
    return jump;
}

// Causal errors, signed (the estimate less the truth, in A): lines are
// (time in B, time in A) in order of B; truth is (time in A, time in B).
std::vector<double> signedCausalErrors(const std::vector<TimePair> &truth, const std::vector<TimePair> &lines)
{
    std::vector<double> errors;
    for (const TimePair &t : truth) {
        const auto after = std::upper_bound(lines.begin(), lines.end(), t.second,
            [](double tb, const TimePair &l) { return tb < l.first; });
        const double predicted = after == lines.begin() ? 0.0 : (after - 1)->second;
        errors.push_back(predicted - t.first);
    }
    return errors;
}

std::vector<double> causalErrors(const std::vector<TimePair> &truth, const std::vector<TimePair> &lines)
{
    std::vector<double> errors = signedCausalErrors(truth, lines);
    for (double &e : errors) e = std::fabs(e);
    return errors;
}

std::string statsText(const accuracy::ErrorStats &s)
{
    char text[160];
    std::snprintf(text, sizeof text, "median %6.1f mean %7.1f p95 %7.1f  within50 %5.1f%% 100 %5.1f%% 200 %5.1f%% 500 %5.1f%%",
                  s.medianSec * 1000, s.meanSec * 1000, s.p95Sec * 1000, s.within[0] * 100,
                  s.within[1] * 100, s.within[2] * 100, s.within[3] * 100);
    return text;
}


// The live frames' features of samples, analysed as the follower analyses
// them: the conditioned features, or with chroma the 12 pitch classes of
// the chroma map, normalised to sum 1 (timbre-blind, for the search).
std::vector<std::vector<double>> liveFeatures(const std::vector<float> &samples, const AnalysisSettings &settings,
                                              bool chroma)
{
    FeatureExtractor::Parameters ep = settings.extractor;
    ep.useChromaFrequencyMap = chroma;
    FeatureExtractor extractor(ep);
    FeatureConditioner conditioner(settings.conditioner);
    duetto::SpectrumStream stream(settings.blockSamples, settings.stepSamples,
                                  duetto::HostSpectrum::Transform::HostSdk);
    std::vector<std::vector<double>> features;
    auto onFrame = [&](const float *spectrum, int64_t) {
        std::vector<double> f = extractor.process(spectrum);
        if (!chroma) {
            features.push_back(conditioner.process(f));
            return;
        }
        std::vector<double> pc(f.begin() + 1, f.end());
        double sum = 0;
        for (double v : pc) sum += v;
        for (double &v : pc) v = sum > 0 ? v / sum : 0;
        features.push_back(pc);
    };
    stream.push(samples.data(), samples.size(), onFrame);
    stream.finish(onFrame);
    return features;
}

// The time in A the spliced truth gives for time tb of the live input at or
// after the jump (linear between the points either side).
double truthAt(const std::vector<TimePair> &truth, double tb, double cutSec)
{
    const TimePair *before = nullptr;
    for (const TimePair &t : truth) {
        if (t.second < cutSec) continue;
        if (t.second <= tb) { before = &t; continue; }
        if (!before) return t.first;
        const double f = (tb - before->second) / (t.second - before->second);
        return before->first + f * (t.first - before->first);
    }
    return before ? before->first : -1;
}

// The calling thread's processor time, seconds.
double threadCpuSec()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// Searches after each jump: for query windows of several lengths, ending
// every 0.1 s from the jump on, whether the search's best match ends
// within 0.3 s of the true place, and how far the best match elsewhere
// (3 s or more from it) is above the best match there.
void searchDiagnostics(const std::string &corpus, const std::vector<Pair> &pairs,
                       const std::map<std::string, Jump> &jumpOf,
                       const std::function<std::vector<TimePair>(const Pair &)> &truthOf,
                       unsigned jobs, bool chroma, bool pairwise)
{
    const int windows[] = { 25, 50, 75, 100, 150, 200, 300 };
    const int nw = 7;
    struct R {
        std::vector<double> first[nw]; int hits[nw] = {}; int tries[nw] = {}; std::vector<double> margins[nw];
        double cpuSec[nw] = {}; double referenceMinutes = 0;
    };
    const DistanceMetric::Implementation implementation =
        pairwise ? DistanceMetric::ReferenceImplementation : DistanceMetric::defaultImplementation();
    std::vector<R> results(pairs.size());
    std::atomic<size_t> next(0);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < jobs; ++t) threads.emplace_back([&] {
        for (size_t k; (k = next++) < pairs.size();) {
            const Pair &p = pairs[k];
            const std::string dir = corpus + "/" + p.name;
            duetto::AudioInput a(dir + "/a.wav", "reference");
            duetto::AudioInput b(dir + "/b.wav", "live");
            Setting s;
            const AnalysisSettings settings = duetto::follow::analysisSettings(a.fileRate(), s.parameters, "A");
            a.setOutputRate(settings.rateHz);
            b.setOutputRate(settings.rateHz);
            auto read = [&](duetto::AudioInput &in) {
                std::vector<float> samples, chunk(16384);
                for (;;) {
                    const size_t got = in.read(chunk.data(), chunk.size());
                    samples.insert(samples.end(), chunk.begin(), chunk.begin() + long(got));
                    if (got < chunk.size()) break;
                }
                return samples;
            };
            const std::vector<float> as = read(a);
            std::vector<float> bs = read(b);
            const Jump jump = jumpOf.at(p.name);
            const size_t cut = std::min(bs.size(), size_t(jump.cutSec * settings.rateHz));
            const size_t resume = std::min(bs.size(), size_t(jump.resumeSec * settings.rateHz));
            std::vector<float> spliced(bs.begin(), bs.begin() + long(cut));
            spliced.insert(spliced.end(), bs.begin() + long(resume), bs.end());
            const auto ref = duetto::follow::Relocaliser::coarse(liveFeatures(as, settings, chroma), 3);
            const std::vector<double> tiles =
                duetto::follow::Relocaliser::tiled(ref, ref.empty() ? 0 : int(ref.front().size()));
            results[k].referenceMinutes = double(as.size()) / settings.rateHz / 60.0;
            const auto live = liveFeatures(spliced, settings, chroma);
            const std::vector<TimePair> truth = splicedTruth(truthOf(p), jump);
            const double hop = settings.hopSec();
            DistanceMetric metric(settings.matcher.distanceNorm);
            const long cutFrame = long(jump.cutSec / hop);
            for (int w = 0; w < nw; ++w) {
                double firstHit = -1;
                for (long end = cutFrame + windows[w]; end < cutFrame + 500 && end < long(live.size()); end += 5) {
                    std::vector<std::vector<double>> q(live.begin() + (end - windows[w] + 1), live.begin() + end + 1);
                    const double truthSec = truthAt(truth, double(end) * hop, jump.cutSec);
                    const auto cq = duetto::follow::Relocaliser::coarse(q, 3);
                    const double before = threadCpuSec();
                    const auto m = duetto::follow::Relocaliser::search(ref, cq,
                        metric, settings.matcher.diagonalWeight, truthSec / hop / 3.0, long(0.3 / hop / 3.0), 0,
                        &tiles, implementation);
                    results[k].cpuSec[w] += threadCpuSec() - before;
                    const bool hit = std::fabs(double(m.end * 3 + 2) * hop - truthSec) <= 0.3;
                    results[k].tries[w]++;
                    results[k].hits[w] += hit;
                    if (hit && firstHit < 0) firstHit = double(end - cutFrame) * hop;
                    // margin: best elsewhere over best at the truth
                    results[k].margins[w].push_back(m.nearScore / m.score);
                }
                results[k].first[w].push_back(firstHit);
            }
        }
    });
    for (std::thread &t : threads) t.join();
    for (int w = 0; w < nw; ++w) for (char kind : std::string("ws*")) {
        int hits = 0, tries = 0, never = 0;
        double cpuSec = 0, minutes = 0;
        std::vector<double> firsts, margins;
        for (size_t k = 0; k < results.size(); ++k) {
            const R &r = results[k];
            if (kind != '*' && pairs[k].name[0] != kind) continue;
            hits += r.hits[w]; tries += r.tries[w];
            cpuSec += r.cpuSec[w];
            minutes += r.referenceMinutes * r.tries[w];
            for (double f : r.first[w]) { if (f < 0) ++never; else firsts.push_back(f); }
            margins.insert(margins.end(), r.margins[w].begin(), r.margins[w].end());
        }
        std::sort(firsts.begin(), firsts.end());
        std::sort(margins.begin(), margins.end());
        auto q = [&](const std::vector<double> &v, double f) { return v.empty() ? -1.0 : v[size_t(f * double(v.size() - 1))]; };
        std::printf("%c %s window %3d frames: best at truth %5.1f%% of searches ending 0-10 s after; first from jump: median %.2f s worst %.2f s never %d of %zu; "
                    "truth over best (1 found) p10 %.2f p50 %.2f p90 %.2f; %.2f ms a search a minute of reference\n",
                    kind, chroma ? "chroma" : "band  ", windows[w], 100.0 * hits / std::max(1, tries), q(firsts, 0.5),
                    firsts.empty() ? -1 : firsts.back(), never, pairs.size(), q(margins, 0.1), q(margins, 0.5), q(margins, 0.9),
                    1e3 * cpuSec / std::max(1e-9, minutes));
    }
}

struct PairResult {
    std::vector<double> errors;
    bool lost = true;
    // Jump corpus: seconds from the jump until every point of the next 3 s
    // is within 200 ms (-1: never), and the errors outside the 5 s after it.
    double relockSec = -2;
    std::vector<double> outside;
    std::string jumpsTaken;   // each jump taken, live time:from>to, and + to the true place, - away
    int jumps = 0, goodJumps = 0, harmfulJumps = 0;
    // Without jumps: points within 200 ms without searches and not with them.
    int costlyPoints = 0;
    // With --misses: each point's signed error and the time in A since the
    // point before it (the length of the note or chord it ends).
    std::vector<double> signedErrors, gaps;
    // With --band-path: the errors of the band's own path at the end.
    std::vector<double> bandErrors;
    std::vector<std::vector<double>> lagErrors;   // with --band-lag, each lag's
};

const double withinSec = 0.2;

// Each jump against the truth at its live time (the point nearest it): a
// good jump lands within 1 s of the true place, a harmful one leaves a
// place within 1 s of it for one that is not.
void classifyJumps(const std::vector<TimePair> &truth, const std::vector<JumpTaken> &taken, PairResult &r)
{
    for (const JumpTaken &j : taken) {
        const TimePair *nearest = nullptr;
        for (const TimePair &t : truth) {
            if (!nearest || std::fabs(t.second - j.liveSec) < std::fabs(nearest->second - j.liveSec)) nearest = &t;
        }
        if (!nearest) continue;
        const bool to = std::fabs(j.toSec - nearest->first) <= 1.0;
        const bool from = std::fabs(j.fromSec - nearest->first) <= 1.0;
        ++r.jumps;
        r.goodJumps += to;
        r.harmfulJumps += from && !to;
        char text[80];
        std::snprintf(text, sizeof text, " %.1f:%.1f>%.1f%s", j.liveSec, j.fromSec, j.toSec,
                      to ? "+" : from ? "!" : "-");
        r.jumpsTaken += text;
    }
}

// Re-locking: truth points (time in A, time in B) in order of B with their
// errors; the jump is at jumpSec of B.
double relockSec(const std::vector<TimePair> &truth, const std::vector<double> &errors, double jumpSec)
{
    for (size_t k = 0; k < truth.size(); ++k) {
        if (truth[k].second < jumpSec) continue;
        bool held = true;
        size_t n = 0;
        for (size_t m = k; m < truth.size() && truth[m].second <= truth[k].second + 3.0; ++m, ++n) {
            held = held && errors[m] <= withinSec;
        }
        if (held && n > 0) return truth[k].second - jumpSec;
    }
    return -1;
}

// Where the misses are: per kind of pair, the points by the time in A
// since the point before (a note or chord held that long), their share
// within 200 ms, their signed median, and those behind and ahead by more.
void reportMisses(const std::string &label, const std::vector<Pair> &pairs,
                  const std::vector<PairResult> &results)
{
    const double bounds[] = { 0.0, 0.3, 0.6, 1.2, 1e9 };
    std::map<std::string, std::vector<std::vector<double>>> byKind;
    for (size_t k = 0; k < pairs.size(); ++k) {
        auto &buckets = byKind[pairs[k].kind];
        buckets.resize(4);
        for (size_t m = 0; m < results[k].signedErrors.size(); ++m) {
            for (size_t b = 0; b < 4; ++b) {
                if (results[k].gaps[m] >= bounds[b] && results[k].gaps[m] < bounds[b + 1]) {
                    buckets[b].push_back(results[k].signedErrors[m]);
                }
            }
        }
    }
    for (auto &kind : byKind) {
        for (size_t b = 0; b < 4; ++b) {
            std::vector<double> &e = kind.second[b];
            if (e.empty()) continue;
            size_t within = 0, behind = 0, ahead = 0;
            for (double x : e) {
                within += std::fabs(x) <= withinSec;
                behind += x < -withinSec;
                ahead += x > withinSec;
            }
            std::sort(e.begin(), e.end());
            const double n = double(e.size());
            std::printf("%-24s %-7s held %.1f-%.1f s: %5zu points, within 200 ms %5.1f%%, signed median %+7.1f ms, "
                        "behind %5.1f%%, ahead %5.1f%%\n",
                        label.c_str(), kind.first.c_str(), bounds[b], std::min(bounds[b + 1], 99.0), e.size(),
                        100.0 * double(within) / n, 1000 * e[e.size() / 2], 100.0 * double(behind) / n,
                        100.0 * double(ahead) / n);
        }
    }
}

void report(const std::string &label, const std::vector<Pair> &pairs,
            const std::vector<PairResult> &results, bool perPair)
{
    std::map<std::string, std::vector<double>> byKind;
    std::map<std::string, int> lost;
    std::vector<double> relocks, outside;
    int never = 0;
    int costly = 0;
    int jumpsTaken = 0, goodJumps = 0, harmfulJumps = 0;
    for (size_t k = 0; k < pairs.size(); ++k) {
        for (const std::string &kind : { pairs[k].kind, std::string("all") }) {
            auto &e = byKind[kind];
            e.insert(e.end(), results[k].errors.begin(), results[k].errors.end());
            lost[kind] += results[k].lost ? 1 : 0;
        }
        costly += results[k].costlyPoints;
        jumpsTaken += results[k].jumps;
        goodJumps += results[k].goodJumps;
        harmfulJumps += results[k].harmfulJumps;
        if (results[k].relockSec >= 0) relocks.push_back(results[k].relockSec);
        if (results[k].relockSec == -1) ++never;
        outside.insert(outside.end(), results[k].outside.begin(), results[k].outside.end());
        if (perPair) {
            char jump[64] = "";
            if (results[k].relockSec > -2) std::snprintf(jump, sizeof jump, "  relock %.2f s", results[k].relockSec);
            std::printf("  %-24s %-20s %s%s%s%s\n", label.c_str(), pairs[k].name.c_str(),
                        statsText(accuracy::summarise(results[k].errors)).c_str(), jump,
                        results[k].lost ? "  LOST" : "",
                        results[k].jumpsTaken.empty() ? "" : ("  jumps" + results[k].jumpsTaken).c_str());
        }
    }
    for (const auto &kind : byKind) {
        std::printf("%-24s %-7s %s  lost %d\n", label.c_str(), kind.first.c_str(),
                    statsText(accuracy::summarise(kind.second)).c_str(), lost[kind.first]);
    }
    if (!relocks.empty() || never > 0) {
        std::sort(relocks.begin(), relocks.end());
        const double median = relocks.empty() ? -1 : relocks[(relocks.size() - 1) / 2];
        const double worst = relocks.empty() ? -1 : relocks.back();
        std::printf("%-24s jumps   re-locked %zu of %zu: median %.2f s, worst %.2f s; outside 5 s after: %s\n",
                    label.c_str(), relocks.size(), relocks.size() + size_t(never), median, worst,
                    statsText(accuracy::summarise(outside)).c_str());
        // The median above is of the re-locked pairs alone, so it rises when
        // a hard pair starts to re-lock late; over every pair, a pair never
        // re-locked counting as the longest, it cannot.
        const size_t all = relocks.size() + size_t(never);
        const size_t middle = (all - 1) / 2;
        if (middle < relocks.size()) {
            std::printf("%-24s jumps   median over all %zu pairs (never re-locked the longest): %.2f s\n",
                        label.c_str(), all, relocks[middle]);
        } else {
            std::printf("%-24s jumps   median over all %zu pairs (never re-locked the longest): never\n",
                        label.c_str(), all);
        }
    } else {
        std::printf("%-24s points within 200 ms without searches and not with them: %d\n", label.c_str(), costly);
    }
    std::printf("%-24s jumps taken %d: %d to the true place (within 1 s), %d from it to elsewhere\n",
                label.c_str(), jumpsTaken, goodJumps, harmfulJumps);
    std::fflush(stdout);
}

template <class Work>
std::vector<PairResult> forEachPair(const std::vector<Pair> &pairs, unsigned jobs, Work work)
{
    std::vector<PairResult> results(pairs.size());
    std::atomic<size_t> next(0);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < jobs; ++t) {
        threads.emplace_back([&] {
            for (size_t k; (k = next++) < pairs.size();) {
                try {
                    work(k, pairs[k], results[k]);
                    results[k].lost = accuracy::summarise(results[k].errors).lost;
                } catch (const std::exception &e) {
                    std::fprintf(stderr, "%s: %s\n", pairs[k].name.c_str(), e.what());
                } catch (const char *e) {
                    std::fprintf(stderr, "%s: %s\n", pairs[k].name.c_str(), e);
                }
            }
        });
    }
    for (std::thread &t : threads) t.join();
    return results;
}

}

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: accuracy-follow CORPUS [--jobs N] [--offline DIR] [--pairs] [--band-path] [--band-lag N] [--jumps [--bound | --searches [--chroma] [--pairwise]] | --score] [--known-tempo] [SETTING ...]\n");
        return 2;
    }
    const std::string corpus = argv[1];
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    std::string offline;
    bool perPair = false;
    bool jumps = false;
    bool misses = false;
    bool searches = false;
    bool chromaSearches = false;
    bool pairwise = false;
    bool bound = false;
    bool bandPaths = false;
    std::vector<Setting> settings;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--jobs" && i + 1 < argc) {
            jobs = unsigned(std::max(1, std::atoi(argv[++i])));
        } else if (a == "--offline" && i + 1 < argc) {
            offline = argv[++i];
        } else if (a == "--pairs") {
            perPair = true;
        } else if (a == "--jumps") {
            jumps = true;
        } else if (a == "--score") {
            referenceFile = "score.mid";
            truthFile = "score-truth.csv";
        } else if (a == "--misses") {
            misses = true;
        } else if (a == "--known-tempo") {
            knownTempo = true;
        } else if (a == "--searches") {
            searches = true;
        } else if (a == "--pairwise") {
            pairwise = true;
        } else if (a == "--chroma") {
            chromaSearches = true;
        } else if (a == "--bound") {
            bound = true;
        } else if (a == "--band-path") {
            bandPaths = true;
        } else if (a == "--band-lag" && i + 1 < argc) {
            bandLags.push_back(std::max(0, std::atoi(argv[++i])));
        } else {
            settings.push_back(parseSetting(a));
        }
    }
    if (settings.empty()) settings.push_back(parseSetting("defaults"));
    // The band check's report at each final path says nothing here.
    static std::ostream unheard(nullptr);
    if (bandPaths || !bandLags.empty()) Diagnostics::setStream(&unheard);
    std::vector<Pair> pairs = readPairs(corpus);
    if (referenceFile != "a.wav") {
        std::vector<Pair> scored;
        for (Pair p : pairs) {
            if (!std::ifstream(corpus + "/" + p.name + "/" + referenceFile)) continue;
            p.kind = "score";
            scored.push_back(p);
        }
        pairs.swap(scored);
    }
    if (pairs.empty()) {
        std::fprintf(stderr, "accuracy-follow: no pairs in %s/pairs.tsv\n", corpus.c_str());
        return 1;
    }
    std::function<std::vector<TimePair>(const Pair &)> truthOf = [&](const Pair &p) {
        std::vector<TimePair> truth;
        std::string error;
        if (!accuracy::readTimePairs(corpus + "/" + p.name + "/" + truthFile, truth, error)) {
            throw std::runtime_error(error);
        }
        return truth;
    };

    // The jump corpus: the pairs long enough for a jump, each with its own.
    std::map<std::string, Jump> jumpOf;
    if (jumps) {
        std::vector<Pair> long_enough;
        for (size_t k = 0; k < pairs.size(); ++k) {
            const Jump jump = jumpFor(k, truthOf(pairs[k]));
            if (jump.cutSec < 0) continue;
            jumpOf[pairs[k].name] = jump;
            long_enough.push_back(pairs[k]);
        }
        pairs.swap(long_enough);
        if (searches) {
            searchDiagnostics(corpus, pairs, jumpOf, truthOf, jobs, chromaSearches, pairwise);
            return 0;
        }
    }
    if (!offline.empty() && !jumps) {
        report("duetto-align", pairs, forEachPair(pairs, jobs, [&](size_t, const Pair &p, PairResult &r) {
            std::vector<TimePair> path, lines;
            std::string error;
            if (!accuracy::readTimePairs(offline + "/" + p.name + ".csv", path, error)) {
                throw std::runtime_error(error);
            }
            // As lines of (time in B, time in A), in order of B.
            for (const TimePair &q : path) lines.emplace_back(q.second, q.first);
            std::stable_sort(lines.begin(), lines.end(),
                             [](const TimePair &x, const TimePair &y) { return x.first < y.first; });
            r.errors = causalErrors(truthOf(p), lines);
        }), perPair);
    }
    for (const Setting &s : settings) {
        const std::vector<PairResult> results = forEachPair(pairs, jobs, [&](size_t, const Pair &p, PairResult &r) {
            const std::string dir = corpus + "/" + p.name;
            if (!jumps) {
                const std::vector<TimePair> truth = truthOf(p);
                std::vector<JumpTaken> taken;
                std::vector<TimePair> bandPath;
                std::vector<std::vector<TimePair>> lagged;
                r.signedErrors = signedCausalErrors(truth, follow(dir, s, Jump(), &taken,
                                                                  bandPaths ? &bandPath : nullptr,
                                                                  bandLags.empty() ? nullptr : &lagged));
                if (bandPaths) r.bandErrors = causalErrors(truth, bandPath);
                for (const std::vector<TimePair> &l : lagged) r.lagErrors.push_back(causalErrors(truth, l));
                r.errors = r.signedErrors;
                for (double &e : r.errors) e = std::fabs(e);
                for (size_t m = 0; m < truth.size(); ++m) {
                    r.gaps.push_back(m == 0 ? 1e9 : truth[m].first - truth[m - 1].first);
                }
                classifyJumps(truth, taken, r);
                if (s.rule.searchFrames > 0) {
                    Setting off = s;
                    off.rule.searchFrames = 0;
                    const std::vector<double> without = causalErrors(truthOf(p), follow(dir, off));
                    for (size_t m = 0; m < without.size(); ++m) {
                        r.costlyPoints += without[m] <= withinSec && r.errors[m] > withinSec;
                    }
                }
                return;
            }
            const Jump jump = jumpOf.at(p.name);
            const std::vector<TimePair> truth = splicedTruth(truthOf(p), jump);
            std::vector<JumpTaken> taken;
            r.errors = causalErrors(truth, bound ? foundAtTheCut(dir, s, jump) : follow(dir, s, jump, &taken));
            classifyJumps(truth, taken, r);
            r.relockSec = relockSec(truth, r.errors, jump.cutSec);
            for (size_t m = 0; m < truth.size(); ++m) {
                if (truth[m].second < jump.cutSec || truth[m].second >= jump.cutSec + 5.0) r.outside.push_back(r.errors[m]);
            }
        });
        report(s.label, pairs, results, perPair);
        if (misses && !jumps) reportMisses(s.label, pairs, results);
        if (bandPaths && !jumps) {
            std::vector<PairResult> band(results.size());
            for (size_t k = 0; k < results.size(); ++k) {
                band[k].errors = results[k].bandErrors;
                band[k].lost = accuracy::summarise(band[k].errors).lost;
            }
            report(s.label + "/band", pairs, band, perPair);
        }
        for (size_t k = 0; k < bandLags.size() && !jumps; ++k) {
            std::vector<PairResult> lag(results.size());
            for (size_t m = 0; m < results.size(); ++m) {
                if (k < results[m].lagErrors.size()) lag[m].errors = results[m].lagErrors[k];
                lag[m].lost = accuracy::summarise(lag[m].errors).lost;
            }
            report(s.label + "/lag" + std::to_string(bandLags[k]), pairs, lag, perPair);
        }
    }
    return 0;
}
