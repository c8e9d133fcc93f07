#ifndef DUETTO_REGION_SCAN_H
#define DUETTO_REGION_SCAN_H

#include "Matcher.h"

#include <algorithm>
#include <utility>
#include <vector>

/**
 * The cell rule by which the end-of-run check and the recalculation of the
 * path costs derive each cell of the band from its stored distance and its
 * predecessors, applied over a region of the first matcher's band in
 * row-major order.
 */
class RegionScan
{
public:
    /** m is the first matcher; not owned. */
    explicit RegionScan(Matcher *m) : m_m(m) { }

    /** Columns [start, stop) of one row that lie inside a region's columns. */
    struct RowSpan {
        int start;
        int stop;
    };

    /** Row r's stored columns, clipped to c1..c2 (inclusive). */
    RowSpan regionRow(int r, int c1, int c2) const {
        const std::pair<int, int> range = m_m->getColRange(r);
        RowSpan span;
        span.start = std::max(c1, range.first);
        span.stop = std::min(c2 + 1, range.second);
        return span;
    }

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

    /** Cost of a cell that holds none; the same marker the band uses. */
    static constexpr double noCost = -1.0;

    /**
     * The rule: the cost and step of a cell in column c from its stored
     * distance and the stored costs of its predecessors diagonal, vertical
     * and horizontal (a negative value where the cell holds none; a value
     * for a cell outside the spans is not used). row is the cell's row
     * span, prev the span of the row above (both empty above a region's
     * first row); firstRow says that the cell is in the region's first row,
     * where only the horizontal step counts. Candidates are tried diagonal,
     * vertical, horizontal, a later one winning only when strictly cheaper.
     * A predecessor inside the spans that holds no cost is no candidate.
     */
    static CellUpdate cellRule(int c, float distance, bool firstRow, const RowSpan &row,
                               const RowSpan &prev, float weight, double diagonal,
                               double vertical, double horizontal);

    /** The stored cost of cell (r, c), or noCost when it holds none. */
    double heldCost(int r, int c) const {
        return m_m->isAvailable(r, c) ? m_m->getPathCost(r, c) : noCost;
    }

    /**
     * Visits the held cells of rows r1..r2, columns c1..c2 in row-major
     * order, calling visit(r, c, rowSpan, bandRow, update, held) with the cell
     * rule's result for each. The visitor runs before the next cell is
     * derived, so what it stores is what later cells read; it must set held
     * to the cell's cost as the band holds it after the visit (noCost when
     * it holds none), which later cells then read instead of the band.
     * Stops when visit returns false. The visitor also gets the row's
     * BandRow, which holds the cell. With costAndStepOnly the update's
     * prevCost and added may be left 0. Returns whether every held cell was
     * visited.
     */
    template <bool costAndStepOnly, typename Visit>
    bool scan(int r1, int c1, int r2, int c2, Visit visit) {
        return scanRows<costAndStepOnly, false>(r1, c1, c2, r1, r2, visit);
    }

    /**
     * scan of rows from..to (r1 <= from) of the region that starts at row
     * r1 and spans columns c1..c2, the region's first row taking only the
     * horizontal step. Past the region's first row, the costs row from - 1
     * stores (noCost where a cell holds none) stand for that row's visits,
     * which is what a visitor that leaves every cell's stored cost in held
     * would have left there; so a region is visited the same in one piece
     * or in pieces of consecutive rows, and pieces may run side by side
     * while nobody writes to the band. With quiet, a row the band no longer
     * keeps or a cell without a usable distance ends the scan (false)
     * where the checked accessors would report it and throw.
     */
    template <bool costAndStepOnly, bool quiet, typename Visit>
    bool scanRows(int r1, int c1, int c2, int from, int to, Visit visit);

private:
    Matcher *m_m;
};

inline __attribute__((always_inline)) RegionScan::CellUpdate
RegionScan::cellRule(int c, float distance, bool firstRow, const RowSpan &row, const RowSpan &prev,
                 float weight, double diagonal, double vertical, double horizontal)
{
    CellUpdate u;
    u.cost = noCost;
    u.dir = Matcher::AdvanceNone;
    u.prevCost = 0.0;
    u.added = 0.0f;

    // Takes the candidate from a predecessor inside the spans holding
    // prevCost when it holds a cost and the step is cheaper than what is
    // held (any step beats no candidate).
    auto consider = [&u](bool inSpans, double prevCost, float added, Matcher::Advance dir) {
        const double candidate = prevCost + added;
        const bool take = inSpans & (prevCost >= 0) & ((u.cost < 0) | (candidate < u.cost));
        u.cost = take ? candidate : u.cost;
        u.dir = take ? dir : u.dir;
        u.prevCost = take ? prevCost : u.prevCost;
        u.added = take ? added : u.added;
    };

    const bool above = !firstRow;
    consider(above & (prev.start < c) & (c <= prev.stop), diagonal, distance * weight,
             Matcher::AdvanceBoth);
    consider(above & (prev.start <= c) & (c < prev.stop), vertical, distance,
             Matcher::AdvanceThis);
    consider(c > row.start, horizontal, distance, Matcher::AdvanceOther);
    return u;
}


template <bool costAndStepOnly, bool quiet, typename Visit>
inline bool
RegionScan::scanRows(int r1, int c1, int c2, int from, int to, Visit visit)
{
    const float weight = m_m->getDiagonalWeight();
    // With a positive weight no candidate is negative or not a number, so
    // where all three predecessors lie inside the spans and hold costs the
    // rule comes down to the cheapest of the three sums, the diagonal
    // winning ties, then the vertical.
    const bool shortcut = costAndStepOnly && weight > 0;
    RowSpan prev;
    prev.start = 0;
    prev.stop = 0;
    // The costs of the previous row's span as the band holds them after
    // their visits (noCost where none), indexed from the span's start, and
    // the same for this row as it is visited. Every predecessor lies in one
    // of the two, so each cell's cost is read from the band once rather
    // than by every cell it precedes.
    std::vector<double> above;
    std::vector<double> here;
    if (from > r1) {
        if (quiet && !m_m->keepsFrame(from - 1)) {
            return false;
        }
        prev = regionRow(from - 1, c1, c2);
        const Matcher::BandRow band = m_m->bandRow(from - 1);
        for (int c = prev.start; c < prev.stop; ++c) {
            const double stored = band.holds(c) ? band.cost(c) : noCost;
            above.push_back(stored >= 0 ? stored : noCost);
        }
    }
    for (int r = from; r <= to; ++r) {
        if (quiet && !m_m->keepsFrame(r)) {
            return false;
        }
        const RowSpan row = regionRow(r, c1, c2);
        const bool firstRow = r == r1;
        if (row.stop > row.start) {
            here.resize(size_t(row.stop - row.start));
        }
        const Matcher::BandRow band = m_m->bandRow(r);
        const int aboveStart = prev.start;
        const int aboveStop = prev.stop;
        const double *aboveCosts = above.data();
        double *hereCosts = here.data();
        // Each cell's vertical predecessor is the next one's diagonal one,
        // and each cell the next one's horizontal one: carried over from
        // cell to cell.
        const int first = row.start - 1;
        double diagonal = first >= aboveStart && first < aboveStop
                              ? aboveCosts[first - aboveStart] : noCost;
        double horizontal = noCost;
        for (int c = row.start; c < row.stop; ++c) {
            const double vertical = c >= aboveStart && c < aboveStop
                                        ? aboveCosts[c - aboveStart] : noCost;
            // A cell without a usable distance goes to the checked
            // accessor, which reports it and throws.
            float distance = band.holds(c) ? band.distance(c) : -1.0f;
            if (!(distance >= 0)) {
                if (quiet) {
                    return false;
                }
                distance = m_m->getDistance(r, c);
            }
            CellUpdate u;
            if (shortcut && !firstRow && c > prev.start && c > row.start && c < prev.stop &&
                diagonal >= 0 && vertical >= 0 && horizontal >= 0) {
                // The cheapest sum, preferring the diagonal, then the
                // vertical: the forward step's own choice.
                const Matcher::Step step = Matcher::cheapestStep<false>(
                    horizontal + distance, vertical + distance, diagonal + distance * weight);
                u.cost = step.cost;
                u.dir = step.dir;
                u.prevCost = 0.0;
                u.added = 0.0f;
            } else {
                u = cellRule(c, distance, firstRow, row, prev, weight, diagonal, vertical,
                             horizontal);
            }
            double &held = hereCosts[c - row.start];
            if (!visit(r, c, row, band, u, held)) {
                return false;
            }
            diagonal = vertical;
            horizontal = held;
        }
        prev = row;
        above.swap(here);
    }
    return true;
}

#endif
