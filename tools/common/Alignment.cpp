#include "Alignment.h"

#include <algorithm>

namespace duettoalign {

TimeMap::TimeMap(const Alignment &alignment, bool reverse)
    : m_limitSec(reverse ? alignment.durationASec : alignment.durationBSec)
{
    std::vector<TimePair> points;
    points.reserve(alignment.path.size() + 1);
    points.push_back({ alignment.frameOffsetSec, alignment.frameOffsetSec });
    points.insert(points.end(), alignment.path.begin(), alignment.path.end());

    // A run of points with one key becomes a single knot at the middle of its values.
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
        m_knots.push_back({ key, (firstValue + lastValue) / 2 });
        i = j + 1;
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
