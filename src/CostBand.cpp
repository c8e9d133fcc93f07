#include "CostBand.h"

#include "Diagnostics.h"

#include <algorithm>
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

// n unset cells from cells on.
void fillUnset(unsigned char *cells, size_t n)
{
    unsigned char unset[CostBand::cellBytes];
    std::memcpy(unset, &unsetPathCost, sizeof(double));
    std::memcpy(unset + sizeof(double), &unsetDistance, sizeof(float));
    unset[sizeof(double) + sizeof(float)] = CostBand::AdvanceNone;
    for (size_t k = 0; k < n; ++k) {
        std::memcpy(cells + k * sizeof(unset), unset, sizeof(unset));
    }
}

// The getters' failure: the cell is not in range, or holds a value below 0
// (or a NaN). One error line, then the throw. The band's error lines name
// Matcher's accessors, since callers reach the cells through them: the
// lines are the matcher's interface, the band only its storage.
template <typename T>
[[noreturn]] void failRead(bool inRange, T value, const char *operation, const char *what,
                           const char *thrown, int r, int c)
{
    Diagnostics::stream() << "ERROR: Matcher::" << operation << "(" << r << ", " << c << "): ";
    if (!inRange) {
        Diagnostics::stream() << "Location is not in range" << std::endl;
    } else {
        Diagnostics::stream() << "Location is in range, but " << what << " (" << value
                              << ") is invalid or has not been set" << std::endl;
    }
    throw thrown;
}

} // namespace

CostBand::CostBand(int blockSize, int maxRunCount) :
    m_blockSize(blockSize),
    m_rowWidth((maxRunCount + 1) * blockSize),
    m_maxRunCount(maxRunCount),
    m_newestOnly(false),
    m_keptColumns(0),
    m_slotMask(~size_t(0)),
    m_newestRowsUsed(0),
    m_retiredChunkBytes(0),
    m_retiredChunkUsed(0),
    m_retiredBytes(0),
    m_keptChunkUsed(0),
    m_retiredEnd(0)
{
}

bool
CostBand::keepNewestRowsOnly(int columns)
{
    if (!m_ranges[Rows].first.empty() || !m_ranges[Columns].first.empty()) {
        return false;
    }
    // The forward step of a column reads the column before it.
    m_keptColumns = std::max(2, columns);
    // Rings with room for more than the maxRunCount x columns + B rows that
    // hold the kept columns' cells, a power of two so that a slot is a mask
    // away.
    const size_t rows = size_t(m_maxRunCount) * size_t(m_keptColumns) + size_t(m_blockSize);
    size_t ring = 1;
    while (ring <= rows) {
        ring *= 2;
    }
    m_newestOnly = true;
    m_slotMask = ring - 1;
    return true;
}

void
CostBand::allocate()
{
    if (m_unsetCells) {
        return;
    }
    const size_t width = size_t(m_rowWidth);
    m_unsetCells.reset(new unsigned char[width * cellBytes]);
    fillUnset(m_unsetCells.get(), width);
    m_newestRows.reset(new unsigned char[size_t(m_blockSize) * width * cellBytes]);
}

void
CostBand::resize(Side side, int count)
{
    // Rows are added without storage of their own: each reads as a full
    // row width of unset cells until it is written, consumed or handed a
    // block that passes on.
    Ranges &r = m_ranges[side];
    size_t entries = size_t(count);
    if (m_newestOnly) {
        if (!r.first.empty()) {
            return;
        }
        entries = m_slotMask + 1;
    } else {
        r.count = count;
    }
    r.first.resize(entries, 0);
    r.last.resize(entries, 0);
    if (side == Rows) {
        const RowCells unset = {m_unsetCells.get(), m_rowWidth, -1};
        m_rows.resize(entries, unset);
        m_rowBlock.resize(entries);
    }
}

void
CostBand::begin(Side side, int k)
{
    if (m_newestOnly) {
        // The columns' ring holds the newest columns; the rows kept run
        // from the oldest not yet dropped, which goes before its slot is
        // taken.
        Ranges &r = m_ranges[side];
        if (side == Columns) {
            r.low = std::max(0LL, (long long)k + 1 - (long long)(m_slotMask + 1));
        }
        r.count = (long long)k + 1 - r.low;
        dropOldRows();
        setRange(side, k, 0, 0);
    }
    if (side != Rows) {
        return;
    }
    const int behind = k - m_blockSize;
    if (behind >= 0) {
        passBlock(behind, k);
    } else {
        takeNewestRowBlock(k);
    }
}

void
CostBand::failRange(int k)
{
    Diagnostics::stream() << "ERROR: Matcher::getColRange(" << k << "): Index out of range" << std::endl;
    throw "Index out of range";
}

void
CostBand::failDistance(int r, int c) const
{
    const bool inRange = holds(r, c);
    failRead(inRange, inRange ? distanceIn(cellAt(r, c)) : unsetDistance,
             "getDistance", "distance", "Distance not available", r, c);
}

void
CostBand::failPathCost(int r, int c) const
{
    const bool inRange = holds(r, c);
    failRead(inRange, inRange ? costIn(cellAt(r, c)) : unsetPathCost,
             "getPathCost", "pathCost", "Path cost not available", r, c);
}

void
CostBand::failAdvance(int r, int c)
{
    Diagnostics::stream() << "ERROR: Matcher::getAdvance(" << r << ", " << c << "): "
                          << "Location is not in range" << std::endl;
    throw "Advance not available";
}

void
CostBand::failSetDistance(int r, int c, float distance)
{
    Diagnostics::stream() << "ERROR: Matcher::setDistance(" << r << ", " << c << ", "
                          << distance << "): Location is out of range" << std::endl;
    throw "Indices out of range";
}

void
CostBand::failSetPathCost(int r, int c, Advance dir, double pathCost)
{
    Diagnostics::stream() << "ERROR: Matcher::setPathCost(" << r << ", " << c << ", "
                          << int(dir) << ", " << pathCost << "): Location is out of range" << std::endl;
    throw "Indices out of range";
}

double
CostBand::newestRowsBytes(int blockSize, int maxRunCount)
{
    const double b = double(blockSize);
    return b * double(maxRunCount + 1) * b * double(cellBytes);
}

void
CostBand::allocateRow(int r)
{
    const size_t s = slot(r);
    RowCells &row = m_rows[s];
    if (row.written >= 0) {
        return;
    }
    m_rowBlock[s].reset(new unsigned char[size_t(m_rowWidth) * cellBytes]);
    row.cells = m_rowBlock[s].get();
    row.length = m_rowWidth;
    row.written = 0;
    fillUnset(row.cells, size_t(m_rowWidth));
}

void
CostBand::takeNewestRowBlock(int f)
{
    RowCells &row = m_rows[slot(f)];
    if (row.written >= 0) {
        return;
    }
    const size_t width = size_t(m_rowWidth);
    row.cells = m_newestRows.get() + size_t(f) * width * cellBytes;
    row.length = int(width);
    row.written = 0;
    fillUnset(row.cells, width);
    ++m_newestRowsUsed;
}

void
CostBand::emergencyResize(int r, long long length)
{
    Diagnostics::stream() << "Emergency resize: " << length << " -> " << 2 * length << std::endl;
    growRow(r, int(2 * length));
}

void
CostBand::growRow(int r, int length)
{
    allocateRow(r);
    const size_t s = slot(r);
    RowCells &row = m_rows[s];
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
    m_rowBlock[s] = std::move(block);
}

unsigned char *
CostBand::retiredStorage(int cells)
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
CostBand::passBlock(int r, int f)
{
    allocateRow(r);
    const size_t rs = slot(r);
    const size_t fs = slot(f);
    const RowCells old = m_rows[rs];
    std::unique_ptr<unsigned char[]> block = std::move(m_rowBlock[rs]);

    // Row r's held cells are the first len of its storage; they move,
    // packed, into the retired rows' chunks.
    const int len = m_ranges[Rows].last[rs] - m_ranges[Rows].first[rs];
    unsigned char *packed = m_newestOnly ? keptStorage(r, len) : retiredStorage(len);
    std::memcpy(packed, old.cells, size_t(len) * cellBytes);
    m_rows[rs].cells = packed;
    m_rows[rs].length = len;
    m_rows[rs].written = len;

    // The block passes to row f, cleared where anything was written: the
    // inherited cells belong to row r's columns, not row f's, and nothing
    // beyond row f's band may read as a value.
    fillUnset(old.cells, size_t(old.written));
    m_rows[fs].cells = old.cells;
    m_rows[fs].length = old.length;
    m_rows[fs].written = 0;
    m_rowBlock[fs] = std::move(block);
}

unsigned char *
CostBand::keptStorage(int r, int cells)
{
    const size_t bytes = size_t(cells) * cellBytes;
    if (m_keptChunks.empty() || m_keptChunkUsed + bytes > m_keptChunks.back().size) {
        if (!m_spareChunks.empty() && m_spareChunks.back().size >= bytes) {
            m_keptChunks.push_back(std::move(m_spareChunks.back()));
            m_spareChunks.pop_back();
        } else {
            // Sixteen rows at full width, or one row grown beyond that.
            const size_t size = std::max(16 * size_t(m_rowWidth) * cellBytes, bytes);
            m_keptChunks.push_back(KeptChunk{std::unique_ptr<unsigned char[]>(new unsigned char[size]),
                                             size, r});
            m_retiredBytes += size;
        }
        m_keptChunkUsed = 0;
    }
    KeptChunk &chunk = m_keptChunks.back();
    chunk.newestRow = r;
    unsigned char *at = chunk.bytes.get() + m_keptChunkUsed;
    m_keptChunkUsed += bytes;
    m_retiredEnd = r + 1;
    return at;
}

void
CostBand::dropOldRows()
{
    Ranges &rows = m_ranges[Rows];
    const Ranges &columns = m_ranges[Columns];
    const long long newestRow = rows.low + rows.count - 1;
    const long long ring = (long long)(m_slotMask + 1);
    const long long firstKeptColumn = columns.low + columns.count - m_keptColumns;
    // A retired row holds no kept cell once its last column is behind the
    // kept columns, and the rows after it end no earlier.
    while (rows.low < m_retiredEnd) {
        const size_t s = slot(int(rows.low));
        if (newestRow - rows.low < ring && rows.last[s] > firstKeptColumn) {
            break;
        }
        m_rows[s].cells = nullptr;
        m_rows[s].length = 0;
        m_rows[s].written = 0;
        ++rows.low;
        --rows.count;
    }
    while (m_keptChunks.size() > 1 && m_keptChunks.front().newestRow < rows.low) {
        m_spareChunks.push_back(std::move(m_keptChunks.front()));
        m_keptChunks.pop_front();
    }
}

size_t
CostBand::retiredBytes() const
{
    // The last chunk counts as far as it is filled: the rest of it has not
    // been touched and takes no resident memory.
    return m_retiredBytes - (m_retiredChunkBytes - m_retiredChunkUsed);
}

size_t
CostBand::storageBytes() const
{
    size_t bytes = retiredBytes();
    for (size_t s = 0; s < m_rowBlock.size(); ++s) {
        if (m_rowBlock[s]) {
            bytes += size_t(m_rows[s].length) * cellBytes;
        }
    }
    if (m_unsetCells) {
        // The shared unset cells and the blocks of m_newestRows in use.
        bytes += (1 + size_t(m_newestRowsUsed)) * size_t(m_rowWidth) * cellBytes;
    }
    bytes += m_rows.capacity() * sizeof(RowCells) +
        m_rowBlock.capacity() * sizeof(m_rowBlock[0]) +
        m_retiredChunks.capacity() * sizeof(m_retiredChunks[0]) +
        (m_keptChunks.size() + m_spareChunks.capacity()) * sizeof(KeptChunk);
    for (const Ranges &r : m_ranges) {
        bytes += (r.first.capacity() + r.last.capacity()) * sizeof(int);
    }
    return bytes;
}
