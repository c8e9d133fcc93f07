#ifndef DUETTO_TOOLS_SCOREBEATS_H
#define DUETTO_TOOLS_SCOREBEATS_H

#include "ScoreAudio.h"

#include <functional>
#include <string>
#include <vector>

namespace duetto {

// A beat of the score and when the performance played it.
struct BeatTiming {
    long bar;
    int beat;
    double scoreSec;
    double performanceSec;
    // The performance's tempo there in the score's beats a minute: the beats
    // from the one before to the one after over the time they took (one
    // side only at the ends); not a number where that time is not positive.
    double bpm;
};

// The beats with their times in the performance, which toPerformance gives
// for a time of the score.
std::vector<BeatTiming> beatTimings(const std::vector<ScoreBeat> &beats,
                                    const std::function<double(double)> &toPerformance);

// CSV, header bar,beat,score_sec,performance_sec,bpm (seconds "%.6f", bpm
// "%.3f", empty where it is not a number); or one JSON object holding a
// "beats" array of objects with those keys (bpm null where not a number).
std::string beatsCsv(const std::vector<BeatTiming> &beats);
std::string beatsJson(const std::vector<BeatTiming> &beats);

}

#endif
