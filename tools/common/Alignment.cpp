#include "Alignment.h"

#include <algorithm>

namespace duettoalign {

namespace {

// A path that holds one file's frame while the other moves on for this long
// at either end of the path has left the music that both files share.
const double longHoldSec = 0.5;

// How near, in the key file's time, to either end of the path such a hold
// counts as one.
const double endZoneSec = 0.5;

}

TimeMap::TimeMap(const Alignment &alignment, bool reverse)
    : m_limitSec(reverse ? alignment.durationASec : alignment.durationBSec)
{
    std::vector<TimePair> points;
    points.reserve(alignment.path.size() + 1);
    points.push_back({ alignment.frameOffsetSec, alignment.frameOffsetSec });
    points.insert(points.end(), alignment.path.begin(), alignment.path.end());

    // A run of points with one key becomes a single knot at the middle of
    // its values.
    struct Run { double key; double firstValue; double lastValue; };
    std::vector<Run> runs;
    size_t i = 0;
    while (i < points.size()) {
        const double key = reverse ? points[i].timeBSec : points[i].timeASec;
        size_t j = i;
        while (j + 1 < points.size() &&
               (reverse ? points[j + 1].timeBSec : points[j + 1].timeASec) == key) {
            ++j;
        }
        runs.push_back({ key, reverse ? points[i].timeASec : points[i].timeBSec,
                         reverse ? points[j].timeASec : points[j].timeBSec });
        i = j + 1;
    }

    // Long holds near the ends of the path are where one file has no music
    // left to match while the other runs on: the key file's first frames
    // held through the other's leading silence, or its last ones held while
    // the other plays on (the path may wander a little after such a hold).
    // The match there is where the hold meets the music: the end of the
    // last long hold near the start, the start of the first one near the
    // end. Times beyond those points move on one to one.
    auto isLongHold = [](const Run &r) { return r.lastValue - r.firstValue >= longHoldSec; };
    size_t first = 0;
    for (size_t r = 0; r < runs.size() && runs[r].key - runs.front().key <= endZoneSec; ++r) {
        if (isLongHold(runs[r])) first = r;
    }
    size_t last = runs.size() - 1;
    for (size_t r = runs.size(); r-- > first + 1 && runs.back().key - runs[r].key <= endZoneSec;) {
        if (isLongHold(runs[r])) last = r;
    }
    for (size_t r = first; r <= last; ++r) {
        double value = (runs[r].firstValue + runs[r].lastValue) / 2;
        if (r == first && isLongHold(runs[r])) value = runs[r].lastValue;
        if (r == last && r != first && isLongHold(runs[r])) value = runs[r].firstValue;
        m_knots.push_back({ runs[r].key, value });
    }
}

double
TimeMap::operator()(double timeSec) const
{
    double mapped;
    if (timeSec <= m_knots.front().key) {
        mapped = m_knots.front().value + (timeSec - m_knots.front().key);
    } else if (timeSec >= m_knots.back().key) {
        mapped = m_knots.back().value + (timeSec - m_knots.back().key);
    } else {
        const auto after = std::upper_bound(m_knots.begin(), m_knots.end(), timeSec,
            [](double t, const Knot &k) { return t < k.key; });
        const Knot &q = *after;
        const Knot &p = *(after - 1);
        mapped = p.value + (q.value - p.value) * (timeSec - p.key) / (q.key - p.key);
    }
    return std::min(std::max(mapped, 0.0), m_limitSec);
}

double
mapTime(const Alignment &alignment, double timeSec, bool reverse)
{
    return TimeMap(alignment, reverse)(timeSec);
}

}
