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

    /** Columns [start, stop) of one row that lie inside a region's columns. */
    struct RowSpan {
        int start;
        int stop;
    };

    /** Row r's stored columns, clipped to c1..c2 (inclusive). */
    RowSpan regionRow(int r, int c1, int c2);

    /** What the cell rule derives for one cell. */
    struct CellUpdate {
        /** Cheapest candidate cost; -1 when there is no candidate. */
        double cost;
        /** Step of the cheapest candidate; AdvanceNone when there is none. */
        Matcher::Advance dir;
        /** Stored cost of the winning candidate's predecessor. */
        double prevCost;
        /** What the winning candidate adds to prevCost. */
        float added;
    };

    /**
     * The rule by which both the check and the recalculation derive the cost
     * and step of a cell in column c from its stored distance newCost and
     * the stored costs of its predecessors diagonal, vertical and
     * horizontal (a negative value where the cell holds none; a value for
     * a cell outside the spans is not used). row is the cell's row span,
     * prev the span of the row above (both empty above a region's first
     * row); firstRow says that the cell is in the region's first row, where
     * only the horizontal step counts. Candidates are tried diagonal,
     * vertical, horizontal, a later one winning only when strictly cheaper.
     * A predecessor inside the spans that holds no cost is no candidate.
     * scanRegion feeds it the costs of the rows it has already read.
     */
    static CellUpdate cellRule(int c, float newCost, bool firstRow, const RowSpan &row,
                               const RowSpan &prev, float weight, double diagonal,
                               double vertical, double horizontal);

    /** The stored cost of cell (r, c), or -1 when it holds none. */
    double heldCost(int r, int c);

    /**
     * Visits the held cells of rows r1..r2, columns c1..c2 in row-major
     * order, calling visit(r, c, rowSpan, bandRow, update, held) with the cell
     * rule's result for each. The visitor runs before the next cell is
     * derived, so what it stores is what later cells read; it must set held
     * to the cell's cost as the band holds it after the visit (noCost, -1,
     * when it holds none), which later cells then read instead of the band.
     * Stops when visit returns false. The visitor also gets the row's
     * BandRow, which holds the cell. With costAndStepOnly the update's
     * prevCost and added may be left 0. Defined and used in Finder.cpp only.
     */
    template <bool costAndStepOnly, typename Visit>
    void scanRegion(int r1, int c1, int r2, int c2, Visit visit);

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

    /**
     * Set by checkPathCostMatrix: it found no mismatch and every cell with
     * a candidate holds bit for bit the cost the rule derives.
     */
    bool m_bandAsDerived;
};

#endif
