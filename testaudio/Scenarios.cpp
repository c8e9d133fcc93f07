/*
 * Builds pairs of synthetic performances whose true alignment is known, and scores a predicted
 * alignment against it. makeScenario renders one fixed tune twice, the second time with its notes
 * moved through a time map, and keeps the onsets of both. onsetErrors carries the onsets of A
 * through a predicted timeline and compares them with those of B; median and shareWithin reduce
 * the errors to one figure.
 */
#include "Scenarios.h"

#include "Synth.h"

#include <algorithm>
#include <stdexcept>

namespace testaudio {

namespace {

// The timeline must be sorted by its first member. Times outside it take the value at the nearer
// end instead of being extrapolated.
double interpolate(const std::vector<std::pair<double, double>> &timeline, double t)
{
    if (timeline.empty()) return 0.0;
    if (t <= timeline.front().first) return timeline.front().second;
    for (size_t i = 1; i < timeline.size(); ++i) {
        const auto &p = timeline[i - 1];
        const auto &q = timeline[i];
        if (t <= q.first) {
            if (q.first == p.first) return q.second;
            return p.second + (q.second - p.second) * (t - p.first) / (q.first - p.first);
        }
    }
    return timeline.back().second;
}

} // namespace

std::vector<std::string>
scenarioNames()
{
    return { "identical", "tempo", "tempochange", "silence", "timbre" };
}

Scenario
makeScenario(const std::string &name, int rate)
{
    Scenario s;
    s.name = name;
    s.rate = rate;

    const int notes = 30;
    const double beat = 0.5;
    const auto tune = makeTune(11, notes, beat, 0.3);
    // The last onset is at 14.8 s and a note lasts less than 0.6 s, so 16 s leaves its release
    // uncut.
    const double lengthA = 0.3 + notes * beat + 0.7;
    const double half = lengthA / 2;

    std::function<double(double)> map = [](double t) { return t; };
    Timbre timbreB = Timbre::Bright;
    if (name == "identical") {
    } else if (name == "tempo") {
        map = [](double t) { return 1.25 * t; };
    } else if (name == "tempochange") {
        // The second branch starts from the end value of the first, so the map has no jump: 8 s
        // goes to 9.6 s and 16 s to 16.4 s.
        map = [half](double t) { return t < half ? 1.2 * t : 1.2 * half + 0.85 * (t - half); };
    } else if (name == "silence") {
        map = [](double t) { return t + 3.0; };
    } else if (name == "timbre") {
        timbreB = Timbre::Mellow;
    } else {
        throw std::invalid_argument("no scenario " + name);
    }

    const auto tuneB = retime(tune, map);
    s.a = render(tune, rate, lengthA, Timbre::Bright);
    s.b = render(tuneB, rate, map(lengthA), timbreB);
    for (size_t i = 0; i < tune.size(); ++i) {
        s.onsetsA.push_back(tune[i].onsetSec);
        s.onsetsB.push_back(tuneB[i].onsetSec);
    }
    return s;
}

std::vector<double>
onsetErrors(const Scenario &s, const std::vector<std::pair<double, double>> &timeline)
{
    std::vector<double> errors;
    for (size_t i = 0; i < s.onsetsA.size(); ++i) {
        errors.push_back(std::abs(interpolate(timeline, s.onsetsA[i]) - s.onsetsB[i]));
    }
    return errors;
}

double
median(std::vector<double> v)
{
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

double
shareWithin(const std::vector<double> &errors, double limit)
{
    if (errors.empty()) return 0.0;
    return double(std::count_if(errors.begin(), errors.end(),
                                [limit](double e) { return e <= limit; })) / errors.size();
}

}
