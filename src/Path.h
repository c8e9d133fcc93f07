#ifndef DUETTO_PATH_H
#define DUETTO_PATH_H

#include <vector>

/**
 * Smooths a traced alignment path by turning an x step and an opposite y
 * step, adjacent or separated by a diagonal run of at most MAX_RUN_LENGTH
 * steps, into one diagonal step. Keeps the first and last points.
 */
class Path
{
public:
    Path();

    /**
     * Smooths the path (x[0], y[0]) ... (x[length-1], y[length-1]) in place
     * and returns the number of points of the smoothed path. Requires
     * 0 <= length <= x.size(), y.size() and unit steps between consecutive
     * points. Entries from the result onwards keep what they held; the
     * sizes of x and y do not change.
     */
    int smooth(std::vector<int> &x, std::vector<int> &y, int length);

private:
    static const int MAX_RUN_LENGTH = 50;

    /** Working storage, grown as needed and reused across calls. */
    std::vector<int> val;
    std::vector<int> len;
};

#endif
