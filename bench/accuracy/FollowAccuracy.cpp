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
// identifier; for the estimate rule "offset" lengthOffset, "window"
// windowFrames, "weight" windowWeight, "tempo" tempoFrames, "start"
// startRatio, "quiet" quietRatio, "peak" peakFrames, "back" maxBackFrames,
// "ahead" aheadFrames, "kept" silenceKept, "steady" steady (0 or 1), "gap"
// backGapFrames, "hold" backHoldFrames);
// none: the defaults alone. One summary line per setting and
// kind of pair.
//
//   --jobs N          pairs followed at once (default: all cores)
//   --offline DIR     also score duetto-align's paths DIR/NAME.csv the same
//                     way (the last path point at or before each B time)
//   --pairs         also print one line per pair for each setting

#include "AccuracyScore.h"
#include "AudioInput.h"
#include "FollowOptions.h"
#include "Follower.h"
#include "LiveFollow.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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
        } else if (key == "peak") {
            s.rule.peakFrames = int(value);
        } else if (key == "kept") {
            s.rule.silenceKept = int(value);
        } else if (key == "ahead") {
            s.rule.aheadFrames = int(value);
        } else if (key == "steady") {
            s.rule.steady = value != 0;
        } else if (key == "gap") {
            s.rule.backGapFrames = value;
        } else if (key == "hold") {
            s.rule.backHoldFrames = int(value);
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

// (live time, reference time) for every live frame, as duetto-follow
// gives them: through its own live step (LiveFollow), fed the live file in
// hops as a live source would feed it.
std::vector<TimePair> follow(const std::string &dir, const Setting &setting)
{
    duetto::AudioInput a(dir + "/a.wav", "reference");
    duetto::AudioInput b(dir + "/b.wav", "live");
    const AnalysisSettings settings = duetto::follow::analysisSettings(a.fileRate(), setting.parameters, "A");
    b.setOutputRate(settings.rateHz);
    duetto::follow::LiveFollow live(settings, duetto::follow::referenceFeatures(a, settings, "A"),
                                    a.durationSec(), false, setting.rule);
    std::vector<TimePair> lines;
    auto onPosition = [&](double liveSec, double referenceSec, double) {
        lines.emplace_back(liveSec, referenceSec);
    };
    std::vector<float> chunk(settings.stepSamples);
    for (;;) {
        const size_t got = b.read(chunk.data(), chunk.size());
        if (got == 0) break;
        live.push(chunk.data(), got, onPosition);
    }
    live.finish(onPosition);
    return lines;
}

// Causal errors: lines are (time in B, time in A) in order of B; truth is
// (time in A, time in B).
std::vector<double> causalErrors(const std::vector<TimePair> &truth, const std::vector<TimePair> &lines)
{
    std::vector<double> errors;
    for (const TimePair &t : truth) {
        const auto after = std::upper_bound(lines.begin(), lines.end(), t.second,
            [](double tb, const TimePair &l) { return tb < l.first; });
        const double predicted = after == lines.begin() ? 0.0 : (after - 1)->second;
        errors.push_back(std::fabs(predicted - t.first));
    }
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

struct PairResult {
    std::vector<double> errors;
    bool lost = true;
};

void report(const std::string &label, const std::vector<Pair> &pairs,
            const std::vector<PairResult> &results, bool perPair)
{
    std::map<std::string, std::vector<double>> byKind;
    std::map<std::string, int> lost;
    for (size_t k = 0; k < pairs.size(); ++k) {
        for (const std::string &kind : { pairs[k].kind, std::string("all") }) {
            auto &e = byKind[kind];
            e.insert(e.end(), results[k].errors.begin(), results[k].errors.end());
            lost[kind] += results[k].lost ? 1 : 0;
        }
        if (perPair) {
            std::printf("  %-24s %-20s %s%s\n", label.c_str(), pairs[k].name.c_str(),
                        statsText(accuracy::summarise(results[k].errors)).c_str(),
                        results[k].lost ? "  LOST" : "");
        }
    }
    for (const auto &kind : byKind) {
        std::printf("%-24s %-7s %s  lost %d\n", label.c_str(), kind.first.c_str(),
                    statsText(accuracy::summarise(kind.second)).c_str(), lost[kind.first]);
    }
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
                    results[k].errors = work(pairs[k]);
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
        std::fprintf(stderr, "usage: accuracy-follow CORPUS [--jobs N] [--offline DIR] [--pairs] [SETTING ...]\n");
        return 2;
    }
    const std::string corpus = argv[1];
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    std::string offline;
    bool perPair = false;
    std::vector<Setting> settings;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--jobs" && i + 1 < argc) {
            jobs = unsigned(std::max(1, std::atoi(argv[++i])));
        } else if (a == "--offline" && i + 1 < argc) {
            offline = argv[++i];
        } else if (a == "--pairs") {
            perPair = true;
        } else {
            settings.push_back(parseSetting(a));
        }
    }
    if (settings.empty()) settings.push_back(parseSetting("defaults"));
    const std::vector<Pair> pairs = readPairs(corpus);
    if (pairs.empty()) {
        std::fprintf(stderr, "accuracy-follow: no pairs in %s/pairs.tsv\n", corpus.c_str());
        return 1;
    }
    auto truthOf = [&](const Pair &p) {
        std::vector<TimePair> truth;
        std::string error;
        if (!accuracy::readTimePairs(corpus + "/" + p.name + "/truth.csv", truth, error)) {
            throw std::runtime_error(error);
        }
        return truth;
    };

    if (!offline.empty()) {
        report("duetto-align", pairs, forEachPair(pairs, jobs, [&](const Pair &p) {
            std::vector<TimePair> path, lines;
            std::string error;
            if (!accuracy::readTimePairs(offline + "/" + p.name + ".csv", path, error)) {
                throw std::runtime_error(error);
            }
            // As lines of (time in B, time in A), in order of B.
            for (const TimePair &q : path) lines.emplace_back(q.second, q.first);
            std::stable_sort(lines.begin(), lines.end(),
                             [](const TimePair &x, const TimePair &y) { return x.first < y.first; });
            return causalErrors(truthOf(p), lines);
        }), perPair);
    }
    for (const Setting &s : settings) {
        report(s.label, pairs, forEachPair(pairs, jobs, [&](const Pair &p) {
            return causalErrors(truthOf(p), follow(corpus + "/" + p.name, s));
        }), perPair);
    }
    return 0;
}
