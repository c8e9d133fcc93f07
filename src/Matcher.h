#ifndef DUETTO_MATCHER_H
#define DUETTO_MATCHER_H

#include "DistanceMetric.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

/**
 * One side of the online time-warping engine. Two matchers are built from
 * one Parameters record and coupled: the first (constructed without a
 * partner) holds the cost band, one row per frame it consumes; the second
 * (constructed with the first as partner) keeps its own frame ring, counters
 * and range arrays and reaches the band through the first with the two
 * indices exchanged, so it sees the band transposed.
 *
 * Cell accessors take (own frame, partner frame). A request for a cell the
 * band does not hold writes one "ERROR: Matcher::..." line to the error
 * stream and throws a const char * ("Index out of range", "Distance not
 * available", ...). The accessors are inline: the forward step and the path
 * finder call them for every cell.
 *
 * Memory. A held cell costs 13 bytes, packed: a double path cost, a float
 * distance and a one-byte direction. The B newest rows each use a block of
 * (maxRunCount + 1) x B cells (more after an emergency resize); when a row
 * falls B rows behind the newest, its held cells are copied, packed, into
 * large shared chunks and its block passes, cleared, to the new row, so a
 * long run costs its held cells plus B blocks. Rows that are allocated but
 * not yet consumed own nothing: they read as a full row width of unset
 * cells through one shared read-only block, and get storage of their own
 * when they are first written.
 *
 * Speed. The frame ring is also kept in the batch layout of
 * DistanceMetric::calcDistances (frames in tiles, element by element), so
 * that the distances of a new row are computed many partner frames at a
 * time into a reused scratch row before the recurrence runs over them. The per-frame path
 * allocates nothing but a new chunk for retired rows now and then and the
 * doubling of the row count.
 */
class Matcher
{
public:
    /**
     * The step by which the best path enters a cell. Stored directions are
     * in the first matcher's terms: AdvanceThis means its performance (the
     * rows) advanced, AdvanceOther that the partner's (the columns) did.
     * One byte per cell.
     */
    enum Advance : unsigned char {
        AdvanceNone = 0,
        AdvanceBoth = 1,
        AdvanceThis = 2,
        AdvanceOther = 3
    };

    struct Parameters {
        explicit Parameters(double hopTime_) :
            distanceNorm(DistanceMetric::NormaliseDistanceToLogSum),
            hopTime(hopTime_),
            blockTime(10.0),
            maxRunCount(3),
            diagonalWeight(2.0f) { }

        /** Mode of the frame distance. */
        DistanceMetric::DistanceNormalisation distanceNorm;

        /** Seconds between successive frames; > 0. */
        double hopTime;

        /** Seconds of the other performance a new row reaches back over. */
        double blockTime;

        /** Frames one matcher may consume in a row before it overruns; >= 1. */
        int maxRunCount;

        /** Multiplier of the local distance on a diagonal step. */
        float diagonalWeight;
    };

    /**
     * p is null for the first matcher, the first matcher for the second.
     * Allocates nothing until the first frame is consumed. B is the
     * rounded quotient of blockTime and hopTime; when that is below 1 (or
     * not a number) B is set to 1 and one "WARNING: Matcher::Matcher: "
     * line is written to the error stream. The distances are computed with
     * DistanceMetric::defaultImplementation() as it is at construction.
     */
    Matcher(Parameters parameters, Matcher *p);
    ~Matcher();

    Matcher(const Matcher &) = delete;
    Matcher &operator=(const Matcher &) = delete;

    /** Replaces the partner pointer (the first matcher learns the second). */
    void setOtherMatcher(Matcher *p) { m_otherMatcher = p; }

    /** Block size B: frames per block, lrint(blockTime / hopTime). */
    int getBlockSize() const { return m_blockSize; }

    /** True once this matcher has taken maxRunCount frames in a row. */
    bool isOverrunning() const { return m_runCount >= m_params.maxRunCount; }

    int getFrameCount() const { return m_frameCount; }
    int getOtherFrameCount() const { return m_otherMatcher->getFrameCount(); }
    float getDiagonalWeight() const { return m_params.diagonalWeight; }

    static const char *advanceToString(Advance a);

    /** A step into a cell and the cost it gives. */
    struct Step {
        Advance dir;
        double cost;
    };

    /**
     * The step that wins a cell, and its cost, without a branch: which step
     * wins depends on the data and is hard to predict, and the cost feeds
     * the next cell, so the choice is made by masking, exactly as the
     * comparisons below would make it. sH, sV and sD are the sums through
     * the horizontal (AdvanceOther), vertical (AdvanceThis) and diagonal
     * (AdvanceBoth) predecessors. The straight candidate is the horizontal
     * one if sH < sV (sH <= sV when tiesToHorizontal), else the vertical
     * one; the diagonal replaces it if sD <= its sum. Comparisons with a NaN
     * are false, as in C++.
     */
    template <bool tiesToHorizontal>
    static Step cheapestStep(double sH, double sV, double sD) {
#if defined(__x86_64__) || defined(_M_X64)
        const __m128d h = _mm_set_sd(sH);
        const __m128d v = _mm_set_sd(sV);
        const __m128d g = _mm_set_sd(sD);
        const __m128d horizontal = tiesToHorizontal ? _mm_cmple_sd(h, v) : _mm_cmplt_sd(h, v);
        const __m128d straight =
            _mm_or_pd(_mm_and_pd(horizontal, h), _mm_andnot_pd(horizontal, v));
        const __m128d diagonal = _mm_cmple_sd(g, straight);
        const __m128d cost =
            _mm_or_pd(_mm_and_pd(diagonal, g), _mm_andnot_pd(diagonal, straight));
        const int isH = _mm_movemask_pd(horizontal) & 1;
        const int isD = _mm_movemask_pd(diagonal) & 1;
        Step step;
        step.cost = _mm_cvtsd_f64(cost);
#else
        const bool isH = tiesToHorizontal ? (sH <= sV) : (sH < sV);
        const double straight = isH ? sH : sV;
        const bool isD = sD <= straight;
        Step step;
        step.cost = isD ? sD : straight;
#endif
        // AdvanceBoth (1) on the diagonal, else AdvanceOther (3) or AdvanceThis (2).
        step.dir = Advance(2 + int(isH) - int(isD) * (1 + int(isH)));
        return step;
    }

    /**
     * Bytes the first matcher of a pair built from parameters allocates at
     * its first frame for the B newest rows of the band at full width:
     * B x (maxRunCount + 1) x B cells. Lets a caller refuse settings whose
     * band could not be held.
     */
    static double newestRowsBytes(const Parameters &parameters);

    /** Whether cell (i, j) lies within row i's storage. */
    bool isInRange(int i, int j) {
        return m_firstPM ? holds(i, j) : m_otherMatcher->holds(j, i);
    }

    /** In range and holding a path cost of 0 or more. */
    bool isAvailable(int i, int j) {
        return m_firstPM ? holdsCost(i, j) : m_otherMatcher->holdsCost(j, i);
    }

    /** (first, last) of this matcher's range arrays for index i (half open). */
    std::pair<int, int> getColRange(int i) {
        if (size_t(i) >= m_first.size()) {
            failColRange(i);
        }
        return std::pair<int, int>(m_first[size_t(i)], m_last[size_t(i)]);
    }

    /** The partner's getColRange(i). */
    std::pair<int, int> getRowRange(int i) { return m_otherMatcher->getColRange(i); }

    float getDistance(int i, int j) {
        return m_firstPM ? distanceAt(i, j) : m_otherMatcher->distanceAt(j, i);
    }

    void setDistance(int i, int j, float distance) {
        if (m_firstPM) {
            storeDistance(i, j, distance);
        } else {
            m_otherMatcher->storeDistance(j, i, distance);
        }
    }

    double getPathCost(int i, int j) {
        return m_firstPM ? pathCostAt(i, j) : m_otherMatcher->pathCostAt(j, i);
    }

    void setPathCost(int i, int j, Advance dir, double pathCost) {
        if (m_firstPM) {
            storePathCost(i, j, dir, pathCost);
        } else {
            m_otherMatcher->storePathCost(j, i, exchanged(dir), pathCost);
        }
    }

    /**
     * The stored direction of cell (i, j); a held cell never written gives
     * AdvanceNone. On the second matcher the call is passed on with the
     * indices exchanged and the answer is returned as stored, that is in the
     * first matcher's terms (AdvanceThis: the first matcher's performance
     * advanced), so that every reader of the band sees one convention
     * whichever matcher it asks.
     */
    Advance getAdvance(int i, int j) {
        return m_firstPM ? advanceAt(i, j) : m_otherMatcher->advanceAt(j, i);
    }

    /**
     * Row i of the first matcher's band as stored, for readers that walk
     * many cells of a row: columns first ... first + length - 1 are held.
     * Reads nothing but the cells and checks nothing but holds(); a reader
     * that finds a cell not held, or a value it cannot use, asks the
     * checked accessors above, which report and throw. Valid until the
     * band's rows next change (a frame is consumed).
     */
    class BandRow
    {
    public:
        bool holds(int j) const {
            const long long p = (long long)j - m_first;
            return p >= 0 && p < m_length;
        }
        /** The stored values of held cell j. */
        double cost(int j) const { return costIn(at(j)); }
        float distance(int j) const { return distanceIn(at(j)); }
        Advance advance(int j) const { return advanceIn(at(j)); }

    private:
        friend class Matcher;
        const unsigned char *at(int j) const { return m_cells + size_t(j - m_first) * cellBytes; }
        const unsigned char *m_cells;
        int m_first;
        int m_length;
    };

    /**
     * Row i of the band, on the first matcher (getFrameCount() rows are
     * consumed; later ones read as unset cells). A row outside the rows
     * allocated holds nothing.
     */
    BandRow bandRow(int i) const {
        BandRow row;
        if (unsigned(i) >= unsigned(m_distXSize) || !m_firstPM) {
            row.m_cells = nullptr;
            row.m_first = 0;
            row.m_length = 0;
            return row;
        }
        row.m_cells = m_rows[size_t(i)].cells;
        row.m_first = m_first[size_t(i)];
        row.m_length = m_rows[size_t(i)].length;
        return row;
    }

    /** Stores the frame and computes its row (or column) of the band. */
    void consumeFeatureVector(std::vector<double> feature);

protected:
    void init();
    void size();
    void calcAdvance();
    void updateValue(int i, int j, Advance dir, double value, float distance);

    /**
     * The forward step's cells of row (or column) F, partner frames start
     * to N - 1, for the first matcher (first) or the second: calcAdvance's
     * loop, compiled once for each role.
     */
    template <bool first> void fillRow(int F, int start, int N);

    /** updateValue for the first matcher (first) or the second; returns the cost stored. */
    template <bool first> double update(int i, int j, Advance dir, double value, float distance);

    /** Writes a cell's distance, direction and path cost, as updateValue does. */
    template <bool first> void storeCell(int i, int j, Advance dir, double cost, float distance);

    /** getPathCost for the first matcher (first) or the second. */
    template <bool first> double costFor(int i, int j);

    /** The second matcher's view of a direction: "this" and "other" trade places. */
    static Advance exchanged(Advance dir) {
        return dir == AdvanceThis ? AdvanceOther : dir == AdvanceOther ? AdvanceThis : dir;
    }

    // Cell access on the first matcher, (row, column). A stored cell is
    // cellBytes packed bytes: the path cost (double), the distance (float)
    // and the direction, read and written with memcpy.

    static const size_t cellBytes = sizeof(double) + sizeof(float) + sizeof(Advance);

    bool holds(int i, int j) const {
        // The first matcher has m_distXSize rows.
        if (unsigned(i) >= unsigned(m_distXSize)) {
            return false;
        }
        const long long p = (long long)j - m_first[size_t(i)];
        return p >= 0 && p < m_rows[size_t(i)].length;
    }

    /** Position of a held cell in its row. */
    size_t positionOf(int i, int j) const { return size_t(j - m_first[size_t(i)]); }

    /** The bytes of held cell (i, j). */
    unsigned char *cellAt(int i, int j) const {
        return m_rows[size_t(i)].cells + positionOf(i, j) * cellBytes;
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

    bool holdsCost(int i, int j) const {
        return holds(i, j) && costIn(cellAt(i, j)) >= 0;
    }

    float distanceAt(int i, int j) const {
        if (holds(i, j)) {
            const float value = distanceIn(cellAt(i, j));
            if (value >= 0) {
                return value;
            }
        }
        failDistance(i, j);
    }

    double pathCostAt(int i, int j) const {
        if (holds(i, j)) {
            const double value = costIn(cellAt(i, j));
            if (value >= 0) {
                return value;
            }
        }
        failPathCost(i, j);
    }

    Advance advanceAt(int i, int j) const {
        if (!holds(i, j)) {
            failAdvance(i, j);
        }
        return advanceIn(cellAt(i, j));
    }

    void storeDistance(int i, int j, float distance) {
        if (!holds(i, j)) {
            failSetDistance(i, j, distance);
        }
        unsigned char *cell = writableCell(i, positionOf(i, j));
        std::memcpy(cell + sizeof(double), &distance, sizeof(distance));
    }

    /** A held cell's distance, direction and path cost in one write. */
    void writeCell(int i, int j, Advance dir, double pathCost, float distance) {
        unsigned char *cell = writableCell(i, positionOf(i, j));
        std::memcpy(cell, &pathCost, sizeof(pathCost));
        std::memcpy(cell + sizeof(double), &distance, sizeof(distance));
        cell[sizeof(double) + sizeof(float)] = dir;
    }

    void storePathCost(int i, int j, Advance dir, double pathCost) {
        if (!holds(i, j)) {
            failSetPathCost(i, j, dir, pathCost);
        }
        unsigned char *cell = writableCell(i, positionOf(i, j));
        std::memcpy(cell, &pathCost, sizeof(pathCost));
        cell[sizeof(double) + sizeof(float)] = dir;
    }

    /**
     * Cell p of row i, about to be written: a row without storage of its
     * own gets it, and the row's high-water mark (one past the last
     * position written) moves up, so that only that much is cleared when
     * the row's block passes on.
     */
    unsigned char *writableCell(int i, size_t p) {
        RowCells &row = m_rows[size_t(i)];
        if ((long long)p >= row.written) {
            if (row.written < 0) {
                allocateRow(i);
            }
            row.written = int(p) + 1;
        }
        return row.cells + p * cellBytes;
    }

    // Each writes its "ERROR: Matcher::..." line and throws.
    [[noreturn]] void failColRange(int i) const;
    [[noreturn]] void failDistance(int i, int j) const;
    [[noreturn]] void failPathCost(int i, int j) const;
    [[noreturn]] void failAdvance(int i, int j) const;
    [[noreturn]] void failSetDistance(int i, int j, float distance) const;
    [[noreturn]] void failSetPathCost(int i, int j, Advance dir, double pathCost) const;

    /** Cells a row is allocated with: (maxRunCount + 1) x B. */
    int rowWidth() const;

    /** Stored length of row i of the first matcher. */
    int storedLength(int i) const { return m_rows[size_t(i)].length; }

    /**
     * Gives row i a heap block of rowWidth() unset cells, if it has no
     * storage of its own: a row written before it is consumed.
     */
    void allocateRow(int i);

    /** Row f (< B), being consumed, takes its block in m_newestRows, if it has no storage. */
    void takeNewestRowBlock(int f);

    /**
     * Row i, full at length cells, is about to take one more: doubles it
     * and says so on the error stream ("Emergency resize: p -> 2p").
     */
    __attribute__((noinline)) void emergencyResize(int i, long long length);

    /** Grows row i to length cells in a heap block; the new cells are unset. */
    void growRow(int i, int length);

    /**
     * Row r has fallen B rows behind row f: r's held cells move, packed,
     * into the retired-row chunks, and r's block passes to f, cleared to
     * unset cells.
     */
    void retireRow(int r, int f);

    /** Space for cells packed cells in the retired-row chunks. */
    unsigned char *retiredStorage(int cells);

    /**
     * The new row's distances to the partner's frames start to end - 1
     * (end > start), into m_rowDistances[0 ... end - start - 1].
     */
    void calcRowDistances(const std::vector<double> &frame, int start, int end);

    /** Keeps the batch-layout copy of the ring up to date with slot s. */
    void storeLanes(const std::vector<double> &feature, int s);

    /**
     * Bytes of cell storage and per-row bookkeeping held by this matcher
     * (the first matcher holds the band).
     */
    size_t storageBytes() const;

    Matcher *m_otherMatcher;
    bool m_firstPM;
    Parameters m_params;
    int m_blockSize;
    int m_frameCount;
    int m_runCount;
    std::vector<std::vector<double>> m_frames;

    /** Where a row of the first matcher keeps its cells. */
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

    /** The first matcher's rows. */
    std::vector<RowCells> m_rows;

    /** Per row: the heap block the row owns, if it owns one. */
    std::vector<std::unique_ptr<unsigned char[]>> m_rowBlock;

    /** rowWidth() unset cells, read by every row that owns no storage. */
    std::unique_ptr<unsigned char[]> m_unsetCells;

    /**
     * The full-width blocks of the first B rows, side by side. Each passes
     * on from row to row at retirement, so the B newest rows use them;
     * untouched blocks cost no resident memory.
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

    std::vector<int> m_first;
    std::vector<int> m_last;
    int m_distXSize;
    bool m_initialised;
    DistanceMetric m_metric;

    /** How the rows' distances are computed. */
    DistanceMetric::Implementation m_implementation;

    /** Elements of the first frame consumed; -1 before it. */
    int m_featureSize;

    /** Whether every frame consumed so far had m_featureSize elements. */
    bool m_uniformFrames;

    /**
     * The ring in DistanceMetric's batch layout (tiles of frames, element by
     * element), and twice over: the frame in slot s is frame s and frame
     * s + B of the layout, so the B newest frames follow one another from
     * any starting slot. Kept while the frames are uniform and the
     * implementation is not the reference.
     */
    std::vector<double> m_lanes;

    /** Scratch: the distances of the row being computed (B of them). */
    std::vector<double> m_rowDistances;
};

#endif
