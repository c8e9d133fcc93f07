#include "Matcher.h"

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
        std::cerr << "WARNING: Matcher::Matcher: blockTime " << params.blockTime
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

Matcher::BandRow
Matcher::bandRow(int i) const
{
    return m_firstPM ? m_ownBand->row(i) : BandRow();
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
    const int B = m_blockSize;
    const float weight = m_params.diagonalWeight;
    CostBand &band = m_view.band();
    const CostBand::Side own = m_view.side();
    const CostBand::Side partner = m_view.otherSide();

    // In the second matcher the cells of a column lie in different rows of
    // the band; fetching each row's line a few cells ahead hides most of
    // the wait for it.
    const int ahead = 8;

    // Two predecessor costs are carried from cell to cell rather than read
    // back from the band: the cost just stored, which is the next cell's
    // horizontal predecessor, and the vertical predecessor read for a cell,
    // which is the next cell's diagonal one. They are the very values the
    // band holds for those cells; a value the band would refuse to hand out
    // as a cost (or one not carried, after the plain updateValue) goes to
    // the checked accessor, which reports it and throws.
    const double notCarried = -1.0;
    double stored = notCarried;
    double vertical = 0.0;
    auto carried = [this](double cost, int i, int j) {
        return cost >= 0 ? cost : costFor<first>(i, j);
    };

    for (int j = start; j < N; ++j) {
        const float d = float(distances[j - start]);
        const float dd = weight * d;

        if (!first && j + ahead < N) {
            band.prefetch(j + ahead, F - 1);
        }

        if (F == 0 && j == 0) {
            updateValue(0, 0, AdvanceNone, 0.0, d);
            stored = notCarried;
        } else if (F == 0) {
            // A first row that starts late has nothing held to its left.
            const double cH = j > start ? carried(stored, 0, j - 1) : costFor<first>(0, j - 1);
            updateValue(0, j, AdvanceOther, cH, d);
            stored = notCarried;
        } else if (j == 0) {
            vertical = costFor<first>(F - 1, 0);
            updateValue(F, 0, AdvanceThis, vertical, d);
            stored = notCarried;
        } else if (j == N - B) {
            // The band starts here: the cell to the left is not held.
            const double cV = costFor<first>(F - 1, j);
            if (band.first(own, F - 1) == j) {
                updateValue(F, j, AdvanceThis, cV, d);
            } else {
                const double cD = costFor<first>(F - 1, j - 1);
                if (cD + dd <= cV + d) {
                    updateValue(F, j, AdvanceBoth, cD, d);
                } else {
                    updateValue(F, j, AdvanceThis, cV, d);
                }
            }
            stored = notCarried;
            vertical = cV;
        } else {
            const double cH = carried(stored, F, j - 1);
            const double cV = costFor<first>(F - 1, j);
            const double cD = carried(vertical, F - 1, j - 1);
            const double sH = cH + d;
            const double sV = cV + d;
            const double sD = cD + dd;

            // A tie of the straight steps goes to A advancing: vertical here
            // in the first matcher, horizontal in the second. A tie with the
            // diagonal goes to the diagonal. The cost is the winning sum,
            // which is what updateValue forms from the predecessor's cost and
            // the (weighted) distance.
            const Step step = cheapestStep<!first>(sH, sV, sD);
            storeCell<first>(F, j, step.dir, step.cost, d);
            stored = step.cost;
            vertical = cV;
        }

        band.extend(partner, j);
    }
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
