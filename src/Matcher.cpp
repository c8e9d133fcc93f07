#include "Matcher.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <iostream>

namespace {

// Markers of a cell that holds nothing: both are negative, which is what
// makes a cell unavailable.
const double unsetPathCost = -1.0;
const float unsetDistance = -1.0f;

// Retired rows are packed into chunks that start small, for short runs, and
// double up to a size at which the unused tail of each is negligible.
const size_t firstRetiredChunkBytes = size_t(64) << 10;
const size_t largestRetiredChunkBytes = size_t(4) << 20;

// B from the parameters. The frame ring and the band need B >= 1, so a
// quotient that rounds below 1 (or is not a finite number) is clamped to 1
// with a warning rather than left to fail on the first frame.
long roundedBlockSize(const Matcher::Parameters &params)
{
    const double quotient = params.blockTime / params.hopTime;
    long rounded = 0;
    if (std::isfinite(quotient) && std::fabs(quotient) < double(INT_MAX)) {
        rounded = std::lrint(quotient);
    }
    return rounded;
}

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

// n unset cells from cells on.
void fillUnset(unsigned char *cells, size_t n)
{
    unsigned char unset[sizeof(double) + sizeof(float) + sizeof(Matcher::Advance)];
    std::memcpy(unset, &unsetPathCost, sizeof(double));
    std::memcpy(unset + sizeof(double), &unsetDistance, sizeof(float));
    unset[sizeof(double) + sizeof(float)] = Matcher::AdvanceNone;
    for (size_t k = 0; k < n; ++k) {
        std::memcpy(cells + k * sizeof(unset), unset, sizeof(unset));
    }
}

// The getters' failure: the cell is not in range, or holds a value below 0
// (or a NaN). One error line, then the throw.
template <typename T>
[[noreturn]] void failRead(bool inRange, T value, const char *operation, const char *what,
                           const char *thrown, int i, int j)
{
    std::cerr << "ERROR: Matcher::" << operation << "(" << i << ", " << j << "): ";
    if (!inRange) {
        std::cerr << "Location is not in range" << std::endl;
    } else {
        std::cerr << "Location is in range, but " << what << " (" << value
                  << ") is invalid or has not been set" << std::endl;
    }
    throw thrown;
}

} // namespace

Matcher::Matcher(Parameters parameters, Matcher *p) :
    m_otherMatcher(p),
    m_firstPM(p == nullptr),
    m_params(parameters),
    m_blockSize(blockSizeOf(parameters)),
    m_frameCount(0),
    m_runCount(0),
    m_newestRowsUsed(0),
    m_retiredChunkBytes(0),
    m_retiredChunkUsed(0),
    m_retiredBytes(0),
    m_distXSize(0),
    m_initialised(false),
    m_metric(parameters.distanceNorm),
    m_implementation(DistanceMetric::defaultImplementation()),
    m_featureSize(-1),
    m_uniformFrames(true)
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

void
Matcher::failColRange(int i) const
{
    std::cerr << "ERROR: Matcher::getColRange(" << i << "): Index out of range" << std::endl;
    throw "Index out of range";
}

void
Matcher::failDistance(int i, int j) const
{
    const bool inRange = holds(i, j);
    failRead(inRange, inRange ? distanceIn(cellAt(i, j)) : unsetDistance,
             "getDistance", "distance", "Distance not available", i, j);
}

void
Matcher::failPathCost(int i, int j) const
{
    const bool inRange = holds(i, j);
    failRead(inRange, inRange ? costIn(cellAt(i, j)) : unsetPathCost,
             "getPathCost", "pathCost", "Path cost not available", i, j);
}

void
Matcher::failAdvance(int i, int j) const
{
    std::cerr << "ERROR: Matcher::getAdvance(" << i << ", " << j << "): "
              << "Location is not in range" << std::endl;
    throw "Advance not available";
}

void
Matcher::failSetDistance(int i, int j, float distance) const
{
    std::cerr << "ERROR: Matcher::setDistance(" << i << ", " << j << ", "
              << distance << "): Location is out of range" << std::endl;
    throw "Indices out of range";
}

void
Matcher::failSetPathCost(int i, int j, Advance dir, double pathCost) const
{
    std::cerr << "ERROR: Matcher::setPathCost(" << i << ", " << j << ", "
              << int(dir) << ", " << pathCost << "): Location is out of range" << std::endl;
    throw "Indices out of range";
}

double
Matcher::newestRowsBytes(const Parameters &parameters)
{
    const double b = double(std::max(1L, roundedBlockSize(parameters)));
    return b * double(parameters.maxRunCount + 1) * b * double(cellBytes);
}

int
Matcher::rowWidth() const
{
    return (m_params.maxRunCount + 1) * m_blockSize;
}

void
Matcher::allocateRow(int i)
{
    RowCells &row = m_rows[size_t(i)];
    if (row.written >= 0) {
        return;
    }
    const int width = rowWidth();
    m_rowBlock[size_t(i)].reset(new unsigned char[size_t(width) * cellBytes]);
    row.cells = m_rowBlock[size_t(i)].get();
    row.length = width;
    row.written = 0;
    fillUnset(row.cells, size_t(width));
}

void
Matcher::takeNewestRowBlock(int f)
{
    RowCells &row = m_rows[size_t(f)];
    if (row.written >= 0) {
        return;
    }
    const size_t width = size_t(rowWidth());
    row.cells = m_newestRows.get() + size_t(f) * width * cellBytes;
    row.length = int(width);
    row.written = 0;
    fillUnset(row.cells, width);
    ++m_newestRowsUsed;
}

void
Matcher::growRow(int i, int length)
{
    allocateRow(i);
    RowCells &row = m_rows[size_t(i)];
    const size_t old = size_t(row.length);
    const size_t n = size_t(length);
    if (n <= old) {
        return;
    }
    // A block in m_newestRows left behind here is not used again.
    std::unique_ptr<unsigned char[]> block(new unsigned char[n * cellBytes]);
    std::memcpy(block.get(), row.cells, old * cellBytes);
    fillUnset(block.get() + old * cellBytes, n - old);
    row.cells = block.get();
    row.length = length;
    m_rowBlock[size_t(i)] = std::move(block);
}

unsigned char *
Matcher::retiredStorage(int cells)
{
    const size_t bytes = size_t(cells) * cellBytes;
    if (m_retiredChunks.empty() || m_retiredChunkUsed + bytes > m_retiredChunkBytes) {
        size_t chunk = m_retiredChunks.empty() ? firstRetiredChunkBytes :
            std::min(2 * m_retiredChunkBytes, largestRetiredChunkBytes);
        chunk = std::max(chunk, bytes);
        m_retiredChunks.emplace_back(new unsigned char[chunk]);
        m_retiredChunkBytes = chunk;
        m_retiredChunkUsed = 0;
        m_retiredBytes += chunk;
    }
    unsigned char *at = m_retiredChunks.back().get() + m_retiredChunkUsed;
    m_retiredChunkUsed += bytes;
    return at;
}

void
Matcher::retireRow(int r, int f)
{
    allocateRow(r);
    const size_t ri = size_t(r);
    const size_t fi = size_t(f);
    const int len = m_last[ri] - m_first[ri];

    // Row r's held cells are the first len of its storage.
    const RowCells old = m_rows[ri];
    std::unique_ptr<unsigned char[]> block = std::move(m_rowBlock[ri]);
    unsigned char *packed = retiredStorage(len);
    std::memcpy(packed, old.cells, size_t(len) * cellBytes);
    m_rows[ri].cells = packed;
    m_rows[ri].length = len;
    m_rows[ri].written = len;

    // Row r's block passes to row f, cleared where anything was written:
    // the inherited cells belong to row r's columns, not row f's, and
    // nothing beyond row f's band may read as a value.
    fillUnset(old.cells, size_t(old.written));
    m_rows[fi].cells = old.cells;
    m_rows[fi].length = old.length;
    m_rows[fi].written = 0;
    m_rowBlock[fi] = std::move(block);
}

void
Matcher::init()
{
    if (m_initialised) {
        return;
    }
    m_frames.assign(size_t(m_blockSize), std::vector<double>());
    m_rowDistances.assign(size_t(m_blockSize), 0.0);
    if (m_firstPM) {
        const size_t width = size_t(rowWidth());
        m_unsetCells.reset(new unsigned char[width * cellBytes]);
        fillUnset(m_unsetCells.get(), width);
        m_newestRows.reset(new unsigned char[size_t(m_blockSize) * width * cellBytes]);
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
    // Rows are added without storage of their own: each reads as a full
    // row width of unset cells until it is written, consumed or handed a
    // retired row's block. Only the first matcher holds cells at all.
    const size_t rows = size_t(m_distXSize);
    m_first.resize(rows, 0);
    m_last.resize(rows, 0);
    if (!m_firstPM) {
        return;
    }
    const RowCells unset = {m_unsetCells.get(), rowWidth(), -1};
    m_rows.resize(rows, unset);
    m_rowBlock.resize(rows);
}

size_t
Matcher::storageBytes() const
{
    // The last chunk counts as far as it is filled: the rest of it has not
    // been touched and takes no resident memory.
    size_t bytes = m_retiredBytes - (m_retiredChunkBytes - m_retiredChunkUsed);
    for (size_t i = 0; i < m_rowBlock.size(); ++i) {
        if (m_rowBlock[i]) {
            bytes += size_t(m_rows[i].length) * cellBytes;
        }
    }
    if (m_unsetCells) {
        // The shared unset cells and the blocks of m_newestRows in use.
        bytes += (1 + size_t(m_newestRowsUsed)) * size_t(rowWidth()) * cellBytes;
    }
    bytes += m_rows.capacity() * sizeof(RowCells) +
        m_rowBlock.capacity() * sizeof(m_rowBlock[0]) +
        m_retiredChunks.capacity() * sizeof(m_retiredChunks[0]) +
        (m_first.capacity() + m_last.capacity()) * sizeof(int);
    return bytes;
}

void
Matcher::storeLanes(const std::vector<double> &feature, int s)
{
    const int size = int(feature.size());
    const int columns = 2 * m_blockSize;
    if (m_featureSize < 0) {
        m_featureSize = size;
        if (m_implementation != DistanceMetric::ReferenceImplementation) {
            // Whole tiles, the last one padded.
            const int tiles = (columns + DistanceMetric::tileFrames - 1) / DistanceMetric::tileFrames;
            m_lanes.assign(size_t(tiles) * DistanceMetric::tileFrames * size_t(size), 0.0);
        }
    }
    if (size != m_featureSize) {
        // From now on the rows use the reference, which compares lengths.
        m_uniformFrames = false;
        m_lanes.clear();
        m_lanes.shrink_to_fit();
    }
    if (!m_uniformFrames || m_lanes.empty()) {
        return;
    }
    for (int column : {s, s + m_blockSize}) {
        for (int k = 0; k < size; ++k) {
            m_lanes[DistanceMetric::tileIndex(column, k, size)] = feature[size_t(k)];
        }
    }
}

void
Matcher::consumeFeatureVector(std::vector<double> feature)
{
    if (!m_initialised) {
        init();
    }
    const int s = m_frameCount % m_blockSize;
    storeLanes(feature, s);
    m_frames[size_t(s)] = std::move(feature);
    calcAdvance();
}

void
Matcher::calcRowDistances(const std::vector<double> &frame, int start, int end)
{
    const Matcher &other = *m_otherMatcher;
    const int B = m_blockSize;
    const int count = end - start;
    const bool lanes = m_implementation != DistanceMetric::ReferenceImplementation &&
        m_uniformFrames && other.m_uniformFrames && m_featureSize > 0 &&
        other.m_featureSize == m_featureSize && !other.m_lanes.empty();
    if (lanes) {
        // The partner's frames start ... end - 1 sit side by side from the
        // column of frame start on.
        m_metric.calcDistances(frame.data(), m_featureSize, other.m_lanes.data(), start % B,
                               count, m_rowDistances.data(), m_implementation);
        return;
    }
    for (int j = start; j < end; ++j) {
        m_rowDistances[size_t(j - start)] =
            m_metric.calcDistance(frame, other.m_frames[size_t(j % B)]);
    }
}


template <bool first>
inline double
Matcher::costFor(int i, int j)
{
    return first ? pathCostAt(i, j) : m_otherMatcher->pathCostAt(j, i);
}

template <bool first>
inline double
Matcher::update(int i, int j, Advance dir, double value, float distance)
{
    const float weighted = (dir == AdvanceBoth) ?
        distance * m_params.diagonalWeight : distance;
    const double cost = value + weighted;
    storeCell<first>(i, j, dir, cost, distance);
    return cost;
}

void
Matcher::emergencyResize(int i, long long length)
{
    std::cerr << "Emergency resize: " << length << " -> " << 2 * length << std::endl;
    growRow(i, int(2 * length));
}

template <bool first>
inline __attribute__((always_inline)) void
Matcher::storeCell(int i, int j, Advance dir, double cost, float distance)
{
    if (first) {
        if (!holds(i, j)) {
            failSetDistance(i, j, distance);
        }
        writeCell(i, j, dir, cost, distance);
        return;
    }

    // The cell is appended to the first matcher's row j; a row that stays in
    // this matcher's band for long can outgrow its storage.
    Matcher *m1 = m_otherMatcher;
    if (j >= 0 && j < m1->m_distXSize) {
        const long long p = (long long)i - m1->m_first[size_t(j)];
        if (__builtin_expect(p == m1->storedLength(j), 0)) {
            m1->emergencyResize(j, p);
        }
    }
    if (!m1->holds(j, i)) {
        m1->failSetDistance(j, i, distance);
    }
    m1->writeCell(j, i, exchanged(dir), cost, distance);
}

template <bool first>
void
Matcher::fillRow(int F, int start, int N)
{
    const int B = m_blockSize;
    const float weight = m_params.diagonalWeight;
    int *otherLast = m_otherMatcher->m_last.data();

    // In the second matcher the cells of a column lie in different rows of
    // the first; fetching each row's line a few cells ahead hides most of
    // the wait for it.
    const int ahead = 8;
    const Matcher *m1 = first ? this : m_otherMatcher;

    // Two predecessor costs are carried from cell to cell rather than read
    // back from the band: the cost just stored, which is the next cell's
    // horizontal predecessor, and the vertical predecessor read for a cell,
    // which is the next cell's diagonal one. They are the very values the
    // band holds for those cells; a value the band would refuse to hand out
    // as a cost goes to the checked accessor, which reports it and throws.
    double stored = 0.0;
    double vertical = 0.0;
    auto carried = [this](double cost, int i, int j) {
        return cost >= 0 ? cost : costFor<first>(i, j);
    };

    for (int j = start; j < N; ++j) {
        const float d = float(m_rowDistances[size_t(j - start)]);
        const float dd = weight * d;

        if (!first && j + ahead < N) {
            const RowCells &row = m1->m_rows[size_t(j + ahead)];
            const long long p = (long long)F - 1 - m1->m_first[size_t(j + ahead)];
            if (p >= 0 && p < row.length) {
                __builtin_prefetch(row.cells + size_t(p) * cellBytes, 1);
            }
        }

        if (F == 0 && j == 0) {
            stored = update<first>(0, 0, AdvanceNone, 0.0, d);
        } else if (F == 0) {
            // A first row that starts late has nothing held to its left.
            const double cH = j > start ? carried(stored, 0, j - 1) : costFor<first>(0, j - 1);
            stored = update<first>(0, j, AdvanceOther, cH, d);
        } else if (j == 0) {
            vertical = costFor<first>(F - 1, 0);
            stored = update<first>(F, 0, AdvanceThis, vertical, d);
        } else if (j == N - B) {
            // The band starts here: the cell to the left is not held.
            const double cV = costFor<first>(F - 1, j);
            if (m_first[size_t(F - 1)] == j) {
                stored = update<first>(F, j, AdvanceThis, cV, d);
            } else {
                const double cD = costFor<first>(F - 1, j - 1);
                if (cD + dd <= cV + d) {
                    stored = update<first>(F, j, AdvanceBoth, cD, d);
                } else {
                    stored = update<first>(F, j, AdvanceThis, cV, d);
                }
            }
            vertical = cV;
        } else {
            const double cH = carried(stored, F, j - 1);
            const double cV = costFor<first>(F - 1, j);
            const double cD = carried(vertical, F - 1, j - 1);
            const double sH = cH + d;
            const double sV = cV + d;
            const double sD = cD + dd;

            // A tie of the straight steps goes to the first matcher's
            // performance advancing: vertical here in the first matcher,
            // horizontal in the second. A tie with the diagonal goes to the
            // diagonal. The cost is the winning sum, which is what
            // updateValue would form from the predecessor's cost and the
            // (weighted) distance.
            const Step step = cheapestStep<!first>(sH, sV, sD);
            storeCell<first>(F, j, step.dir, step.cost, d);
            stored = step.cost;
            vertical = cV;
        }

        ++otherLast[j];
    }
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
            takeNewestRowBlock(F);
        }
    }

    const int N = m_otherMatcher->getFrameCount();
    const int start = std::max(0, N - B);
    m_first[size_t(F)] = start;
    m_last[size_t(F)] = N;

    if (N > start) {
        calcRowDistances(m_frames[size_t(s)], start, N);
    }

    if (m_firstPM) {
        fillRow<true>(F, start, N);
    } else {
        fillRow<false>(F, start, N);
    }

    ++m_frameCount;
    ++m_runCount;
    m_otherMatcher->m_runCount = 0;
}

void
Matcher::updateValue(int i, int j, Advance dir, double value, float distance)
{
    if (m_firstPM) {
        update<true>(i, j, dir, value, distance);
    } else {
        update<false>(i, j, dir, value, distance);
    }
}
