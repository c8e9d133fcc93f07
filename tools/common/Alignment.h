#ifndef DUETTO_TOOLS_ALIGNMENT_H
#define DUETTO_TOOLS_ALIGNMENT_H

#include "ParameterTable.h"

#include <string>
#include <vector>

namespace duettoalign {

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

    std::vector<TimePair> path;        // every path point, in path order
    std::vector<TimePair> abTimeline;  // the points at which B moves on
    std::vector<TimePair> baTimeline;  // the points at which A moves on
    std::vector<TimedValue> divergence;  // time in A minus time in B, whole ms
    std::vector<TimedValue> tempoRatio;  // A's frames over B's across the last 100 points
};

// The time in B matching timeSec in A (with reverse, the time in A matching
// timeSec in B), interpolated linearly between path points. Where the path
// stays at one time of the given file while the other moves on, the middle
// of that stretch is taken. Before the path's first point and after its last,
// time moves on one to one; the result is clamped to the other file's
// length. The path starts from both files' frame 0, which the plug-in does
// not list.
double mapTime(const Alignment &alignment, double timeSec, bool reverse);

}

#endif
