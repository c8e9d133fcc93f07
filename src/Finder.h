#ifndef DUETTO_FINDER_H
#define DUETTO_FINDER_H

#include "Matcher.h"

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

protected:
    struct ErrorPosition {
        enum Type {
            NoError = 0,
            WrongCost = 1,
            WrongAdvance = 2,
            NoAdvance = 3
        };
        ErrorPosition() : type(NoError) { }
        Type type;
        int r;
        int c;
        double prevCost;
        float distance;
        double costWas;
        double costShouldBe;
        Matcher::Advance advanceWas;
        Matcher::Advance advanceShouldBe;
    };

    ErrorPosition checkPathCostMatrix();
    void checkAndReport();

    Matcher *m_m;
    int m_duration1;
    int m_duration2;
};

#endif
