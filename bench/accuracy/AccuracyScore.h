#ifndef DUETTO_ACCURACY_SCORE_H
#define DUETTO_ACCURACY_SCORE_H

#include <array>
#include <string>
#include <utility>
#include <vector>

// Scoring of an alignment against ground truth. An alignment is a path of
// (time in A, time in B) points in seconds, ordered and never going back in
// either time, as duetto-align and the baseline print it. The ground truth is
// a list of (time in A, time in B) points where both renditions are known to
// be at the same place of the music.
namespace accuracy {

using TimePair = std::pair<double, double>;   // (seconds in A, seconds in B)

// Error limits, in seconds, at which the share of points within is reported.
constexpr std::array<double, 5> withinLimitsSec = { 0.05, 0.1, 0.2, 0.5, 1.0 };

// A pair is lost when fewer than this share of its points are within
// lostLimitSec.
constexpr double lostLimitSec = 1.0;
constexpr double lostShare = 0.5;

struct ErrorStats {
    size_t points = 0;
    double medianSec = 0.0;
    double meanSec = 0.0;
    double p95Sec = 0.0;       // nearest-rank 95th percentile
    std::array<double, withinLimitsSec.size()> within {};   // shares, 0 ... 1
    bool lost = false;         // fewer than lostShare of points within lostLimitSec
};

// Reads a CSV file of two numeric columns with one header line. Returns false
// (and says why in error) if the file cannot be read or a line is malformed.
bool readTimePairs(const std::string &path, std::vector<TimePair> &pairs, std::string &error);

// Writes pairs as CSV with the header "time_a_sec,time_b_sec", to the
// millisecond's millionth. Returns false if the file cannot be written.
bool writeTimePairs(const std::string &path, const std::vector<TimePair> &pairs);

// The time in B that path gives for timeA. Between path points the time is
// interpolated linearly; where the path holds A still while B moves (several
// points at timeA), the middle of that stretch of B is taken; before the
// first and after the last point the end points' times in B are held.
// Throws std::invalid_argument if the path is empty or goes back in A.
double predictB(const std::vector<TimePair> &path, double timeA);

// |predicted time in B - true time in B| for every truth point, in the
// order of truth. Throws as predictB does.
std::vector<double> pointErrors(const std::vector<TimePair> &truth, const std::vector<TimePair> &path);

// Statistics of a set of errors in seconds (infinite errors count as
// outside every limit). Empty input gives zero points and a lost pair.
ErrorStats summarise(std::vector<double> errors);

}

#endif
