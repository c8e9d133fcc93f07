// accuracy-refine [--set NAME=VALUE]... [--jobs N] CORPUS ONLINE OUT PAIR...
//
// Refines paths that duetto-align found without refinement (ONLINE/PAIR.csv,
// as `duetto-align --no-refine` writes them for CORPUS/PAIR/a.wav and
// b.wav) with the given refinement settings, and writes the refined paths
// to OUT/PAIR.csv for accuracy-score. One line per pair on stderr: whether
// it was refined, the contrast, the cells searched. The settings
// (RefinementSettings) by name: hop, onsetwindow, chromawindow, corridor,
// floordb, onset, chromaonset, chroma, diagonal, mincontrast, search, pool, silence,
// onsetshare, onsetframes, straight.

#include "AudioInput.h"
#include "DuettoRules.h"
#include "Failure.h"
#include "HostSpectrum.h"
#include "Refinement.h"
#include "TextWriters.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace duetto;

namespace {

// Applies one NAME=VALUE to s by looking the name up in a table of pointers to its fields.
// "corridor=0.5" splits at index 8 into the name "corridor" and the value 0.5, which is stored in
// s.corridorSec. Without an '=' or with an unknown name it returns false and leaves s unchanged.
bool setSetting(RefinementSettings &s, const std::string &assignment)
{
    const size_t eq = assignment.find('=');
    if (eq == std::string::npos) return false;
    const std::string name = assignment.substr(0, eq);
    const double value = std::atof(assignment.c_str() + eq + 1);
    // The pointers refer to the s of this call, so the table is built anew each time and can't be
    // made static.
    const std::map<std::string, double *> fields = {
        { "hop", &s.hopSec }, { "onsetwindow", &s.onsetWindowSec }, { "chromawindow", &s.chromaWindowSec },
        { "corridor", &s.corridorSec }, { "floordb", &s.floorDb }, { "onset", &s.onsetWeight },
        { "chromaonset", &s.chromaOnsetWeight }, { "chroma", &s.chromaWeight },
        { "diagonal", &s.diagonalWeight }, { "mincontrast", &s.minContrast },
        { "onsetshare", &s.onsetShare }, { "onsetframes", &s.onsetFrames }, { "straight", &s.straightSec },
        { "search", &s.searchSec }, { "pool", &s.poolFrames }, { "silence", &s.silenceShare },
    };
    const auto found = fields.find(name);
    if (found == fields.end()) return false;
    *found->second = value;
    return true;
}

// Streams one recording through a new RefinementFeatures. rate is both input and output: 0 means
// choose it from this file, any other value is used as given. Passing the same variable for A and
// then B thus analyses both at the rate chosen from A.
void featuresOf(const std::string &path, const std::string &role, int &rate,
                std::unique_ptr<RefinementFeatures> &features, const RefinementSettings &settings)
{
    AudioInput input(path, role);
    if (rate == 0) rate = analysisRateFor(input.fileRate());
    input.setOutputRate(rate);
    features.reset(new RefinementFeatures(rate, settings));
    std::vector<float> samples(8192);
    // A read may fill only part of the buffer, so just the got samples are pushed; a read of 0
    // ends the loop.
    size_t got;
    while ((got = input.read(samples.data(), samples.size())) > 0) features->push(samples.data(), got);
    features->finish();
}

// Reads the first two columns of each line and ignores further ones: "1.5,2.25,0.9" gives the pair
// 1.5, 2.25. Lines that don't begin with two numbers are skipped.
std::vector<TimePair> readPath(const std::string &path)
{
    std::ifstream in(path);
    if (!in) throw Failure("cannot read " + path);
    std::string line;
    // The first line is dropped unparsed, as the heading.
    std::getline(in, line);
    std::vector<TimePair> points;
    while (std::getline(in, line)) {
        TimePair p;
        if (std::sscanf(line.c_str(), "%lf,%lf", &p.timeASec, &p.timeBSec) == 2) points.push_back(p);
    }
    return points;
}

}

int main(int argc, char **argv)
{
    RefinementSettings settings;
    // This may be 0 where the count is unknown; the max below still starts one worker.
    unsigned jobs = std::thread::hardware_concurrency();
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--set" && i + 1 < argc) {
            if (!setSetting(settings, argv[++i])) {
                std::cerr << "accuracy-refine: unknown setting " << argv[i] << "\n";
                return 2;
            }
        } else if (arg == "--jobs" && i + 1 < argc) {
            jobs = unsigned(std::atoi(argv[++i]));
        } else {
            args.push_back(arg);
        }
    }
    if (args.size() < 3) {
        std::cerr << "usage: accuracy-refine [--set NAME=VALUE]... [--jobs N] CORPUS ONLINE OUT PAIR...\n";
        return 2;
    }
    const std::string corpus = args[0], online = args[1], out = args[2];
    const std::vector<std::string> pairs(args.begin() + 3, args.end());
    // One slot per pair, sized before the workers start: each writes only its own element, so no
    // lock is needed, and the report keeps the command line's order.
    std::vector<std::string> lines(pairs.size());
    std::atomic<size_t> next(0);
    std::atomic<bool> failed(false);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < std::max(1u, jobs); ++t) {
        threads.emplace_back([&] {
            // next++ gives each index to one worker. With 3 pairs and 2 workers, they take 0 and
            // 1, whoever finishes first takes 2, and the indices 3 and 4 end the loops.
            for (size_t k; (k = next++) < pairs.size();) {
                const std::string &p = pairs[k];
                // An exception leaving a thread's function would end the whole program, so it is
                // caught here and costs only this pair.
                try {
                    int rate = 0;
                    std::unique_ptr<RefinementFeatures> a, b;
                    featuresOf(corpus + "/" + p + "/a.wav", "A", rate, a, settings);
                    featuresOf(corpus + "/" + p + "/b.wav", "B", rate, b, settings);
                    Alignment alignment;
                    alignment.path = readPath(online + "/" + p + ".csv");
                    // Needs the rate that featuresOf has set by now.
                    alignment.frameOffsetSec = HostSpectrum::timeShiftSec(blockSizeRequired, rate);
                    const Refinement r = refinePath(alignment.path, alignment.frameOffsetSec, *a, *b, settings);
                    // Otherwise the path stays as read and is still written, so OUT also covers
                    // pairs that were kept.
                    if (r.refined) alignment.path = r.path;
                    std::ofstream(out + "/" + p + ".csv") << csvText(alignment, false);
                    char text[200];
                    std::snprintf(text, sizeof text, "%s %s contrast %.3f wide %.3f cells %zu %s", p.c_str(),
                                  r.refined ? "refined" : "kept", r.contrast, r.searchContrast, r.cells, r.reason.c_str());
                    lines[k] = text;
                } catch (const std::exception &e) {
                    lines[k] = p + " failed: " + e.what();
                    failed = true;
                }
            }
        });
    }
    // The workers hold references to main's locals, and lines is complete only after the last
    // join.
    for (std::thread &t : threads) t.join();
    for (const std::string &l : lines) std::cerr << l << "\n";
    // A pair that was merely kept does not count as failed.
    return failed ? 1 : 0;
}
