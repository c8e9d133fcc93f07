/*
 * Turns score beats into timings in a performance and prints them as CSV or JSON. The beats are
 * first mapped one by one through the caller's function, then each tempo is worked out from
 * neighbouring results, so beats must come in playing order. A tempo that can't be computed is
 * carried as NaN, which both printers test for before formatting.
 */
#include "ScoreBeats.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace duetto {

std::vector<BeatTiming>
beatTimings(const std::vector<ScoreBeat> &beats, const std::function<double(double)> &toPerformance)
{
    std::vector<BeatTiming> timings;
    timings.reserve(beats.size());
    for (const ScoreBeat &b : beats) {
        timings.push_back({ b.bar, b.beat, b.sec, toPerformance(b.sec), 0.0 });
    }
    // This needs a second pass because a tempo reads the performance time of the beat after it.
    // Beats played at 10.0, 10.5 and 11.0 s give the middle one 60 × 2 / 1.0 = 120. A lone beat is
    // its own neighbour on both sides, so took is 0 and the tempo NaN.
    for (size_t i = 0; i < timings.size(); ++i) {
        const size_t before = i > 0 ? i - 1 : i;
        const size_t after = i + 1 < timings.size() ? i + 1 : i;
        const double took = timings[after].performanceSec - timings[before].performanceSec;
        timings[i].bpm = took > 0 ? 60.0 * double(after - before) / took
                                  : std::numeric_limits<double>::quiet_NaN();
    }
    return timings;
}

std::string
beatsCsv(const std::vector<BeatTiming> &beats)
{
    std::string out = "bar,beat,score_sec,performance_sec,bpm\n";
    for (const BeatTiming &b : beats) {
        char text[160];
        std::snprintf(text, sizeof text, "%ld,%d,%.6f,%.6f,", b.bar, b.beat, b.scoreSec, b.performanceSec);
        out += text;
        // The comma before this field is already written, so a row without a tempo still has five
        // fields.
        if (!std::isnan(b.bpm)) {
            std::snprintf(text, sizeof text, "%.3f", b.bpm);
            out += text;
        }
        out += '\n';
    }
    return out;
}

std::string
beatsJson(const std::vector<BeatTiming> &beats)
{
    std::string out = "{\"beats\": [";
    for (size_t i = 0; i < beats.size(); ++i) {
        const BeatTiming &b = beats[i];
        char text[160];
        std::snprintf(text, sizeof text,
                      "%s\n  {\"bar\": %ld, \"beat\": %d, \"score_sec\": %.6f, \"performance_sec\": %.6f, \"bpm\": ",
                      i ? "," : "", b.bar, b.beat, b.scoreSec, b.performanceSec);
        out += text;
        // JSON has no NaN literal.
        if (std::isnan(b.bpm)) {
            out += "null";
        } else {
            std::snprintf(text, sizeof text, "%.3f", b.bpm);
            out += text;
        }
        out += '}';
    }
    out += beats.empty() ? "]}\n" : "\n]}\n";
    return out;
}

}
