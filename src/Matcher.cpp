#include "Matcher.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <iostream>

namespace {

// Markers of a cell that holds nothing: both are negative, which is what
// makes a cell unavailable.
const double unsetPathCost = -1.0;
const float unsetDistance = -1.0f;

// B from the parameters. The frame ring and the band need B >= 1, so a
// quotient that rounds below 1 (or is not a finite number) is clamped to 1
// with a warning rather than left to fail on the first frame.
int blockSizeOf(const Matcher::Parameters &params)
{
    const double quotient = params.blockTime / params.hopTime;
    long rounded = 0;
    if (std::isfinite(quotient) && std::fabs(quotient) < double(INT_MAX)) {
        rounded = std::lrint(quotient);
    }
    if (rounded < 1) {
        std::cerr << "WARNING: Matcher::Matcher: blockTime " << params.blockTime
                  << " / hopTime " << params.hopTime
                  << " gives no block size of at least 1; using 1" << std::endl;
        return 1;
    }
    return int(rounded);
}

// The second matcher's view of a direction: its own frames are the first
// matcher's columns, so "this" and "other" trade places.
Matcher::Advance exchanged(Matcher::Advance dir)
{
    switch (dir) {
    case Matcher::AdvanceThis: return Matcher::AdvanceOther;
    case Matcher::AdvanceOther: return Matcher::AdvanceThis;
    default: return dir;
    }
}

// The getters' common check: the cell must be in range and hold a value of
// 0 or more (a NaN does not). Otherwise one error line, then the throw.
template <typename T>
T checkedValue(bool inRange, T value, const char *operation, const char *what,
               const char *thrown, int i, int j)
{
    if (!inRange) {
        std::cerr << "ERROR: Matcher::" << operation << "(" << i << ", " << j << "): "
                  << "Location is not in range" << std::endl;
        throw thrown;
    }
    if (!(value >= 0)) {
        std::cerr << "ERROR: Matcher::" << operation << "(" << i << ", " << j << "): "
                  << "Location is in range, but " << what << " (" << value
                  << ") is invalid or has not been set" << std::endl;
        throw thrown;
    }
    return value;
}

} // namespace

Matcher::Matcher(Parameters parameters, Matcher *p) :
    m_otherMatcher(p),
    m_firstPM(p == nullptr),
    m_params(parameters),
    m_blockSize(blockSizeOf(parameters)),
    m_frameCount(0),
    m_runCount(0),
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

int
Matcher::rowWidth() const
{
    return (m_params.maxRunCount + 1) * m_blockSize;
}

int
Matcher::storedLength(int i) const
{
    return m_rowAllocated[i] ? int(m_distance[i].size()) : rowWidth();
}

void
Matcher::allocateRow(int i)
{
    if (m_rowAllocated[i]) {
        return;
    }
    const size_t width = size_t(rowWidth());
    m_bestPathCost[i].assign(width, unsetPathCost);
    m_distance[i].assign(width, unsetDistance);
    m_advance[i].assign(width, AdvanceNone);
    m_rowAllocated[i] = 1;
}

void
Matcher::growRow(int i, int length)
{
    allocateRow(i);
    m_bestPathCost[i].resize(size_t(length), unsetPathCost);
    m_distance[i].resize(size_t(length), unsetDistance);
    m_advance[i].resize(size_t(length), AdvanceNone);
}

void
Matcher::retireRow(int r, int f)
{
    allocateRow(r);
    const size_t len = size_t(m_last[r] - m_first[r]);

    // Row r keeps fresh copies of exactly its held cells, so the long
    // storage it had can move on without being copied.
    std::vector<double> costs(m_bestPathCost[r].begin(), m_bestPathCost[r].begin() + len);
    std::vector<float> distances(m_distance[r].begin(), m_distance[r].begin() + len);
    std::vector<Advance> advances(m_advance[r].begin(), m_advance[r].begin() + len);

    m_bestPathCost[f] = std::move(m_bestPathCost[r]);
    m_distance[f] = std::move(m_distance[r]);
    m_advance[f] = std::move(m_advance[r]);
    m_rowAllocated[f] = 1;

    m_bestPathCost[r] = std::move(costs);
    m_distance[r] = std::move(distances);
    m_advance[r] = std::move(advances);

    // The inherited cells belong to row r's columns, not row f's: clear
    // them, so that nothing beyond row f's band reads as a value.
    std::fill(m_bestPathCost[f].begin(), m_bestPathCost[f].end(), unsetPathCost);
    std::fill(m_distance[f].begin(), m_distance[f].end(), unsetDistance);
    std::fill(m_advance[f].begin(), m_advance[f].end(), AdvanceNone);
}

void
Matcher::init()
{
    if (m_initialised) {
        return;
    }
    m_frames.assign(size_t(m_blockSize), std::vector<double>());
    m_distXSize = 2 * m_blockSize;
    size();
    m_frameCount = 0;
    m_runCount = 0;
    m_initialised = true;
}

void
Matcher::size()
{
    // Rows are added without storage of their own: each reads as a full
    // row width of unset cells until it is written, consumed or handed a
    // retired row's storage. Only the first matcher holds cells at all.
    const size_t rows = size_t(m_distXSize);
    m_first.resize(rows, 0);
    m_last.resize(rows, 0);
    if (m_firstPM) {
        m_bestPathCost.resize(rows);
        m_distance.resize(rows);
        m_advance.resize(rows);
        m_rowAllocated.resize(rows, 0);
    }
}

bool
Matcher::isInRange(int i, int j)
{
    if (!m_firstPM) {
        return m_otherMatcher->isInRange(j, i);
    }
    if (i < 0 || i >= int(m_first.size())) {
        return false;
    }
    const long long p = (long long)j - m_first[i];
    return p >= 0 && p < storedLength(i);
}

bool
Matcher::isAvailable(int i, int j)
{
    if (!m_firstPM) {
        return m_otherMatcher->isAvailable(j, i);
    }
    if (!isInRange(i, j)) {
        return false;
    }
    if (!m_rowAllocated[i]) {
        return false;
    }
    return m_bestPathCost[i][size_t(j - m_first[i])] >= 0;
}

std::pair<int, int>
Matcher::getColRange(int i)
{
    if (i < 0 || i >= int(m_first.size())) {
        std::cerr << "ERROR: Matcher::getColRange(" << i << "): Index out of range"
                  << std::endl;
        throw "Index out of range";
    }
    return std::pair<int, int>(m_first[i], m_last[i]);
}

std::pair<int, int>
Matcher::getRowRange(int i)
{
    return m_otherMatcher->getColRange(i);
}

float
Matcher::getDistance(int i, int j)
{
    if (!m_firstPM) {
        return m_otherMatcher->getDistance(j, i);
    }
    const bool inRange = isInRange(i, j);
    const float value = (inRange && m_rowAllocated[i]) ?
        m_distance[i][size_t(j - m_first[i])] : unsetDistance;
    return checkedValue(inRange, value, "getDistance", "distance",
                        "Distance not available", i, j);
}

void
Matcher::setDistance(int i, int j, float distance)
{
    if (!m_firstPM) {
        m_otherMatcher->setDistance(j, i, distance);
        return;
    }
    if (!isInRange(i, j)) {
        std::cerr << "ERROR: Matcher::setDistance(" << i << ", " << j << ", "
                  << distance << "): Location is out of range" << std::endl;
        throw "Indices out of range";
    }
    allocateRow(i);
    m_distance[i][size_t(j - m_first[i])] = distance;
}

double
Matcher::getPathCost(int i, int j)
{
    if (!m_firstPM) {
        return m_otherMatcher->getPathCost(j, i);
    }
    const bool inRange = isInRange(i, j);
    const double value = (inRange && m_rowAllocated[i]) ?
        m_bestPathCost[i][size_t(j - m_first[i])] : unsetPathCost;
    return checkedValue(inRange, value, "getPathCost", "pathCost",
                        "Path cost not available", i, j);
}

void
Matcher::setPathCost(int i, int j, Advance dir, double pathCost)
{
    if (!m_firstPM) {
        m_otherMatcher->setPathCost(j, i, exchanged(dir), pathCost);
        return;
    }
    if (!isInRange(i, j)) {
        std::cerr << "ERROR: Matcher::setPathCost(" << i << ", " << j << ", "
                  << int(dir) << ", " << pathCost << "): Location is out of range"
                  << std::endl;
        throw "Indices out of range";
    }
    allocateRow(i);
    const size_t p = size_t(j - m_first[i]);
    m_advance[i][p] = dir;
    m_bestPathCost[i][p] = pathCost;
}

Matcher::Advance
Matcher::getAdvance(int i, int j)
{
    if (!m_firstPM) {
        return m_otherMatcher->getAdvance(j, i);
    }
    if (!isInRange(i, j)) {
        std::cerr << "ERROR: Matcher::getAdvance(" << i << ", " << j << "): "
                  << "Location is not in range" << std::endl;
        throw "Advance not available";
    }
    return m_rowAllocated[i] ? m_advance[i][size_t(j - m_first[i])] : AdvanceNone;
}

void
Matcher::consumeFeatureVector(std::vector<double> feature)
{
    if (!m_initialised) {
        init();
    }
    m_frames[size_t(m_frameCount % m_blockSize)] = std::move(feature);
    calcAdvance();
}

void
Matcher::calcAdvance()
{
    const int B = m_blockSize;
    const int F = m_frameCount;
    const int s = F % B;

    if (F >= m_distXSize) {
        m_distXSize *= 2;
        size();
    }

    if (m_firstPM) {
        if (F >= B) {
            retireRow(F - B, F);
        } else {
            allocateRow(F);
        }
    }

    const int N = m_otherMatcher->getFrameCount();
    const int start = std::max(0, N - B);
    m_first[F] = start;
    m_last[F] = N;

    const float weight = m_params.diagonalWeight;
    const std::vector<double> &frame = m_frames[size_t(s)];

    for (int j = start; j < N; ++j) {
        const float d = float(m_metric.calcDistance
                              (frame, m_otherMatcher->m_frames[size_t(j % B)]));
        const float dd = weight * d;

        if (F == 0 && j == 0) {
            updateValue(0, 0, AdvanceNone, 0.0, d);
        } else if (F == 0) {
            updateValue(0, j, AdvanceOther, getPathCost(0, j - 1), d);
        } else if (j == 0) {
            updateValue(F, 0, AdvanceThis, getPathCost(F - 1, 0), d);
        } else if (j == N - B) {
            // The band starts here: the cell to the left is not held.
            const double cV = getPathCost(F - 1, j);
            if (m_first[F - 1] == j) {
                updateValue(F, j, AdvanceThis, cV, d);
            } else {
                const double cD = getPathCost(F - 1, j - 1);
                if (cD + dd <= cV + d) {
                    updateValue(F, j, AdvanceBoth, cD, d);
                } else {
                    updateValue(F, j, AdvanceThis, cV, d);
                }
            }
        } else {
            const double cH = getPathCost(F, j - 1);
            const double cV = getPathCost(F - 1, j);
            const double cD = getPathCost(F - 1, j - 1);
            const double sH = cH + d;
            const double sV = cV + d;
            const double sD = cD + dd;

            // A tie of the straight steps goes to the first matcher's
            // performance advancing: vertical here in the first matcher,
            // horizontal in the second. A tie with the diagonal goes to the
            // diagonal.
            const bool horizontal = m_firstPM ? (sH < sV) : (sH <= sV);
            Advance dir = horizontal ? AdvanceOther : AdvanceThis;
            double value = horizontal ? cH : cV;
            const double straight = horizontal ? sH : sV;
            if (sD <= straight) {
                dir = AdvanceBoth;
                value = cD;
            }
            updateValue(F, j, dir, value, d);
        }

        ++m_otherMatcher->m_last[j];
    }

    ++m_frameCount;
    ++m_runCount;
    m_otherMatcher->m_runCount = 0;
}

void
Matcher::updateValue(int i, int j, Advance dir, double value, float distance)
{
    const float weighted = (dir == AdvanceBoth) ?
        distance * m_params.diagonalWeight : distance;
    const double cost = value + weighted;

    if (m_firstPM) {
        setDistance(i, j, distance);
        setPathCost(i, j, dir, cost);
        return;
    }

    // The cell is appended to the first matcher's row j; a row that stays in
    // this matcher's band for long can outgrow its storage.
    Matcher *first = m_otherMatcher;
    if (j >= 0 && j < int(first->m_first.size())) {
        const long long p = (long long)i - first->m_first[j];
        if (p == first->storedLength(j)) {
            std::cerr << "Emergency resize: " << p << " -> " << 2 * p << std::endl;
            first->growRow(j, int(2 * p));
        }
    }
    first->setDistance(j, i, distance);
    first->setPathCost(j, i, exchanged(dir), cost);
}
