#ifndef DUETTO_TOOLS_ALIGNMENT_H
#define DUETTO_TOOLS_ALIGNMENT_H

#include "ParameterTable.h"

#include <string>
#include <vector>

namespace duetto {

// A moment of A and the matching moment of B, seconds from each file's start.
struct TimePair {
    double timeASec;
    double timeBSec;
};

// A value the plug-in reports at a moment of B.
struct TimedValue {
    double timeBSec;
    double value;
};

// Everything one run of the plug-in found, in file time: every time is in
// seconds from the start of its own file, and both files' times are given by
// one rule (see Aligner.h), so identical files give identical times.
struct Alignment {
    std::string fileA;
    std::string fileB;
    int analysisRateHz = 0;       // the rate both inputs were analysed at
    size_t stepSamples = 0;       // hop between analysis frames, at that rate
    double frameOffsetSec = 0;    // time of frame 0 (centre of its window)
    double durationASec = 0;      // length of each file
    double durationBSec = 0;
    ParameterValues parameters;   // what the plug-in ran with
    std::vector<std::string> warnings;   // one line each: why the answer may be meaningless

    std::vector<TimePair> path;        // every path point, in path order
    std::vector<TimePair> abTimeline;  // the points at which B moves on
    std::vector<TimePair> baTimeline;  // the points at which A moves on
    std::vector<TimedValue> divergence;  // time in A minus time in B, whole ms
    std::vector<TimedValue> tempoRatio;  // A's frames over B's across the last 100 points
};

// The input's own time of moment streamSec of the stream it was analysed
// from, when that stream starts with leadInSec of silence before the input
// (a score's rendering, AudioInput::leadInSec()): the stream's time less
// the lead-in, and no earlier than firstSec, the time of the input's first
// frame, which stands for every moment of the lead-in. Without a lead-in,
// streamSec itself. Every time the programs give of an input read after a
// lead-in is turned into its own time by this one rule.
double ownTimeSec(double streamSec, double leadInSec, double firstSec);

// An alignment of two streams that start with lead-ins of leadInASec and
// leadInBSec (what the plug-in and the refinement see), in the inputs' own
// times, by ownTimeSec from frameOffsetSec, the time of both inputs' first
// frame:
// - path: both times of each point; a point that is then where the point
//   before it is (or the start, frameOffsetSec in both), as the lead-in of
//   one input against the other's lead-in or start is, is left out, so the
//   path still starts after both starts and never stands still;
// - timelines, divergence and tempo ratio: a point at a moment of the
//   lead-in of the input it is listed by (B for a_b, divergence and tempo,
//   A for b_a) is left out; the other input's time is its own time, and
//   the divergence is the difference of the two own times, in whole ms;
// - durations: each input's own.
// Without lead-ins, the alignment as it is.
Alignment withoutLeadIns(Alignment alignment, double leadInASec, double leadInBSec);

// The path as a function from one file's time to the other's: from A to B,
// or with reverse from B to A. Times are interpolated linearly between path
// points. Where the path stays at one time of the given file while the
// other moves on, the middle of that stretch is taken. Long such holds near
// the path's ends (one file's leading silence, the shorter file's end) match
// no shared music: the map starts where the leading ones meet the music and
// ends where the trailing ones leave it. Before the map's
// first point and after its last, time moves on one to one; the result is
// clamped to the other file's length. The path starts from both files'
// frame 0, which the plug-in does not list. Built once, it maps any number
// of times in O(log n) each.
class TimeMap {
public:
    TimeMap(const Alignment &alignment, bool reverse);

    struct Knot {
        double key;     // time in the file mapped from
        double value;   // time in the file mapped to
    };

    double operator()(double timeSec) const;

    // The points it interpolates between: never empty, keys strictly
    // increasing; and the other file's length, which it clamps to.
    const std::vector<Knot> &knots() const { return m_knots; }
    double limitSec() const { return m_limitSec; }

    // The last time of the given file that the path matches (its last path
    // point), and the first and last times matched in the other file.
    double lastKeySec() const { return m_knots.back().key; }
    double firstValueSec() const { return m_knots.front().value; }
    double lastValueSec() const { return m_knots.back().value; }

private:
    std::vector<Knot> m_knots;
    double m_limitSec;
};

// The time in B matching timeSec in A (with reverse, the time in A matching
// timeSec in B), as TimeMap gives it.
double mapTime(const Alignment &alignment, double timeSec, bool reverse);

// Throws Failure, "NAME T is past the end of A (D s)", for a time past the
// end of the file it is taken in (A, or with reverse B).
void checkMappable(const Alignment &alignment, double timeSec, bool reverse, const std::string &name);

}

#endif
