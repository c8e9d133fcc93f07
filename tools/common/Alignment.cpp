#include "Alignment.h"

#include <algorithm>

namespace duettoalign {

namespace {

struct Knot {
    double key;     // time in the file mapped from
    double value;   // time in the file mapped to
};

// The path as a function of one file's time: a run of points with one key
// becomes a single knot at the middle of its values.
std::vector<Knot> knotsOf(const Alignment &alignment, bool reverse)
{
    std::vector<Knot> knots;
    std::vector<TimePair> points;
    points.reserve(alignment.path.size() + 1);
    points.push_back({ alignment.frameOffsetSec, alignment.frameOffsetSec });
    points.insert(points.end(), alignment.path.begin(), alignment.path.end());

    size_t i = 0;
    while (i < points.size()) {
        const double key = reverse ? points[i].timeBSec : points[i].timeASec;
        const double firstValue = reverse ? points[i].timeASec : points[i].timeBSec;
        size_t j = i;
        while (j + 1 < points.size() &&
               (reverse ? points[j + 1].timeBSec : points[j + 1].timeASec) == key) {
            ++j;
        }
        const double lastValue = reverse ? points[j].timeASec : points[j].timeBSec;
        knots.push_back({ key, (firstValue + lastValue) / 2 });
        i = j + 1;
    }
    return knots;
}

}

double
mapTime(const Alignment &alignment, double timeSec, bool reverse)
{
    const std::vector<Knot> knots = knotsOf(alignment, reverse);
    const double limit = reverse ? alignment.durationASec : alignment.durationBSec;
    double mapped;
    if (timeSec <= knots.front().key) {
        mapped = knots.front().value + (timeSec - knots.front().key);
    } else if (timeSec >= knots.back().key) {
        mapped = knots.back().value + (timeSec - knots.back().key);
    } else {
        const auto after = std::upper_bound(knots.begin(), knots.end(), timeSec,
            [](double t, const Knot &k) { return t < k.key; });
        const Knot &q = *after;
        const Knot &p = *(after - 1);
        mapped = p.value + (q.value - p.value) * (timeSec - p.key) / (q.key - p.key);
    }
    return std::min(std::max(mapped, 0.0), limit);
}

}
