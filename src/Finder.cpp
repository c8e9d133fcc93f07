#include "Finder.h"

#include "Diagnostics.h"
#include "Path.h"

#include <algorithm>
#include <iostream>

namespace {

const double noCost = RegionScan::noCost;

} // namespace

Finder::Finder(Matcher *pm) :
    m_m(pm),
    m_duration1(-1),
    m_duration2(-1),
    m_scan(pm),
    m_check(pm)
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

void
Finder::recalculatePathCostMatrix(int r1, int c1, int r2, int c2)
{
    m_scan.scan<false>(r1, c1, r2, c2, [&](int r, int c, const RegionScan::RowSpan &row,
                                         const Matcher::BandRow &, const RegionScan::CellUpdate &u,
                                         double &held) {
        // The region's first cell anchors the recalculation and keeps what
        // it holds. Any other cell takes the rule's result, also when there
        // is no candidate: (-1, AdvanceNone) leaves it without a cost. The
        // band reads a stored cost below 0 (or not a number) as none.
        if (r != r1 || c != row.start) {
            m_m->setPathCost(r, c, u.dir, u.cost);
            held = u.cost >= 0 ? u.cost : noCost;
        } else {
            held = m_scan.heldCost(r, c);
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
            Diagnostics::stream() << "WARNING: Neither matcher advanced in path backtrack at ("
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
        Diagnostics::stream() << "WARNING: Ran out of available path at (" << y << "," << x << ")!"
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
        Diagnostics::stream() << "NOTE: Path did not pass through expected end point, "
                              << "inputs are probably significantly different" << std::endl;
        x = ex;
        y = ey;
    }

    // The recalculation derives every cell from its predecessors, starting
    // at (0, 0), by the rule the check has just applied to the whole band;
    // when the check found every cell holding exactly what the rule gives,
    // the recalculation would write back the bits already there.
    if (!m_check.bandAsDerived()) {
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
