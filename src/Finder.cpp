#include "Finder.h"

#include "Path.h"

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <iostream>

namespace {

// Cost of a cell that holds none; the same marker the band uses.
const double noCost = -1.0;

// The mismatch report's layout: row offsets in 4 characters, cells in 15,
// values to 12 significant digits.
const int reportOffsetWidth = 4;
const int reportCellWidth = 15;
const int reportPrecision = 12;
const int reportWindow = 4;

} // namespace

Finder::Finder(Matcher *pm) :
    m_m(pm),
    m_duration1(-1),
    m_duration2(-1),
    m_bandAsDerived(false)
{
}

Finder::~Finder()
{
}

void
Finder::setDurations(int d1, int d2)
{
    m_duration1 = d1;
    m_duration2 = d2;
}

Matcher::Advance
Finder::getExpandDirection(int row, int col)
{
    double min = m_m->getPathCost(row, col);
    int bestRow = row;
    int bestCol = col;

    // Scans [range.first, min(range.second, stop)) for cells strictly
    // cheaper than min, lowering min: the index of the cheapest (the first of
    // equal ones), or -1 when none is cheaper.
    auto cheaper = [&min](std::pair<int, int> range, int stop, auto costAt) {
        int best = -1;
        for (int index = range.first; index < std::min(range.second, stop); ++index) {
            const double cost = costAt(index);
            if (cost < min) {
                min = cost;
                best = index;
            }
        }
        return best;
    };

    // The last column first, then the last row: a cell of the row has to be
    // strictly cheaper to win, so on equal costs the column (AdvanceOther)
    // wins, and the corner wins over both. Neither scan goes past the corner.
    // Each cost is read straight from its row; one the band would not hand
    // out goes to the checked accessor, which reports it and throws.
    const int rowInColumn = cheaper(m_m->getRowRange(col), row + 1, [&](int r) {
        const Matcher::BandRow band = m_m->bandRow(r);
        const double cost = band.holds(col) ? band.cost(col) : noCost;
        return cost >= 0 ? cost : m_m->getPathCost(r, col);
    });
    if (rowInColumn >= 0) {
        bestRow = rowInColumn;
    }
    const Matcher::BandRow lastRow = m_m->bandRow(row);
    const int colInRow = cheaper(m_m->getColRange(row), col + 1, [&](int c) {
        const double cost = lastRow.holds(c) ? lastRow.cost(c) : noCost;
        return cost >= 0 ? cost : m_m->getPathCost(row, c);
    });
    if (colInRow >= 0) {
        bestCol = colInRow;
        bestRow = row;
    }

    if (bestRow == row) {
        return bestCol == col ? Matcher::AdvanceBoth : Matcher::AdvanceThis;
    }
    return Matcher::AdvanceOther;
}

Finder::RowSpan
Finder::regionRow(int r, int c1, int c2)
{
    const std::pair<int, int> range = m_m->getColRange(r);
    RowSpan span;
    span.start = std::max(c1, range.first);
    span.stop = std::min(c2 + 1, range.second);
    return span;
}

inline __attribute__((always_inline)) Finder::CellUpdate
Finder::cellRule(int c, float newCost, bool firstRow, const RowSpan &row, const RowSpan &prev,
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
    consider(above & (prev.start < c) & (c <= prev.stop), diagonal, newCost * weight,
             Matcher::AdvanceBoth);
    consider(above & (prev.start <= c) & (c < prev.stop), vertical, newCost,
             Matcher::AdvanceThis);
    consider(c > row.start, horizontal, newCost, Matcher::AdvanceOther);
    return u;
}

double
Finder::heldCost(int r, int c)
{
    return m_m->isAvailable(r, c) ? m_m->getPathCost(r, c) : noCost;
}

template <bool costAndStepOnly, typename Visit>
void
Finder::scanRegion(int r1, int c1, int r2, int c2, Visit visit)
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
    for (int r = r1; r <= r2; ++r) {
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
                return;
            }
            diagonal = vertical;
            horizontal = held;
        }
        prev = row;
        above.swap(here);
    }
}

Finder::ErrorPosition
Finder::checkPathCostMatrix()
{
    ErrorPosition err;
    err.r = 0;
    err.c = 0;
    err.prevCost = 0.0;
    err.distance = 0.0f;
    err.costWas = 0.0;
    err.costShouldBe = 0.0;
    err.advanceWas = Matcher::AdvanceNone;
    err.advanceShouldBe = Matcher::AdvanceNone;

    const int r1 = 0;
    const int c1 = 0;
    const int r2 = m_m->getFrameCount() - 1;
    const int c2 = m_m->getOtherFrameCount() - 1;
    m_bandAsDerived = false;
    if (r2 < r1 || c2 < c1) {
        return err;
    }

    // First the cheaper pass that only asks whether the whole band holds
    // what the rule derives, bit for bit, as a band the forward step filled
    // does; anything else is looked at again cell by cell below. Both
    // derive the same costs and steps, and a cell without a distance throws
    // in either.
    bool clean = true;
    scanRegion<true>(r1, c1, r2, c2, [&](int r, int c, const RowSpan &,
                                         const Matcher::BandRow &band, const CellUpdate &u,
                                         double &held) {
        const double stored = band.cost(c);
        const double costWas = stored >= 0 ? stored : noCost;
        held = costWas;
        if (u.dir == Matcher::AdvanceNone) {
            clean = r == r1 && c == c1;
        } else {
            clean = band.advance(c) == u.dir && costWas == u.cost &&
                std::memcmp(&stored, &u.cost, sizeof(stored)) == 0;
        }
        return clean;
    });
    if (clean) {
        m_bandAsDerived = true;
        return err;
    }

    // Whether every cell so far holds exactly the bits the rule derives.
    bool asDerived = true;
    scanRegion<false>(r1, c1, r2, c2, [&](int r, int c, const RowSpan &, const Matcher::BandRow &band,
                                   const CellUpdate &u, double &held) {
        // The predecessor and the added amount stay those of the last
        // candidate taken, also over cells that have none.
        if (u.dir != Matcher::AdvanceNone) {
            err.prevCost = u.prevCost;
            err.distance = u.added;
        }

        // The scan has read this cell's distance, so the band holds it.
        const Matcher::Advance advanceWas = band.advance(c);
        const double stored = band.cost(c);
        // A held cell without a cost reads as the band's unset marker.
        const double costWas = stored >= 0 ? stored : noCost;
        held = costWas;
        if (u.dir != Matcher::AdvanceNone && std::memcmp(&stored, &u.cost, sizeof(stored)) != 0) {
            asDerived = false;
        }

        ErrorPosition::Type type = ErrorPosition::NoError;
        if (u.dir != Matcher::AdvanceNone) {
            if (advanceWas != u.dir) {
                type = ErrorPosition::WrongAdvance;
            } else if (!(costWas == u.cost)) {
                type = ErrorPosition::WrongCost;
            }
        } else if (r != r1 || c != c1) {
            type = ErrorPosition::NoAdvance;
        }
        if (type == ErrorPosition::NoError) {
            return true;
        }

        err.type = type;
        err.r = r;
        err.c = c;
        err.costWas = costWas;
        err.costShouldBe = u.cost;
        err.advanceWas = advanceWas;
        err.advanceShouldBe = u.dir;
        return false;
    });
    m_bandAsDerived = asDerived && err.type == ErrorPosition::NoError;
    return err;
}

void
Finder::checkAndReport()
{
    std::cerr << "Finder: Checking path-cost matrix..." << std::endl;
    const ErrorPosition err = checkPathCostMatrix();
    if (err.type == ErrorPosition::NoError) {
        std::cerr << "No errors found" << std::endl;
        return;
    }

    std::cerr << "\nWARNING: Checking path-cost matrix returned mismatch:" << std::endl;
    const char *typeName = "NoAdvance";
    if (err.type == ErrorPosition::WrongCost) {
        typeName = "WrongCost";
    } else if (err.type == ErrorPosition::WrongAdvance) {
        typeName = "WrongAdvance";
    }
    std::cerr << "Type: " << int(err.type) << ": " << typeName << std::endl;
    std::cerr << "At row " << err.r << ", column " << err.c
              << "\nShould be advancing " << Matcher::advanceToString(err.advanceShouldBe)
              << ", advance in matrix is " << Matcher::advanceToString(err.advanceWas)
              << "\nPrev cost " << err.prevCost << " plus distance " << err.distance
              << " gives " << err.costShouldBe << ", matrix contains " << err.costWas
              << std::endl;
    std::cerr << "Note: diagonal weight = " << m_m->getDiagonalWeight() << std::endl;
    std::cerr << std::endl;

    // Windows of the rows and columns leading up to the faulty cell, which
    // sits in the bottom right corner. A window cell outside the stored band
    // (a row before 0, a column outside the row's held range) or without a
    // cost is not read: it shows as "-", which no reader takes for a number.
    enum Window { Distances, Costs };
    auto writeWindow = [&](Window window) {
        std::cerr << std::setw(reportOffsetWidth) << "";
        for (int i = -reportWindow; i <= 0; ++i) {
            std::cerr << std::setw(reportCellWidth) << i;
        }
        std::cerr << std::endl;
        for (int j = -reportWindow; j <= 0; ++j) {
            const int row = err.r + j;
            const std::pair<int, int> held =
                row >= 0 ? m_m->getColRange(row) : std::pair<int, int>(0, 0);
            std::cerr << std::setw(reportOffsetWidth) << j;
            for (int i = -reportWindow; i <= 0; ++i) {
                const int col = err.c + i;
                std::cerr << std::setw(reportCellWidth);
                if (col < held.first || col >= held.second) {
                    std::cerr << "-";
                } else if (window == Distances) {
                    std::cerr << m_m->getDistance(row, col);
                } else if (m_m->isAvailable(row, col)) {
                    std::cerr << m_m->getPathCost(row, col);
                } else {
                    std::cerr << "-";
                }
            }
            std::cerr << std::endl;
        }
        std::cerr << std::endl;
    };

    std::cerr << "Distance matrix leading up to this point:" << std::endl;
    // Left in force on purpose: later diagnostics show the same digits.
    std::cerr.precision(reportPrecision);
    writeWindow(Distances);
    std::cerr << "Cost matrix leading up to this point:" << std::endl;
    writeWindow(Costs);
}

void
Finder::recalculatePathCostMatrix(int r1, int c1, int r2, int c2)
{
    scanRegion<false>(r1, c1, r2, c2, [&](int r, int c, const RowSpan &row, const Matcher::BandRow &,
                                   const CellUpdate &u, double &held) {
        // The region's first cell anchors the recalculation and keeps what
        // it holds. Any other cell takes the rule's result, also when there
        // is no candidate: (-1, AdvanceNone) leaves it without a cost. The
        // band reads a stored cost below 0 (or not a number) as none.
        if (r != r1 || c != row.start) {
            m_m->setPathCost(r, c, u.dir, u.cost);
            held = u.cost >= 0 ? u.cost : noCost;
        } else {
            held = heldCost(r, c);
        }
        return true;
    });
}

void
Finder::traceBack(int y, int x, std::vector<int> &pathx, std::vector<int> &pathy)
{
    while (m_m->isAvailable(y, x) && (x > 0 || y > 0)) {
        pathx.push_back(x);
        pathy.push_back(y);
        switch (m_m->getAdvance(y, x)) {
        case Matcher::AdvanceThis:
            --y;
            break;
        case Matcher::AdvanceOther:
            --x;
            break;
        case Matcher::AdvanceBoth:
            --x;
            --y;
            break;
        default:
            std::cerr << "WARNING: Neither matcher advanced in path backtrack at ("
                      << x << "," << y << ")" << std::endl;
            if (x > y) {
                --x;
            } else {
                --y;
            }
            break;
        }
    }
    if (x > 0 || y > 0) {
        std::cerr << "WARNING: Ran out of available path at (" << y << "," << x << ")!"
                  << std::endl;
    }
}

int
Finder::retrievePath(bool smooth, std::vector<int> &pathx, std::vector<int> &pathy)
{
    pathx.clear();
    pathy.clear();

    checkAndReport();

    const int ex = m_m->getOtherFrameCount() - 1;
    const int ey = m_m->getFrameCount() - 1;
    if (ex < 0 || ey < 0) {
        return 0;
    }

    // The last frames with energy, where known, rather than the last frames.
    int x = ex;
    int y = ey;
    if (m_duration2 > 0 && m_duration2 < m_m->getOtherFrameCount()) {
        x = m_duration2 - 1;
    }
    if (m_duration1 > 0 && m_duration1 < m_m->getFrameCount()) {
        y = m_duration1 - 1;
    }
    if (!m_m->isAvailable(y, x)) {
        std::cerr << "NOTE: Path did not pass through expected end point, "
                  << "inputs are probably significantly different" << std::endl;
        x = ex;
        y = ey;
    }

    // The recalculation derives every cell from its predecessors, starting
    // at (0, 0), by the rule the check has just applied to the whole band;
    // when the check found every cell holding exactly what the rule gives,
    // the recalculation would write back the bits already there.
    if (!m_bandAsDerived) {
        recalculatePathCostMatrix(0, 0, y, x);
    }
    traceBack(y, x, pathx, pathy);

    std::reverse(pathx.begin(), pathx.end());
    std::reverse(pathy.begin(), pathy.end());

    const int count = int(pathx.size());
    if (smooth) {
        Path path;
        return path.smooth(pathx, pathy, count);
    }
    return count;
}
