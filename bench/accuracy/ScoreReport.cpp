// accuracy-score CORPUS RESULTS METHOD [METHOD ...]
//
// Scores the paths RESULTS/METHOD/NAME.csv of every pair listed in
// CORPUS/pairs.tsv against CORPUS/NAME/truth.csv and prints, for each method,
// a table per pair and per kind of pair (all points of a kind pooled; "lost"
// counts its lost pairs). A missing or unreadable path loses its pair.
//
// A METHOD written "labels:NAME" scores labels carried by duetto-align
// --labels instead of a path: RESULTS/NAME/PAIR.txt holds, one a line, the
// times in B that truth's times in A were carried to, each scored against
// truth's time in B. "midi:NAME" scores MIDI files carried the same way:
// every note-on of RESULTS/NAME/PAIR.mid (A's score carried into B's time)
// against the same note of CORPUS/PAIR/b.mid (the n-th note-on of that
// channel and key); pairs without b.mid are left out.
//
//   --summary   one line per method instead: "METHOD kind=... median_ms=..."
//               for every kind and "all", for sweeps to collect.

#include "AccuracyScore.h"
#include "MidiFile.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using accuracy::ErrorStats;

namespace {

struct Pair {
    std::string name, kind, description;
};

std::vector<Pair> readPairList(const std::string &path)
{
    std::vector<Pair> pairs;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Pair p;
        if (std::getline(fields, p.name, '\t') && std::getline(fields, p.kind, '\t')) {
            std::getline(fields, p.description);
            pairs.push_back(p);
        }
    }
    return pairs;
}

struct Scored {
    std::vector<double> errors;
    ErrorStats stats;
    std::string problem;
    bool skipped = false;   // nothing to score this pair by
};

// The times of a list, one a line.
bool readTimes(const std::string &path, std::vector<double> &times)
{
    std::ifstream in(path);
    double t;
    while (in >> t) times.push_back(t);
    return in.eof() && !in.bad();
}

bool readMidi(const std::string &path, midi::MidiFile &file)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
        file = midi::MidiFile::parse(bytes);
    } catch (const midi::MidiError &) {
        return false;
    }
    return true;
}

// Note-on times in seconds, by channel and key, in the order they sound.
std::map<int, std::vector<double>> noteOns(const midi::MidiFile &file)
{
    const midi::TempoMap clock(file);
    std::map<int, std::vector<double>> ons;
    for (const midi::MidiTrack &t : file.tracks) {
        for (const midi::MidiEvent &e : t.events) {
            if (e.isNoteOn()) ons[(e.data[0] & 15) * 128 + e.data[1]].push_back(clock.secondsAt(double(e.tick)));
        }
    }
    for (auto &k : ons) std::sort(k.second.begin(), k.second.end());
    return ons;
}

Scored scoreCarried(const std::string &corpus, const std::string &results, const std::string &method,
                    const Pair &p, std::vector<double> &expected, std::vector<double> &carried)
{
    Scored s;
    const std::string kind = method.substr(0, method.find(':'));
    const std::string name = method.substr(method.find(':') + 1);
    if (kind == "labels") {
        std::vector<accuracy::TimePair> truth;
        std::string error;
        if (!accuracy::readTimePairs(corpus + "/" + p.name + "/truth.csv", truth, error)) s.problem = error;
        for (const auto &t : truth) expected.push_back(t.second);
        if (!readTimes(results + "/" + name + "/" + p.name + ".txt", carried)) s.problem = "unreadable labels";
    } else {
        midi::MidiFile b, c;
        if (!readMidi(corpus + "/" + p.name + "/b.mid", b)) {
            s.skipped = true;
            return s;
        }
        if (!readMidi(results + "/" + name + "/" + p.name + ".mid", c)) s.problem = "unreadable MIDI file";
        const auto truth = noteOns(b);
        const auto got = noteOns(c);
        for (const auto &k : truth) {
            const auto g = got.find(k.first);
            for (size_t i = 0; i < k.second.size(); ++i) {
                expected.push_back(k.second[i]);
                carried.push_back(g != got.end() && i < g->second.size() ? g->second[i]
                                                                        : std::numeric_limits<double>::infinity());
            }
        }
    }
    return s;
}

Scored scorePair(const std::string &corpus, const std::string &results, const std::string &method, const Pair &p)
{
    if (method.find(':') != std::string::npos) {
        std::vector<double> expected, carried;
        Scored s = scoreCarried(corpus, results, method, p, expected, carried);
        if (carried.size() != expected.size() && s.problem.empty()) s.problem = "wrong number of labels";
        for (size_t i = 0; i < expected.size(); ++i) {
            s.errors.push_back(i < carried.size() ? std::fabs(carried[i] - expected[i])
                                                  : std::numeric_limits<double>::infinity());
        }
        s.stats = accuracy::summarise(s.errors);
        return s;
    }
    Scored s;
    std::vector<accuracy::TimePair> truth, path;
    std::string error;
    if (!accuracy::readTimePairs(corpus + "/" + p.name + "/truth.csv", truth, error)) {
        s.problem = error;
    } else if (!accuracy::readTimePairs(results + "/" + method + "/" + p.name + ".csv", path, error) || path.empty()) {
        s.problem = error.empty() ? "empty path" : error;
        s.errors.assign(truth.size(), std::numeric_limits<double>::infinity());
    } else {
        try {
            s.errors = accuracy::pointErrors(truth, path);
        } catch (const std::exception &e) {
            s.problem = e.what();
            s.errors.assign(truth.size(), std::numeric_limits<double>::infinity());
        }
    }
    s.stats = accuracy::summarise(s.errors);
    return s;
}

std::string ms(double sec)
{
    char buf[32];
    if (std::isinf(sec)) return "inf";
    std::snprintf(buf, sizeof buf, "%.1f", sec * 1000.0);
    return buf;
}

std::string row(const std::string &label, const ErrorStats &s, const std::string &lost)
{
    char buf[256];
    std::snprintf(buf, sizeof buf, "%-26s %6zu %9s %9s %9s", label.c_str(), s.points, ms(s.medianSec).c_str(),
                  ms(s.meanSec).c_str(), ms(s.p95Sec).c_str());
    std::string out = buf;
    for (double w : s.within) {
        std::snprintf(buf, sizeof buf, " %6.1f", 100.0 * w);
        out += buf;
    }
    return out + "  " + lost;
}

const char *header =
    "                           points    median      mean       p95   <=50  <=100  <=200  <=500 <=1000  lost\n"
    "                                       (ms)      (ms)      (ms)    (%)    (%)    (%)    (%)    (%)\n";

} // namespace

int main(int argc, char **argv)
{
    bool summary = false;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--summary") summary = true;
        else args.push_back(argv[i]);
    }
    if (args.size() < 3) {
        std::cerr << "usage: accuracy-score [--summary] CORPUS RESULTS METHOD [METHOD ...]\n";
        return 2;
    }
    const std::string corpus = args[0], results = args[1];
    const auto pairs = readPairList(corpus + "/pairs.tsv");
    if (pairs.empty()) {
        std::cerr << "accuracy-score: no pairs in " << corpus << "/pairs.tsv\n";
        return 1;
    }

    for (size_t m = 2; m < args.size(); ++m) {
        const std::string &method = args[m];
        std::map<std::string, std::vector<double>> pooled;
        std::map<std::string, int> lost, count;
        std::vector<std::string> kinds;
        std::ostringstream perPair;
        for (const auto &p : pairs) {
            const Scored s = scorePair(corpus, results, method, p);
            if (s.skipped) continue;
            if (!pooled.count(p.kind)) kinds.push_back(p.kind);
            auto &pool = pooled[p.kind];
            pool.insert(pool.end(), s.errors.begin(), s.errors.end());
            auto &all = pooled["all"];
            all.insert(all.end(), s.errors.begin(), s.errors.end());
            count[p.kind]++;
            count["all"]++;
            lost[p.kind] += s.stats.lost;
            lost["all"] += s.stats.lost;
            perPair << row(p.name, s.stats, s.stats.lost ? "LOST" : "")
                    << (s.problem.empty() ? "" : "  (" + s.problem + ")") << "\n";
        }
        kinds.push_back("all");
        if (summary) {
            std::cout << method;
            for (const auto &k : kinds) {
                const ErrorStats s = accuracy::summarise(pooled[k]);
                std::cout << " " << k << ":median_ms=" << ms(s.medianSec) << "," << "mean_ms=" << ms(s.meanSec)
                          << ",p95_ms=" << ms(s.p95Sec) << ",within200=" << 100.0 * s.within[2]
                          << ",within1000=" << 100.0 * s.within[4] << ",lost=" << lost[k];
            }
            std::cout << "\n";
            continue;
        }
        std::cout << "== " << method << " ==\n" << header << perPair.str() << "\n";
        for (const auto &k : kinds) {
            const ErrorStats s = accuracy::summarise(pooled[k]);
            std::cout << row("kind " + k, s, std::to_string(lost[k]) + "/" + std::to_string(count[k])) << "\n";
        }
        std::cout << "\n";
    }
    return 0;
}
