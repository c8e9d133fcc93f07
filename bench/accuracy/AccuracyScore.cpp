/*
 * Reads and writes lists of time pairs and scores a predicted path against true points.
 * pointErrors looks up each truth time with predictB and keeps the absolute differences, and
 * summarise turns such a list into the median, mean, 95th percentile and shares within the limits.
 * The functions share no state. predictB searches by bisection, so its path must be sorted by the
 * first time; pointErrors checks that once, before its lookups.
 */
#include "AccuracyScore.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace accuracy {

bool
readTimePairs(const std::string &path, std::vector<TimePair> &pairs, std::string &error)
{
    pairs.clear();
    std::ifstream in(path);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    std::string line;
    if (!std::getline(in, line)) {
        error = path + ": no header line";
        return false;
    }
    int lineNo = 1;
    while (std::getline(in, line)) {
        ++lineNo;
        // In a file with CRLF line ends getline leaves the carriage return, so a blank line
        // arrives as "\r".
        if (line.empty() || line == "\r") continue;
        double a = 0.0, b = 0.0;
        char comma = 0;
        std::istringstream fields(line);
        if (!(fields >> a >> comma >> b) || comma != ',') {
            error = path + ":" + std::to_string(lineNo) + ": expected two numbers separated by a comma";
            return false;
        }
        pairs.emplace_back(a, b);
    }
    return true;
}

bool
writeTimePairs(const std::string &path, const std::vector<TimePair> &pairs)
{
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    std::fprintf(f, "time_a_sec,time_b_sec\n");
    for (const auto &p : pairs) std::fprintf(f, "%.9f,%.9f\n", p.first, p.second);
    return std::fclose(f) == 0;
}

double
predictB(const std::vector<TimePair> &path, double timeA)
{
    if (path.empty()) throw std::invalid_argument("predictB: empty path");
    const auto byA = [](const TimePair &p, double t) { return p.first < t; };
    const auto lo = std::lower_bound(path.begin(), path.end(), timeA, byA);
    auto hi = lo;
    while (hi != path.end() && hi->first == timeA) ++hi;
    // lo is the first point at timeA and hi is one past the last. Points (2, 5), (2, 6), (2, 9) at
    // timeA 2 give 0.5 * (5 + 9) = 7.
    if (lo != hi) return 0.5 * (lo->second + (hi - 1)->second);
    if (lo == path.begin()) return path.front().second;
    if (lo == path.end()) return path.back().second;
    const TimePair &p = *(lo - 1);
    const TimePair &q = *lo;
    // No point lies at timeA here, so p.first < timeA < q.first and the divisor is above zero.
    return p.second + (q.second - p.second) * (timeA - p.first) / (q.first - p.first);
}

std::vector<double>
pointErrors(const std::vector<TimePair> &truth, const std::vector<TimePair> &path)
{
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i].first < path[i - 1].first) {
            throw std::invalid_argument("pointErrors: path goes back in A at point " + std::to_string(i));
        }
    }
    std::vector<double> errors;
    errors.reserve(truth.size());
    for (const auto &t : truth) errors.push_back(std::abs(predictB(path, t.first) - t.second));
    return errors;
}

ErrorStats
summarise(std::vector<double> errors)
{
    ErrorStats s;
    s.points = errors.size();
    if (errors.empty()) {
        s.lost = true;
        return s;
    }
    std::sort(errors.begin(), errors.end());
    const size_t n = errors.size();
    s.medianSec = n % 2 ? errors[n / 2] : 0.5 * (errors[n / 2 - 1] + errors[n / 2]);
    double sum = 0.0;
    for (double e : errors) sum += e;
    s.meanSec = sum / double(n);
    // The rank counts from 1: 30 errors give ceil(28.5) = 29, which is index 28.
    const size_t rank = size_t(std::ceil(0.95 * double(n)));
    s.p95Sec = errors[std::max<size_t>(rank, 1) - 1];
    for (size_t k = 0; k < withinLimitsSec.size(); ++k) {
        // Needs the sorted order; upper_bound counts an error equal to the limit as within it.
        const auto end = std::upper_bound(errors.begin(), errors.end(), withinLimitsSec[k]);
        s.within[k] = double(end - errors.begin()) / double(n);
    }
    const auto inLost = std::upper_bound(errors.begin(), errors.end(), lostLimitSec);
    // With 4 points, 2 within the limit is not lost (2 < 2 is false), but 1 is.
    s.lost = double(inLost - errors.begin()) < lostShare * double(n);
    return s;
}

}
