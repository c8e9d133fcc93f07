#include "Matcher.h"

#include "Diagnostics.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <iostream>

namespace {

// B from the parameters, 0 when the quotient is not a finite number that
// fits an int.
long roundedBlockSize(const Matcher::Parameters &params)
{
    const double quotient = params.blockTime / params.hopTime;
    long rounded = 0;
    if (std::isfinite(quotient) && std::fabs(quotient) < double(INT_MAX)) {
        rounded = std::lrint(quotient);
    }
    return rounded;
}

// The frame ring and the band need B >= 1, so a quotient that rounds below
// 1 (or is not a finite number) is clamped to 1 with a warning rather than
// left to fail on the first frame.
int blockSizeOf(const Matcher::Parameters &params)
{
    const long rounded = roundedBlockSize(params);
    if (rounded < 1) {
        Diagnostics::stream() << "WARNING: Matcher::Matcher: blockTime " << params.blockTime
                              << " / hopTime " << params.hopTime
                              << " gives no block size of at least 1; using 1" << std::endl;
        return 1;
    }
    return int(rounded);
}

} // namespace

Matcher::Matcher(Parameters parameters, Matcher *p) :
    m_otherMatcher(p),
    m_firstPM(p == nullptr),
    m_params(parameters),
    m_blockSize(blockSizeOf(parameters)),
    m_frameCount(0),
    m_runCount(0),
    m_frames(m_blockSize, DistanceMetric::defaultImplementation()),
    m_ownBand(p ? nullptr : new CostBand(m_blockSize, parameters.maxRunCount)),
    m_view(p ? &p->m_view.band() : m_ownBand.get(), p ? CostBand::Columns : CostBand::Rows),
    m_distXSize(0),
    m_initialised(false),
    m_metric(parameters.distanceNorm)
{
}

Matcher::~Matcher()
{
}

const char *
Matcher::advanceToString(Advance a)
{
    switch (a) {
    case AdvanceNone: return "AdvanceNone";
    case AdvanceBoth: return "AdvanceBoth";
    case AdvanceThis: return "AdvanceThis";
    case AdvanceOther: return "AdvanceOther";
    }
    return "(unknown)";
}

bool
Matcher::keepNewestRowsOnly(int columns)
{
    return m_firstPM && m_ownBand->keepNewestRowsOnly(columns);
}

double
Matcher::newestRowsBytes(const Parameters &parameters)
{
    return CostBand::newestRowsBytes(int(std::max(1L, roundedBlockSize(parameters))),
                                     parameters.maxRunCount);
}

void
Matcher::init()
{
    if (m_initialised) {
        return;
    }
    m_frames.init();
    if (m_firstPM) {
        m_ownBand->allocate();
    }
    m_distXSize = 2 * m_blockSize;
    size();
    m_frameCount = 0;
    m_runCount = 0;
    m_initialised = true;
}

void
Matcher::size()
{
    m_view.band().resize(m_view.side(), m_distXSize);
}

void
Matcher::consumeFeatureVector(std::vector<double> feature)
{
    if (!m_initialised) {
        init();
    }
    m_frames.store(m_frameCount, std::move(feature));
    calcAdvance();
}

void
Matcher::updateValue(int i, int j, Advance dir, double value, float distance)
{
    const float weighted = (dir == AdvanceBoth) ? distance * m_params.diagonalWeight : distance;
    const double cost = value + weighted;
    if (!m_firstPM) {
        // The cell is appended to the first matcher's row j, which may be full.
        m_view.band().makeRoomAt(j, i);
    }
    setDistance(i, j, distance);
    setPathCost(i, j, dir, cost);
}

template <bool first>
inline __attribute__((always_inline)) void
Matcher::storeCell(int i, int j, Advance dir, double cost, float distance)
{
    CostBand &band = m_view.band();
    if (first) {
        band.storeCell(i, j, dir, cost, distance);
        return;
    }
    band.makeRoomAt(j, i);
    band.storeCell(j, i, m_view.stored(dir), cost, distance);
}

template <bool first>
void
Matcher::fillRow(int F, int start, int N, const double *distances)
{
    const CostBand::Side partner = first ? CostBand::Columns : CostBand::Rows;
    CostBand &band = m_view.band();
    if (F == 0) {
        // Every cell but (0, 0) is entered from the left; a first row that
        // starts late has nothing held there.
        for (int j = start; j < N; ++j) {
            const float d = float(distances[j - start]);
            if (j == 0) {
                updateValue(0, 0, AdvanceNone, 0.0, d);
            } else {
                updateValue(0, j, AdvanceOther, costFor<first>(0, j - 1), d);
            }
            band.extend(partner, j);
        }
        return;
    }
    if (start == N) {
        return;
    }
    Carried carried = firstCell<first>(F, start, float(distances[0]));
    band.extend(partner, start);
    // The cells after the first: runs of direct writes, and each cell a run
    // stops at through the checked accessors.
    int j = start + 1;
    while (j < N) {
        const double *from = distances + (j - start);
        j = first ? rowRun(F, j, N, from, carried) : columnRun(F, j, N, from, carried);
        if (j < N) {
            plainCell<first>(F, j, float(distances[j - start]), carried);
            band.extend(partner, j);
            ++j;
        }
    }
}

template <bool first>
Matcher::Carried
Matcher::firstCell(int F, int j, float d)
{
    Carried carried = {notCarried, 0.0};
    if (j == 0) {
        carried.vertical = costFor<first>(F - 1, 0);
        updateValue(F, 0, AdvanceThis, carried.vertical, d);
        return carried;
    }
    // j == N - B: the band starts here and the cell to the left is not held.
    const CostBand::Side own = first ? CostBand::Rows : CostBand::Columns;
    const double cV = costFor<first>(F - 1, j);
    const float dd = m_params.diagonalWeight * d;
    if (m_view.band().first(own, F - 1) == j) {
        updateValue(F, j, AdvanceThis, cV, d);
    } else {
        const double cD = costFor<first>(F - 1, j - 1);
        if (cD + dd <= cV + d) {
            updateValue(F, j, AdvanceBoth, cD, d);
        } else {
            updateValue(F, j, AdvanceThis, cV, d);
        }
    }
    carried.vertical = cV;
    return carried;
}

template <bool first>
void
Matcher::plainCell(int F, int j, float d, Carried &carried)
{
    const double cH = carried.stored >= 0 ? carried.stored : costFor<first>(F, j - 1);
    const double cV = costFor<first>(F - 1, j);
    const double cD = carried.vertical >= 0 ? carried.vertical : costFor<first>(F - 1, j - 1);
    const double sH = cH + d;
    const double sV = cV + d;
    const double sD = cD + m_params.diagonalWeight * d;

    // A tie of the straight steps goes to A advancing: vertical here in the
    // first matcher, horizontal in the second. A tie with the diagonal goes
    // to the diagonal. The cost is the winning sum, which is what
    // updateValue forms from the predecessor's cost and the (weighted)
    // distance.
    const Step step = cheapestStep<!first>(sH, sV, sD);
    storeCell<first>(F, j, step.dir, step.cost, d);
    carried.stored = step.cost;
    carried.vertical = cV;
}

int
Matcher::rowRun(int F, int j, int N, const double *distances, Carried &carried)
{
    // Row F has storage of its own from begin(); row F - 1 is kept, even
    // when retired (B = 1). The checks guard what the loop relies on.
    const CostBand::Tables tables = m_view.band().tables();
    if (!tables.keepsRows(F - 1, F + 1) || tables.row(F).written < 0 ||
        !(carried.vertical >= 0)) {
        return j;
    }
    CostBand::RowCells &row = tables.row(F);
    const CostBand::RowCells &above = tables.row(F - 1);
    const int rowFirst = tables.first(F);
    const int aboveFirst = tables.first(F - 1);
    if (j < rowFirst || j < aboveFirst) {
        return j;
    }
    // Cells held in both rows: the row's own storage only, as it is now.
    const int end = std::min(N, std::min(rowFirst + row.length, aboveFirst + above.length));
    const float weight = m_params.diagonalWeight;
    unsigned char *cell = row.cells + size_t(j - rowFirst) * CostBand::cellBytes;
    const unsigned char *up = above.cells + size_t(j - aboveFirst) * CostBand::cellBytes;
    double stored = carried.stored;
    double vertical = carried.vertical;
    int k = j;
    for (; k < end; ++k, cell += CostBand::cellBytes, up += CostBand::cellBytes) {
        const double cV = CostBand::costIn(up);
        if (!(cV >= 0 && stored >= 0)) {
            break;
        }
        const float d = float(distances[k - j]);
        const Step step = cheapestStep<false>(stored + d, cV + d, vertical + weight * d);
        CostBand::putCell(cell, step.dir, step.cost, d);
        stored = step.cost;
        vertical = cV;
        tables.extend(CostBand::Columns, k);
    }
    // Nothing reads the row's written mark during the run: it moves up once.
    if (k > j) {
        row.written = std::max(row.written, k - rowFirst);
    }
    carried.stored = stored;
    carried.vertical = vertical;
    return k;
}

int
Matcher::columnRun(int F, int j, int N, const double *distances, Carried &carried)
{
    const CostBand::Tables tables = m_view.band().tables();
    if (!tables.keepsRows(j, N) || !(carried.vertical >= 0)) {
        return j;
    }
    // The cells lie in different rows of the band; fetching each row's line
    // a few cells ahead hides most of the wait for it.
    const int ahead = 8;
    const float weight = m_params.diagonalWeight;
    double stored = carried.stored;
    double vertical = carried.vertical;
    int k = j;
    for (; k < N; ++k) {
        if (k + ahead < N) {
            if (const unsigned char *next = tables.address(k + ahead, F - 1)) {
                __builtin_prefetch(next, 1);
            }
        }
        CostBand::RowCells &row = tables.row(k);
        const long long p = (long long)F - tables.first(k);
        if (!(p >= 1 && p < row.length && row.written >= 0)) {
            break;
        }
        unsigned char *cell = row.cells + size_t(p) * CostBand::cellBytes;
        const double cV = CostBand::costIn(cell - CostBand::cellBytes);
        if (!(cV >= 0 && stored >= 0)) {
            break;
        }
        const float d = float(distances[k - j]);
        const Step step = cheapestStep<true>(stored + d, cV + d, vertical + weight * d);
        CostBand::putCell(cell, CostBand::transposed(step.dir), step.cost, d);
        row.written = std::max(row.written, int(p) + 1);
        stored = step.cost;
        vertical = cV;
        tables.extend(CostBand::Rows, k);
    }
    carried.stored = stored;
    carried.vertical = vertical;
    return k;
}

void
Matcher::calcAdvance()
{
    const int B = m_blockSize;
    const int F = m_frameCount;

    if (F >= m_distXSize) {
        m_distXSize *= 2;
        size();
    }

    CostBand &band = m_view.band();
    band.begin(m_view.side(), F);

    const int N = m_otherMatcher->getFrameCount();
    const int start = std::max(0, N - B);
    band.setRange(m_view.side(), F, start, N);

    const double *distances = nullptr;
    if (N > start) {
        distances = m_frames.rowDistances(m_metric, F, m_otherMatcher->m_frames, start, N);
    }

    if (m_firstPM) {
        fillRow<true>(F, start, N, distances);
    } else {
        fillRow<false>(F, start, N, distances);
    }

    ++m_frameCount;
    ++m_runCount;
    m_otherMatcher->m_runCount = 0;
}
