#ifndef DUETTO_FINDER_H
#define DUETTO_FINDER_H

#include "BandCheck.h"
#include "Matcher.h"
#include "RegionScan.h"

#include <vector>

/**
 * Works on the first matcher's cost band (rows: performance A, columns:
 * performance B). While frames arrive it says which performance to advance
 * next; at the end it checks the band, recalculates the path costs up to the
 * end point and traces the cheapest path back.
 */
class Finder
{
public:
    /** pm is the first matcher; not owned, must outlive the finder. */
    explicit Finder(Matcher *pm);
    ~Finder();

    Finder(const Finder &) = delete;
    Finder &operator=(const Finder &) = delete;

    /** Last frames of A (d1) and B (d2) with energy; used to pick the end point. */
    void setDurations(int d1, int d2);

    /**
     * Which performance to advance, judged from the cheapest cell of the last
     * row and last column up to (row, col). Never AdvanceNone.
     */
    Matcher::Advance getExpandDirection(int row, int col);

    /** Recomputes costs and advances of rows r1..r2, columns c1..c2 (inclusive). */
    void recalculatePathCostMatrix(int r1, int c1, int r2, int c2);

    /**
     * Fills pathx (frames of B) and pathy (frames of A) with the path from
     * the first cell after (0, 0) to the end point and returns the number of
     * valid points (after smoothing, fewer than the vectors' size).
     */
    int retrievePath(bool smooth, std::vector<int> &pathx, std::vector<int> &pathy);

private:
    friend struct FinderTestAccess;

    /** The end-of-run check's record of the first faulty cell. */
    typedef BandCheck::ErrorPosition ErrorPosition;

    /** The check of the whole band (see BandCheck). */
    ErrorPosition checkPathCostMatrix() { return m_check.checkPathCostMatrix(); }

    /** The check and its report on the error stream (see BandCheck). */
    void checkAndReport() { m_check.checkAndReport(); }

    /**
     * Follows the stored steps back from (y, x) towards (0, 0), appending
     * each available cell passed (the start cell excluded) to pathx/pathy,
     * from the end backwards. Warns on a stored AdvanceNone (and steps back
     * in the larger coordinate) and when the trace ends on a cell holding no
     * cost before the start.
     */
    void traceBack(int y, int x, std::vector<int> &pathx, std::vector<int> &pathy);

    Matcher *m_m;
    int m_duration1;
    int m_duration2;
    RegionScan m_scan;
    BandCheck m_check;
};

#endif
