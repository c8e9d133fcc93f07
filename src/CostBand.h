#ifndef DUETTO_COST_BAND_H
#define DUETTO_COST_BAND_H

#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

/**
 * The cells of the cost matrix that a coupled pair of matchers keeps: one
 * row per frame of A (the first matcher's frames), one column per frame of
 * B, and in each row a contiguous run of held columns near the alignment.
 * The band belongs to the first matcher; both matchers read and write it,
 * the second through a transposed view (BandView below).
 *
 * Besides the cells, the band keeps the two range arrays: per row the
 * columns it holds, per column the rows that hold it (first, one past the
 * last), and for each side the number of indices allocated.
 *
 * Storage. A cell costs 13 bytes, packed: a double path cost, a float
 * distance and a one-byte direction. The B newest rows each use a row block
 * of (maxRunCount + 1) x B cells (more after an emergency resize); when a
 * row falls B rows behind the newest, its held cells are copied, packed,
 * into large shared chunks (the retired rows) and its block passes, cleared,
 * to the new row, so a long run costs its held cells plus B blocks. Rows
 * allocated but not yet consumed own nothing: they read as a full row width
 * of unset cells through one shared read-only block, and get storage of
 * their own when they are first written.
 *
 * Newest rows only. A caller that will never trace a path (a live follower)
 * and reads nothing of the band but the cells of its D newest columns and
 * its newest row calls keepNewestRowsOnly(D) on the band's owner before the
 * first frame: Matcher::keepNewestRowsOnly(D) on the first matcher (the
 * feeder and the finder read the newest column and row: D = 1). The band
 * then keeps its ranges in rings of a fixed size, retires the rows behind
 * the B newest into chunks that are reused, and drops each retired row as
 * soon as it holds no cell of the D newest columns (nor of the two newest,
 * which the forward step reads), so its memory stays bounded however long
 * the run. The forward step computes the same cells,
 * bit for bit.
 *
 * How many rows that keeps: column c's first row is the B-th newest row at
 * the moment B's matcher consumes frame c; after that A's matcher consumes
 * at most maxRunCount frames for each frame of B from c on (the feeder lets
 * neither matcher run longer), so every cell of the D newest columns lies
 * in the maxRunCount x D + B newest rows (D at least 2). The rings hold more than that;
 * frames fed past the run limit (the feeder's final drain) can push a row
 * that still holds such a cell out of them, and it is dropped all the same.
 * Every accessor reports a row or column that is no longer kept, or an
 * allocated one not yet consumed, as out of the band (isInRange false,
 * getColRange failing with "Index out of range", the cell accessors with
 * "Location is not in range"); the path finder cannot work on such a band.
 *
 * Accessors. The unchecked ones (holds, cellAt, writeCell, row, tables)
 * serve the forward step and the path finder's walks; the checked ones
 * take (row, column), write their "ERROR: Matcher::..." line with the row
 * and column and throw a const char * when the cell is not held or holds
 * no value.
 */
class CostBand
{
public:
    /**
     * The step by which the best path enters a cell, in the first matcher's
     * terms: AdvanceThis means A advanced (from the row above), AdvanceOther
     * that B advanced (from the column to the left). One byte per cell.
     * Matcher::Advance is this type.
     */
    enum Advance : unsigned char {
        AdvanceNone = 0,
        AdvanceBoth = 1,
        AdvanceThis = 2,
        AdvanceOther = 3
    };

    /**
     * A direction with AdvanceThis and AdvanceOther traded, as the second
     * matcher sees it, without a branch: the low bit flips where the high
     * one is set (2 and 3 trade, 0 and 1 stay).
     */
    static Advance transposed(Advance dir) { return Advance(dir ^ (dir >> 1)); }

    /** The index spaces: rows are frames of A, columns frames of B. */
    enum Side { Rows = 0, Columns = 1 };

    static const size_t cellBytes = sizeof(double) + sizeof(float) + sizeof(Advance);

    /** Allocates nothing until allocate(). */
    CostBand(int blockSize, int maxRunCount);

    CostBand(const CostBand &) = delete;
    CostBand &operator=(const CostBand &) = delete;

    /**
     * Keep only the rows that hold cells of the given number of newest
     * columns (at least 1), and the newest row (see the class comment). Takes effect
     * only before either side has been sized, that is before either
     * matcher's first frame; returns whether it did.
     */
    bool keepNewestRowsOnly(int columns);

    /** The shared unset cells and the newest rows' blocks: at the first frame. */
    void allocate();

    /** Brings the side's range arrays (and, for rows, the rows) to count indices. */
    void resize(Side side, int count);

    /**
     * Index k of side, about to be computed: its range becomes empty (0, 0)
     * until it is set. For a row, the row gets its block: one of the newest
     * rows' blocks at first, later the block of the row that falls behind
     * by it (retired into the chunks, or dropped when only the newest rows
     * are kept).
     */
    void begin(Side side, int k);

    /** Cells a row is allocated with: (maxRunCount + 1) x B. */
    int rowWidth() const { return m_rowWidth; }

    // ------------------------------------------------------------ ranges

    /** Whether index k of side is allocated (and kept). */
    bool hasIndex(Side side, int k) const {
        const Ranges &r = m_ranges[side];
        return (unsigned long long)((long long)k - r.low) < (unsigned long long)r.count;
    }

    /** (first, last) of index k of side, checked: "ERROR: Matcher::getColRange(". */
    std::pair<int, int> range(Side side, int k) const {
        if (!hasIndex(side, k)) {
            failRange(k);
        }
        const size_t s = slot(k);
        return std::pair<int, int>(m_ranges[side].first[s], m_ranges[side].last[s]);
    }

    /** Unchecked range reads and writes, for the forward step. */
    int first(Side side, int k) const { return m_ranges[side].first[slot(k)]; }
    void setRange(Side side, int k, int first, int last) {
        m_ranges[side].first[slot(k)] = first;
        m_ranges[side].last[slot(k)] = last;
    }
    /** Index k of side now reaches one further. */
    void extend(Side side, int k) { ++m_ranges[side].last[slot(k)]; }

    // ------------------------------------------------- cells, unchecked

    /**
     * Where a row keeps its cells: cell (r, c) is at position c less row
     * r's first column.
     */
    struct RowCells {
        /** Cell p of the row at cells + p * cellBytes. */
        unsigned char *cells;
        /** The stored length, in cells. */
        int length;
        /**
         * One past the last position written since the row got storage of
         * its own; -1 while the row reads the shared unset cells.
         */
        int written;
    };

    /** Whether cell (r, c) lies within row r's storage. */
    bool holds(int r, int c) const {
        if (!hasIndex(Rows, r)) {
            return false;
        }
        const size_t s = slot(r);
        const long long p = (long long)c - m_ranges[Rows].first[s];
        return p >= 0 && p < m_rows[s].length;
    }

    /** Held and holding a path cost of 0 or more. */
    bool holdsCost(int r, int c) const { return holds(r, c) && costIn(cellAt(r, c)) >= 0; }

    /** Stored length of a kept row r, in cells. */
    int storedLength(int r) const { return m_rows[slot(r)].length; }

    /** The bytes of held cell (r, c). */
    const unsigned char *cellAt(int r, int c) const {
        const size_t s = slot(r);
        return m_rows[s].cells + size_t(c - m_ranges[Rows].first[s]) * cellBytes;
    }

    static double costIn(const unsigned char *cell) {
        double value;
        std::memcpy(&value, cell, sizeof(value));
        return value;
    }

    static float distanceIn(const unsigned char *cell) {
        float value;
        std::memcpy(&value, cell + sizeof(double), sizeof(value));
        return value;
    }

    static Advance advanceIn(const unsigned char *cell) {
        return Advance(cell[sizeof(double) + sizeof(float)]);
    }

    /** A held cell's distance, direction and path cost in one write. */
    void writeCell(int r, int c, Advance dir, double pathCost, float distance) {
        putCell(writableCell(r, c), dir, pathCost, distance);
    }

    /** Writes dir, pathCost and distance into the bytes of a cell. */
    static void putCell(unsigned char *cell, Advance dir, double pathCost, float distance) {
        std::memcpy(cell, &pathCost, sizeof(pathCost));
        std::memcpy(cell + sizeof(double), &distance, sizeof(distance));
        cell[sizeof(double) + sizeof(float)] = dir;
    }

    /**
     * Cell (r, c) is about to be appended to the end of row r's held cells
     * (a step of the second matcher): a row whose storage is full doubles
     * first, saying so on the error stream ("Emergency resize: p -> 2p").
     */
    void makeRoomAt(int r, int c) {
        if (hasIndex(Rows, r)) {
            const size_t s = slot(r);
            const long long p = (long long)c - m_ranges[Rows].first[s];
            if (__builtin_expect(p == m_rows[s].length, 0)) {
                emergencyResize(r, p);
            }
        }
    }

    /**
     * One row as stored, for readers that walk many cells of a row: columns
     * first ... first + length - 1 are held. Reads nothing but the cells
     * and checks nothing but holds(); a reader that finds a cell not held,
     * or a value it cannot use, asks the checked accessors, which report
     * and throw. Valid until the band's rows next change.
     */
    class Row
    {
    public:
        /** A row that holds nothing. */
        Row() : m_cells(nullptr), m_first(0), m_length(0) { }

        bool holds(int c) const {
            const long long p = (long long)c - m_first;
            return p >= 0 && p < m_length;
        }
        /** The stored values of held cell c. */
        double cost(int c) const { return costIn(at(c)); }
        float distance(int c) const { return distanceIn(at(c)); }
        Advance advance(int c) const { return advanceIn(at(c)); }

    private:
        friend class CostBand;
        const unsigned char *at(int c) const { return m_cells + size_t(c - m_first) * cellBytes; }
        const unsigned char *m_cells;
        int m_first;
        int m_length;
    };

    /**
     * The band's tables by value, for the forward step's loops: each row's
     * storage and first column, and both sides' range ends. The loops write
     * cells through bytes, which may alias anything the band holds; tables
     * copied into a local object let the compiler keep them in registers
     * all the same. Each row's entries are read afresh at every call, so
     * that a row given storage or grown meanwhile is seen. Valid while
     * neither side is resized nor begun.
     */
    class Tables
    {
    public:
        /** Whether rows lo ... hi - 1 (lo < hi) are all kept: they are consecutive. */
        bool keepsRows(int lo, int hi) const {
            return (unsigned long long)((long long)lo - m_low) < m_count &&
                (unsigned long long)((long long)hi - 1 - m_low) < m_count;
        }
        /** Kept row r's storage. */
        RowCells &row(int r) const { return m_rows[slot(r)]; }
        /** Kept row r's first column. */
        int first(int r) const { return m_rowFirst[slot(r)]; }
        /** CostBand::extend. */
        void extend(Side side, int k) const { ++m_last[side][slot(k)]; }
        /**
         * Where cell (r, c) of kept row r lies, or null if it is not held.
         * A caller that prefetches the line calls __builtin_prefetch itself:
         * GCC takes a function that does nothing but prefetch for one
         * without effects and drops its calls.
         */
        const unsigned char *address(int r, int c) const {
            const RowCells &cells = row(r);
            const long long p = (long long)c - first(r);
            return p >= 0 && p < cells.length ? cells.cells + size_t(p) * cellBytes : nullptr;
        }

    private:
        friend class CostBand;
        Tables() = default;
        size_t slot(int k) const { return size_t(k) & m_slotMask; }
        RowCells *m_rows;
        const int *m_rowFirst;
        int *m_last[2];
        size_t m_slotMask;
        long long m_low;
        unsigned long long m_count;
    };

    /** The tables as they are now. */
    Tables tables() {
        Tables t;
        t.m_rows = m_rows.data();
        t.m_rowFirst = m_ranges[Rows].first.data();
        t.m_last[Rows] = m_ranges[Rows].last.data();
        t.m_last[Columns] = m_ranges[Columns].last.data();
        t.m_slotMask = m_slotMask;
        t.m_low = m_ranges[Rows].low;
        t.m_count = (unsigned long long)m_ranges[Rows].count;
        return t;
    }

    /** Row r; a row not allocated (or no longer kept) holds nothing. */
    Row row(int r) const {
        Row row;
        if (hasIndex(Rows, r)) {
            const size_t s = slot(r);
            row.m_cells = m_rows[s].cells;
            row.m_first = m_ranges[Rows].first[s];
            row.m_length = m_rows[s].length;
        }
        return row;
    }

    // --------------------------------------------------- cells, checked

    float distanceAt(int r, int c) const {
        if (holds(r, c)) {
            const float value = distanceIn(cellAt(r, c));
            if (value >= 0) {
                return value;
            }
        }
        failDistance(r, c);
    }

    double pathCostAt(int r, int c) const {
        if (holds(r, c)) {
            const double value = costIn(cellAt(r, c));
            if (value >= 0) {
                return value;
            }
        }
        failPathCost(r, c);
    }

    /** A held cell never written gives AdvanceNone. */
    Advance advanceAt(int r, int c) const {
        if (!holds(r, c)) {
            failAdvance(r, c);
        }
        return advanceIn(cellAt(r, c));
    }

    void storeDistance(int r, int c, float distance) {
        if (!holds(r, c)) {
            failSetDistance(r, c, distance);
        }
        unsigned char *cell = writableCell(r, c);
        std::memcpy(cell + sizeof(double), &distance, sizeof(distance));
    }

    void storePathCost(int r, int c, Advance dir, double pathCost) {
        if (!holds(r, c)) {
            failSetPathCost(r, c, dir, pathCost);
        }
        unsigned char *cell = writableCell(r, c);
        std::memcpy(cell, &pathCost, sizeof(pathCost));
        cell[sizeof(double) + sizeof(float)] = dir;
    }

    /** The forward step's write, checked as setDistance checks. */
    void storeCell(int r, int c, Advance dir, double pathCost, float distance) {
        if (!holds(r, c)) {
            failSetDistance(r, c, distance);
        }
        writeCell(r, c, dir, pathCost, distance);
    }

    // Each writes its "ERROR: Matcher::..." line and throws.
    [[noreturn]] static void failRange(int k);
    [[noreturn]] void failDistance(int r, int c) const;
    [[noreturn]] void failPathCost(int r, int c) const;
    [[noreturn]] static void failAdvance(int r, int c);
    [[noreturn]] static void failSetDistance(int r, int c, float distance);
    [[noreturn]] static void failSetPathCost(int r, int c, Advance dir, double pathCost);

    // ---------------------------------------------------- memory figures

    /** Bytes of cell storage and per-row bookkeeping. */
    size_t storageBytes() const;

    /** Bytes of the retired rows' chunks, as far as filled. */
    size_t retiredBytes() const;

    /** Bytes of the B newest rows at full width: B x (maxRunCount + 1) x B cells. */
    static double newestRowsBytes(int blockSize, int maxRunCount);

private:
    friend struct MatcherTestAccess;

    /** One side's range arrays. */
    struct Ranges {
        std::vector<int> first;
        std::vector<int> last;
        /** The lowest index kept, and how many from it on. */
        long long low = 0;
        long long count = 0;
    };

    /** Where index k is stored: k itself, or k's place in the rings. */
    size_t slot(int k) const { return size_t(k) & m_slotMask; }

    /**
     * Cell (r, c) of a held row, about to be written: a row without storage
     * of its own gets it, and the row's high-water mark moves up, so that
     * only that much is cleared when the row's block passes on.
     */
    unsigned char *writableCell(int r, int c) {
        const size_t s = slot(r);
        RowCells &row = m_rows[s];
        const size_t p = size_t(c - m_ranges[Rows].first[s]);
        if ((long long)p >= row.written) {
            if (row.written < 0) {
                allocateRow(r);
            }
            row.written = int(p) + 1;
        }
        return row.cells + p * cellBytes;
    }

    /** Gives row r a heap block of unset cells, if it has no storage of its own. */
    void allocateRow(int r);

    /** Row f takes the next of the newest rows' blocks, if it has no storage. */
    void takeNewestRowBlock(int f);

    __attribute__((noinline)) void emergencyResize(int r, long long length);

    /** Grows row r to length cells in a heap block; the new cells are unset. */
    void growRow(int r, int length);

    /** Row r's block passes, cleared, to row f; r keeps its held cells, packed. */
    void passBlock(int r, int f);

    /** Space for cells packed cells in the retired rows' chunks. */
    unsigned char *retiredStorage(int cells);

    /** With newest rows only: space for retired row r's cells packed cells. */
    unsigned char *keptStorage(int r, int cells);

    /**
     * With newest rows only: drops the retired rows, oldest first, that
     * hold no cell of the kept columns or have no place left in the rings,
     * and recycles the chunks that hold no kept row.
     */
    void dropOldRows();

    int m_blockSize;
    int m_rowWidth;
    int m_maxRunCount;
    bool m_newestOnly;
    /** With newest rows only: the newest columns whose cells are all kept. */
    int m_keptColumns;

    /** All ones, or the rings' size less one (newest rows only). */
    size_t m_slotMask;

    Ranges m_ranges[2];

    std::vector<RowCells> m_rows;

    /** Per row: the heap block the row owns, if it owns one. */
    std::vector<std::unique_ptr<unsigned char[]>> m_rowBlock;

    /** rowWidth() unset cells, read by every row that owns no storage. */
    std::unique_ptr<unsigned char[]> m_unsetCells;

    /**
     * The blocks of the first B rows, side by side. Each passes on
     * from row to row, so the newest rows use them; untouched blocks cost no
     * resident memory.
     */
    std::unique_ptr<unsigned char[]> m_newestRows;
    /** Blocks of m_newestRows handed out so far. */
    int m_newestRowsUsed;

    /** Chunks holding the retired rows' cells, packed; the last one fills. */
    std::vector<std::unique_ptr<unsigned char[]>> m_retiredChunks;
    size_t m_retiredChunkBytes;
    size_t m_retiredChunkUsed;
    /** All retired-row chunks together. */
    size_t m_retiredBytes;

    /**
     * With newest rows only, the retired rows' cells are packed into chunks
     * of a fixed size (larger for a row after an emergency resize) that are
     * recycled once no kept row is in them.
     */
    struct KeptChunk {
        std::unique_ptr<unsigned char[]> bytes;
        size_t size;
        /** The newest row packed into it. */
        int newestRow;
    };
    /** Chunks with kept rows, oldest first; the last one fills. */
    std::deque<KeptChunk> m_keptChunks;
    /** Chunks free for reuse. */
    std::vector<KeptChunk> m_spareChunks;
    size_t m_keptChunkUsed;
    /** One past the newest retired row. */
    int m_retiredEnd;
};

/**
 * The band as one matcher sees it: cell (own frame, partner frame). For the
 * first matcher that is (row, column); for the second it is the band
 * transposed, and directions it writes trade AdvanceThis and AdvanceOther
 * on the way in, so that the band stores them in the first matcher's terms.
 * Directions read are returned as stored.
 */
class BandView
{
public:
    typedef CostBand::Advance Advance;

    BandView(CostBand *band, CostBand::Side side) : m_band(band), m_side(side) { }

    CostBand &band() const { return *m_band; }
    CostBand::Side side() const { return m_side; }
    CostBand::Side otherSide() const { return CostBand::Side(1 - m_side); }

    /** The band's row and column of cell (own, partner). */
    int row(int own, int partner) const {
        const int cell[2] = {own, partner};
        return cell[m_side];
    }
    int column(int own, int partner) const {
        const int cell[2] = {own, partner};
        return cell[1 - m_side];
    }

    /** A direction in this matcher's terms, as the band stores it. */
    Advance stored(Advance dir) const {
        return m_side == CostBand::Rows ? dir : CostBand::transposed(dir);
    }

    bool isInRange(int i, int j) const { return m_band->holds(row(i, j), column(i, j)); }
    bool isAvailable(int i, int j) const { return m_band->holdsCost(row(i, j), column(i, j)); }
    std::pair<int, int> ownRange(int i) const { return m_band->range(m_side, i); }
    float getDistance(int i, int j) const { return m_band->distanceAt(row(i, j), column(i, j)); }
    void setDistance(int i, int j, float distance) const {
        m_band->storeDistance(row(i, j), column(i, j), distance);
    }
    double getPathCost(int i, int j) const { return m_band->pathCostAt(row(i, j), column(i, j)); }
    void setPathCost(int i, int j, Advance dir, double pathCost) const {
        m_band->storePathCost(row(i, j), column(i, j), stored(dir), pathCost);
    }
    Advance getAdvance(int i, int j) const { return m_band->advanceAt(row(i, j), column(i, j)); }

private:
    CostBand *m_band;
    CostBand::Side m_side;
};

#endif
