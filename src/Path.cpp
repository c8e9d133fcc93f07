#include "Path.h"

#include <cstddef>

namespace {

// Step codes: dx + 2 dy between consecutive points.
const int noRun = 0;
const int stepX = 1;
const int stepY = 2;
const int stepBoth = 3;

} // namespace

Path::Path()
{
}

int
Path::smooth(std::vector<int> &x, std::vector<int> &y, int length)
{
    if (length <= 0) {
        return 0;
    }

    // The runs form a stack over val/len: entry 0 is a sentinel (no run),
    // entries 1..p the runs found so far in path order. There are at most
    // length - 1 steps, so length entries always suffice.
    if (val.size() < std::size_t(length)) {
        val.resize(std::size_t(length), 0);
    }
    if (len.size() < std::size_t(length)) {
        len.resize(std::size_t(length), 0);
    }
    int p = 0;
    val[0] = noRun;
    len[0] = 0;

    for (int i = 1; i < length; ++i) {
        const int current = (x[i] - x[i - 1]) + 2 * (y[i] - y[i - 1]);

        if (current == val[p]) {
            ++len[p];
        } else if (current == stepBoth || val[p] == noRun) {
            ++p;
            val[p] = current;
            len[p] = 1;
        } else if (val[p] + current == stepX + stepY) {
            // An x step meets a y step: together they make one diagonal step.
            if (--len[p] == 0) {
                --p;
            }
            if (val[p] == stepBoth) {
                ++len[p];
            } else {
                ++p;
                val[p] = stepBoth;
                len[p] = 1;
            }
        } else {
            // A single step after a diagonal run. It merges with the opposite
            // single step just before the run, which shifts the run by one
            // cell, unless the run is too long to move a step across.
            const int q = p - 1;
            if (val[q] == current || val[q] == noRun || len[p] > MAX_RUN_LENGTH) {
                ++p;
                val[p] = current;
                len[p] = 1;
            } else {
                if (--len[q] == 0) {
                    val[q] = val[p];
                    len[q] = len[p];
                    --p;
                    if (val[p - 1] == stepBoth) {
                        len[p - 1] += len[p];
                        --p;
                    }
                }
                ++len[p];
            }
        }
    }

    // Rebuild from the runs. A path that breaks the unit-step precondition
    // is not detected; the rebuild still writes only below index length.
    int i = 1;
    for (int pp = 1; pp <= p; ++pp) {
        const int dx = val[pp] & 1;
        const int dy = val[pp] >> 1;
        for (int k = 0; k < len[pp]; ++k) {
            x[i] = x[i - 1] + dx;
            y[i] = y[i - 1] + dy;
            ++i;
        }
    }
    return i;
}
