#include "BandCheck.h"

#include "Diagnostics.h"

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <thread>
#include <vector>

namespace {

const double noCost = RegionScan::noCost;

// The mismatch report's layout: row offsets in 4 characters, cells in 15,
// values to 12 significant digits.
const int reportOffsetWidth = 4;
const int reportCellWidth = 15;
const int reportPrecision = 12;
const int reportWindow = 4;

// The clean pass's verdict on one cell: it holds, bit for bit, the cost and
// the step the rule derives, or it is the region's first cell, which has no
// candidate. Its stored cost is what the cells after it read.
struct CleanCell {
    int r1;
    int c1;
    bool operator()(int r, int c, const RegionScan::RowSpan &, const Matcher::BandRow &band,
                    const RegionScan::CellUpdate &u, double &held) const {
        const double stored = band.cost(c);
        const double costWas = stored >= 0 ? stored : noCost;
        held = costWas;
        if (u.dir == Matcher::AdvanceNone) {
            return r == r1 && c == c1;
        }
        return band.advance(c) == u.dir && costWas == u.cost &&
            std::memcmp(&stored, &u.cost, sizeof(stored)) == 0;
    }
};

// Pieces of the clean pass on their own threads: at most this many, of at
// least this many rows each (a 10-minute recording has 30000 rows at 20 ms).
const int maxChunks = 4;
const int minChunkRows = 2048;

int chunksFor(int rows)
{
    const int cores = int(std::thread::hardware_concurrency());
    return std::max(1, std::min({maxChunks, cores, rows / minChunkRows}));
}

} // namespace

BandCheck::BandCheck(Matcher *m) :
    m_m(m),
    m_scan(m),
    m_bandAsDerived(false),
    m_chunks(0)
{
}

bool
BandCheck::cleanInChunks(int r1, int c1, int r2, int c2, int chunks) const
{
    const CleanCell cleanCell = {r1, c1};
    const long long rows = (long long)r2 - r1 + 1;
    // One flag per piece, each written by its own thread alone and read
    // here only after every thread has been joined. A piece that fails in
    // any way (a cell the rule cannot derive without the checked accessors,
    // or no memory for its rows) is just not clean.
    std::vector<char> clean(size_t(chunks), 0);
    auto check = [&](int k) {
        const int from = r1 + int(rows * k / chunks);
        const int to = r1 + int(rows * (k + 1) / chunks) - 1;
        try {
            RegionScan scan(m_m);
            clean[size_t(k)] = scan.scanRows<true, true>(r1, c1, c2, from, to, cleanCell);
        } catch (...) {
            clean[size_t(k)] = 0;
        }
    };

    std::vector<std::thread> threads;
    try {
        threads.reserve(size_t(chunks - 1));
    } catch (...) {
        return false;
    }
    // The first piece is this thread's; a piece no thread could be started
    // for is checked here too.
    int started = 1;
    for (; started < chunks; ++started) {
        try {
            threads.emplace_back(check, started);
        } catch (...) {
            break;
        }
    }
    for (int k = started; k < chunks; ++k) {
        check(k);
    }
    check(0);
    for (std::thread &t : threads) {
        t.join();
    }
    return std::all_of(clean.begin(), clean.end(), [](char c) { return c != 0; });
}

BandCheck::ErrorPosition
BandCheck::checkPathCostMatrix()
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
    // in either. The pass leaves every cell's stored cost for the cells
    // after it, so its rows can be checked in pieces side by side; a band
    // that any piece does not find clean is checked again from the start
    // on this thread alone, which reports and throws exactly as ever.
    const CleanCell cleanCell = {r1, c1};
    const int chunks = m_chunks > 0 ? m_chunks : chunksFor(r2 - r1 + 1);
    if ((chunks > 1 && cleanInChunks(r1, c1, r2, c2, std::min(chunks, r2 - r1 + 1))) ||
        m_scan.scan<true>(r1, c1, r2, c2, cleanCell)) {
        m_bandAsDerived = true;
        return err;
    }

    // Whether every cell so far holds exactly the bits the rule derives.
    bool asDerived = true;
    m_scan.scan<false>(r1, c1, r2, c2, [&](int r, int c, const RegionScan::RowSpan &, const Matcher::BandRow &band,
                                   const RegionScan::CellUpdate &u, double &held) {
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
BandCheck::checkAndReport()
{
    Diagnostics::stream() << "Finder: Checking path-cost matrix..." << std::endl;
    const ErrorPosition err = checkPathCostMatrix();
    if (err.type == ErrorPosition::NoError) {
        Diagnostics::stream() << "No errors found" << std::endl;
        return;
    }

    Diagnostics::stream() << "\nWARNING: Checking path-cost matrix returned mismatch:" << std::endl;
    const char *typeName = "NoAdvance";
    if (err.type == ErrorPosition::WrongCost) {
        typeName = "WrongCost";
    } else if (err.type == ErrorPosition::WrongAdvance) {
        typeName = "WrongAdvance";
    }
    Diagnostics::stream() << "Type: " << int(err.type) << ": " << typeName << std::endl;
    Diagnostics::stream() << "At row " << err.r << ", column " << err.c
                          << "\nShould be advancing " << Matcher::advanceToString(err.advanceShouldBe)
                          << ", advance in matrix is " << Matcher::advanceToString(err.advanceWas)
                          << "\nPrev cost " << err.prevCost << " plus distance " << err.distance
                          << " gives " << err.costShouldBe << ", matrix contains " << err.costWas
                          << std::endl;
    Diagnostics::stream() << "Note: diagonal weight = " << m_m->getDiagonalWeight() << std::endl;
    Diagnostics::stream() << std::endl;

    // Windows of the rows and columns leading up to the faulty cell, which
    // sits in the bottom right corner. A window cell outside the stored band
    // (a row before 0, a column outside the row's held range) or without a
    // cost is not read: it shows as "-", which no reader takes for a number.
    enum Window { Distances, Costs };
    auto writeWindow = [&](Window window) {
        Diagnostics::stream() << std::setw(reportOffsetWidth) << "";
        for (int i = -reportWindow; i <= 0; ++i) {
            Diagnostics::stream() << std::setw(reportCellWidth) << i;
        }
        Diagnostics::stream() << std::endl;
        for (int j = -reportWindow; j <= 0; ++j) {
            const int row = err.r + j;
            const std::pair<int, int> held =
                row >= 0 ? m_m->getColRange(row) : std::pair<int, int>(0, 0);
            Diagnostics::stream() << std::setw(reportOffsetWidth) << j;
            for (int i = -reportWindow; i <= 0; ++i) {
                const int col = err.c + i;
                Diagnostics::stream() << std::setw(reportCellWidth);
                if (col < held.first || col >= held.second) {
                    Diagnostics::stream() << "-";
                } else if (window == Distances) {
                    Diagnostics::stream() << m_m->getDistance(row, col);
                } else if (m_m->isAvailable(row, col)) {
                    Diagnostics::stream() << m_m->getPathCost(row, col);
                } else {
                    Diagnostics::stream() << "-";
                }
            }
            Diagnostics::stream() << std::endl;
        }
        Diagnostics::stream() << std::endl;
    };

    Diagnostics::stream() << "Distance matrix leading up to this point:" << std::endl;
    // Left in force on purpose: later diagnostics show the same digits.
    Diagnostics::stream().precision(reportPrecision);
    writeWindow(Distances);
    Diagnostics::stream() << "Cost matrix leading up to this point:" << std::endl;
    writeWindow(Costs);
}

