#ifndef DUETTO_MATCHER_H
#define DUETTO_MATCHER_H

#include "CostBand.h"
#include "DistanceMetric.h"
#include "FrameRing.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include <memory>
#include <utility>
#include <vector>

// The core's words (A and B, frame, hop, band, block size B): docs/architecture.md.

/**
 * One side of the online time-warping engine. Two matchers are built from
 * one Parameters record and coupled: the first (constructed without a
 * partner) owns the cost band, one row per frame it consumes; the second
 * (constructed with the first as partner) keeps its own frame ring and
 * counters and reaches the band as its transposed view. Each matcher's
 * forward step adds its frame's row (or, for the second, column) to the
 * band.
 *
 * Cell accessors take (own frame, partner frame). A request for a cell the
 * band does not hold writes one "ERROR: Matcher::..." line to the error
 * stream and throws a const char * ("Index out of range", "Distance not
 * available", ...); see CostBand.
 *
 * Speed. The distances of a new row are computed many partner frames at a
 * time from the partner's frame ring into a reused scratch row before the
 * recurrence runs over them. The recurrence carries two predecessor costs
 * from cell to cell and writes each cell straight into its band row where
 * all it reads is held (rowRun, columnRun), leaving any other cell to the
 * checked accessors (plainCell), which store the same bits. The per-frame
 * path allocates nothing but a new chunk for retired rows now and then and
 * the doubling of the row count.
 */
class Matcher
{
public:
    /**
     * The step by which the best path enters a cell, stored with every cell
     * in the first matcher's terms: AdvanceThis means its performance (A,
     * the rows) advanced, AdvanceOther that the partner's (B, the columns)
     * did. The band's own enumeration, one byte per cell.
     */
    typedef CostBand::Advance Advance;
    static constexpr Advance AdvanceNone = CostBand::AdvanceNone;
    static constexpr Advance AdvanceBoth = CostBand::AdvanceBoth;
    static constexpr Advance AdvanceThis = CostBand::AdvanceThis;
    static constexpr Advance AdvanceOther = CostBand::AdvanceOther;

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

    /**
     * On the first matcher, before either matcher's first frame: the band
     * keeps only the rows that hold cells of its given number of newest
     * columns (frames of B), and its newest row, for a caller that never traces a
     * path and reads nothing else (see CostBand); the feeder and the finder
     * need 1. Returns whether the band took the setting.
     */
    bool keepNewestRowsOnly(int columns);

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
     *
     * In the forward step only sH depends on the cell before (through its
     * cost), so the masked version weighs the diagonal against both
     * straight candidates at once, beside the straight choice, and then
     * keeps the outcome for the candidate that choice made: the same
     * result, with fewer steps waiting on sH.
     */
    template <bool tiesToHorizontal>
    static Step cheapestStep(double sH, double sV, double sD) {
#if defined(__x86_64__) || defined(_M_X64)
        const __m128d h = _mm_set_sd(sH);
        const __m128d v = _mm_set_sd(sV);
        const __m128d g = _mm_set_sd(sD);
        const auto select = [](__m128d mask, __m128d yes, __m128d no) {
            return _mm_or_pd(_mm_and_pd(mask, yes), _mm_andnot_pd(mask, no));
        };
        const __m128d overV = _mm_cmple_sd(g, v);
        const __m128d overH = _mm_cmple_sd(g, h);
        const __m128d horizontal = tiesToHorizontal ? _mm_cmple_sd(h, v) : _mm_cmplt_sd(h, v);
        const __m128d cost = select(horizontal, select(overH, g, h), select(overV, g, v));
        const __m128d diagonal = select(horizontal, overH, overV);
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

    /** Whether cell (i, j) lies within the storage of its band row. */
    bool isInRange(int i, int j) const { return m_view.isInRange(i, j); }

    /** In range and holding a path cost of 0 or more. */
    bool isAvailable(int i, int j) const { return m_view.isAvailable(i, j); }

    /**
     * (first, last) of this matcher's own range arrays for its frame i
     * (half open): on the first matcher the columns row i holds, on the
     * second the rows that hold column i.
     */
    std::pair<int, int> getColRange(int i) const { return m_view.ownRange(i); }

    /** Whether frame i has begun and is still kept: getColRange(i) would not fail. */
    bool keepsFrame(int i) const { return m_view.band().hasIndex(m_view.side(), i); }

    /** The partner's getColRange(i). */
    std::pair<int, int> getRowRange(int i) const { return m_otherMatcher->getColRange(i); }

    float getDistance(int i, int j) const { return m_view.getDistance(i, j); }
    void setDistance(int i, int j, float distance) { m_view.setDistance(i, j, distance); }
    double getPathCost(int i, int j) const { return m_view.getPathCost(i, j); }

    /** On the second matcher AdvanceThis and AdvanceOther trade places on the way in. */
    void setPathCost(int i, int j, Advance dir, double pathCost) {
        m_view.setPathCost(i, j, dir, pathCost);
    }

    /**
     * The stored direction of cell (i, j); a held cell never written gives
     * AdvanceNone. On the second matcher the answer is returned as stored,
     * that is in the first matcher's terms (AdvanceThis: A advanced), so
     * that every reader of the band sees one convention whichever matcher
     * it asks.
     */
    Advance getAdvance(int i, int j) const { return m_view.getAdvance(i, j); }

    /** Row i of the band as stored, for readers that walk many cells of a row. */
    typedef CostBand::Row BandRow;

    /**
     * Row i of the band, on the first matcher (getFrameCount() rows are
     * consumed; later ones read as unset cells). A row outside the rows
     * allocated holds nothing, and so does every row on the second matcher.
     */
    BandRow bandRow(int i) const { return m_firstPM ? m_ownBand->row(i) : BandRow(); }

    /** The band's memory figures; the band is the first matcher's. */
    const CostBand &band() const { return m_view.band(); }

    /** Stores the frame and computes its row (or column) of the band. */
    void consumeFeatureVector(std::vector<double> feature);

private:
    friend struct MatcherTestAccess;

    /** Allocates the frame ring and the first 2B rows: at the first frame. */
    void init();

    /**
     * Brings this matcher's side of the band to m_distXSize indices; the
     * added rows read as unset cells.
     */
    void size();

    /** The forward step for the frame just stored. */
    void calcAdvance();

    /**
     * The cell rule, plainly: cell (i, j) in this matcher's terms takes the
     * step dir from a predecessor of path cost value; its path cost is value
     * plus distance, weighted by diagonalWeight in single precision on a
     * diagonal step. Stores the distance, the direction (in the first
     * matcher's terms) and the cost. The forward step forms the same values
     * in registers and is tested to store the same bits.
     */
    void updateValue(int i, int j, Advance dir, double value, float distance);

    /**
     * The forward step's cells of row (or column) F, partner frames start
     * to N - 1, with their distances in distances[0 ... N - start - 1]:
     * calcAdvance's loop, compiled once for each side of the band.
     */
    template <bool first> void fillRow(int F, int start, int N, const double *distances);

    /**
     * Two predecessor costs the forward step carries from cell to cell
     * rather than reading them back from the band: the cost just stored,
     * the next cell's horizontal predecessor, and the vertical predecessor
     * read for a cell, the next cell's diagonal one. They are the very
     * values the band holds for those cells. A value the band would refuse
     * to hand out as a cost (below 0 or not a number), or one not carried
     * (notCarried), is read again through the checked accessor, which
     * reports and throws where the band holds no usable cost.
     */
    struct Carried {
        double stored;
        double vertical;
    };
    static constexpr double notCarried = -1.0;

    /**
     * The first cell of row (or column) F > 0, at partner frame j = start:
     * partner frame 0, or where the band starts, with no cell held to its
     * left. Through updateValue; returns the costs it leaves carried.
     */
    template <bool first> Carried firstCell(int F, int j, float d);

    /** A cell after the first through the checked accessors: the plain recurrence. */
    template <bool first> void plainCell(int F, int j, float d, Carried &carried);

    /**
     * Cells (F, j), (F, j + 1), ... of the first matcher written straight
     * into row F while the cell lies in the row's own storage, its vertical
     * predecessor in row F - 1's storage holding a cost, and both carried
     * costs can be used: the bits plainCell stores, with none of its
     * lookups. distances[k - j] is partner frame k's distance. Returns the
     * first partner frame not done (N when all are).
     */
    int rowRun(int F, int j, int N, const double *distances, Carried &carried);

    /**
     * The same for the second matcher's cells (F, j), (F, j + 1), ...: band
     * cell (j, F) is appended to row j, its vertical predecessor (j, F - 1)
     * the cell just before it. Stops, besides, at a row whose storage is
     * full, which plainCell makes room in.
     */
    int columnRun(int F, int j, int N, const double *distances, Carried &carried);

    /**
     * Cell (i, j) in this matcher's terms takes dir and cost: written to
     * the band (an appended cell of the second matcher makes room first).
     */
    template <bool first> void storeCell(int i, int j, Advance dir, double cost, float distance);

    /** getPathCost, for the first matcher (first) or the second. */
    template <bool first> double costFor(int i, int j) const {
        return first ? m_view.band().pathCostAt(i, j) : m_view.band().pathCostAt(j, i);
    }

    Matcher *m_otherMatcher;
    bool m_firstPM;
    Parameters m_params;
    int m_blockSize;
    int m_frameCount;
    int m_runCount;
    FrameRing m_frames;

    /** The band, owned by the first matcher; null in the second. */
    std::unique_ptr<CostBand> m_ownBand;

    /** The band as this matcher sees it. */
    BandView m_view;

    int m_distXSize;
    bool m_initialised;
    DistanceMetric m_metric;
};

#endif
