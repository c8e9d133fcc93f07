#include "Alignment.h"

#include "Failure.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace duetto {

namespace {

// A path that holds one file's frame while the other moves on for this long
// at either end of the path has left the music that both files share.
const double longHoldSec = 0.5;

// How little shared music, in seconds of both files, may lie between such a
// hold and an end of the path (or the next hold) for it still to count.
const double endZoneSec = 0.5;

}

namespace {

// A stretch of the path that holds one file's frame while the other moves
// on: points first to last, inclusive.
struct Hold {
    size_t first;
    size_t last;
};

// Every stretch of at least longHoldSec, in path order.
std::vector<Hold> longHolds(const std::vector<TimePair> &points)
{
    std::vector<Hold> holds;
    for (const bool holdA : { true, false }) {
        size_t i = 0;
        while (i < points.size()) {
            size_t j = i;
            auto held = [&](size_t k) { return holdA ? points[k].timeASec : points[k].timeBSec; };
            while (j + 1 < points.size() && held(j + 1) == held(i)) ++j;
            const double moved = holdA ? points[j].timeBSec - points[i].timeBSec
                                       : points[j].timeASec - points[i].timeASec;
            if (moved >= longHoldSec) holds.push_back({ i, j });
            i = j + 1;
        }
    }
    std::sort(holds.begin(), holds.end(), [](const Hold &x, const Hold &y) { return x.first < y.first; });
    return holds;
}

// How far both files move on together from p to q: what the path shows of
// music the two share between them.
double sharedProgress(const TimePair &p, const TimePair &q)
{
    return std::min(q.timeASec - p.timeASec, q.timeBSec - p.timeBSec);
}

}

TimeMap::TimeMap(const Alignment &alignment, bool reverse)
    : m_limitSec(reverse ? alignment.durationASec : alignment.durationBSec)
{
    std::vector<TimePair> points;
    points.reserve(alignment.path.size() + 1);
    points.push_back({ alignment.frameOffsetSec, alignment.frameOffsetSec });
    points.insert(points.end(), alignment.path.begin(), alignment.path.end());

    // Long holds near the ends of the path are where one file has no music
    // to match while the other goes on: one file's leading silence taken
    // against the other's first frames (the path may first run along one
    // edge and then along the other), or the shorter file's end held while
    // the longer plays on. What the path shows between such holds and the
    // ends is no shared music either. The map starts where the last of the
    // leading holds meets the shared music and ends where the first of the
    // trailing ones leaves it; beyond those points time moves on one to one.
    const std::vector<Hold> holds = longHolds(points);
    size_t start = 0;
    for (const Hold &h : holds) {
        if (sharedProgress(points[start], points[h.first]) > endZoneSec) break;
        start = std::max(start, h.last);
    }
    size_t end = points.size() - 1;
    for (auto h = holds.rbegin(); h != holds.rend() && h->first >= start; ++h) {
        if (sharedProgress(points[h->last], points[end]) > endZoneSec) break;
        end = std::min(end, h->first);
    }
    if (end < start) end = start;
    const bool heldAtStart = start > 0;
    const bool heldAtEnd = end < points.size() - 1;

    // A run of points with one key becomes a single knot at the middle of
    // its values; the first and last runs keep the value of the point where
    // the map starts and ends.
    size_t i = start;
    while (i <= end) {
        const double key = reverse ? points[i].timeBSec : points[i].timeASec;
        size_t j = i;
        while (j + 1 <= end && (reverse ? points[j + 1].timeBSec : points[j + 1].timeASec) == key) ++j;
        const double firstValue = reverse ? points[i].timeASec : points[i].timeBSec;
        const double lastValue = reverse ? points[j].timeASec : points[j].timeBSec;
        double value = (firstValue + lastValue) / 2;
        if (i == start && heldAtStart) value = firstValue;
        if (j == end && heldAtEnd) value = lastValue;
        m_knots.push_back({ key, value });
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

namespace duetto {

namespace {

// Times within this of an input's first frame are taken as it, so that
// rounding never tells the first frame from a moment of the lead-in.
const double firstFrameToleranceSec = 1e-6;

// Whether streamSec is a moment of the lead-in.
bool inLeadIn(double streamSec, double leadInSec, double firstSec)
{
    return leadInSec != 0 && streamSec - leadInSec < firstSec - firstFrameToleranceSec;
}

}

double
ownTimeSec(double streamSec, double leadInSec, double firstSec)
{
    if (leadInSec == 0) return streamSec;
    const double own = streamSec - leadInSec;
    return own < firstSec + firstFrameToleranceSec ? firstSec : own;
}

Alignment
withoutLeadIns(Alignment alignment, double leadInASec, double leadInBSec)
{
    if (leadInASec == 0 && leadInBSec == 0) return alignment;
    const double first = alignment.frameOffsetSec;
    auto ownA = [&](double t) { return ownTimeSec(t, leadInASec, first); };
    auto ownB = [&](double t) { return ownTimeSec(t, leadInBSec, first); };
    auto inLeadInA = [&](double t) { return inLeadIn(t, leadInASec, first); };
    auto inLeadInB = [&](double t) { return inLeadIn(t, leadInBSec, first); };

    std::vector<TimePair> path;
    TimePair before { first, first };
    for (const TimePair &p : alignment.path) {
        const TimePair q { ownA(p.timeASec), ownB(p.timeBSec) };
        if (q.timeASec == before.timeASec && q.timeBSec == before.timeBSec) continue;
        path.push_back(q);
        before = q;
    }
    // Inputs whose sound ends within the lead-in of the other leave no
    // point: their alignment is the start alone, as the plug-in gives it.
    if (path.empty()) path.push_back({ first, first });
    // Where the path holds a score's first frame while the other input's
    // opening goes by, the score's start is matched where that ends: the
    // points before it are left out.
    size_t from = 0;
    while (from + 1 < path.size() && ((leadInASec > 0 && path[from + 1].timeASec == first) ||
                                      (leadInBSec > 0 && path[from + 1].timeBSec == first))) {
        ++from;
    }
    path.erase(path.begin(), path.begin() + long(from));
    alignment.path = std::move(path);

    std::vector<TimePair> ab;
    for (const TimePair &p : alignment.abTimeline) {
        if (!inLeadInB(p.timeBSec)) ab.push_back({ ownA(p.timeASec), ownB(p.timeBSec) });
    }
    alignment.abTimeline = std::move(ab);
    std::vector<TimePair> ba;
    for (const TimePair &p : alignment.baTimeline) {
        if (!inLeadInA(p.timeASec)) ba.push_back({ ownA(p.timeASec), ownB(p.timeBSec) });
    }
    alignment.baTimeline = std::move(ba);
    std::vector<TimedValue> divergence;
    for (const TimedValue &d : alignment.divergence) {
        if (inLeadInB(d.timeBSec)) continue;
        const double b = ownB(d.timeBSec);
        const double a = ownA(d.timeBSec + d.value);
        divergence.push_back({ b, std::round((a - b) * 1000.0) / 1000.0 });
    }
    alignment.divergence = std::move(divergence);
    std::vector<TimedValue> tempo;
    for (const TimedValue &t : alignment.tempoRatio) {
        if (!inLeadInB(t.timeBSec)) tempo.push_back({ ownB(t.timeBSec), t.value });
    }
    alignment.tempoRatio = std::move(tempo);

    alignment.durationASec -= leadInASec;
    alignment.durationBSec -= leadInBSec;
    return alignment;
}

void
checkMappable(const Alignment &alignment, double timeSec, bool reverse, const std::string &name)
{
    const double limit = reverse ? alignment.durationBSec : alignment.durationASec;
    if (timeSec > limit) {
        char text[128];
        std::snprintf(text, sizeof text, " %g is past the end of %s (%.3f s)",
                      timeSec, reverse ? "B" : "A", limit);
        throw Failure(name + text);
    }
}

}
