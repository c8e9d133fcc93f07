#ifndef DUETTO_TEST_SCENARIOS_H
#define DUETTO_TEST_SCENARIOS_H

#include <string>
#include <vector>

// Pairs of renditions of one tune with a known time map, for end-to-end
// checks: the note onsets of both renditions are the ground truth.
namespace testaudio {

struct Scenario {
    std::string name;
    int rate;
    std::vector<float> a;               // performance A
    std::vector<float> b;               // performance B
    std::vector<double> onsetsA;        // seconds from the start of A
    std::vector<double> onsetsB;        // the same notes in B
};

// "identical": B is A. "tempo": B plays the same notes 25% slower.
// "tempochange": B is 20% slower for the first half, then 15% faster.
// "silence": B starts with 3 s of silence. "timbre": B in another timbre.
Scenario makeScenario(const std::string &name, int rate = 22050);

// The names above, in order.
std::vector<std::string> scenarioNames();

// Onset errors |predicted - true| in seconds, predicted by mapping each onset
// of A through timeline (time in A, time in B pairs, interpolated).
std::vector<double> onsetErrors(const Scenario &s,
                                const std::vector<std::pair<double, double>> &timeline);

double median(std::vector<double> v);
double shareWithin(const std::vector<double> &errors, double limit);

}

#endif
