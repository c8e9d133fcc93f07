#ifndef DUETTO_MATCHER_H
#define DUETTO_MATCHER_H

#include "DistanceMetric.h"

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
 * available", ...).
 *
 * A held cell costs 13 bytes: a double path cost, a float distance and a
 * one-byte direction. Rows are allocated (maxRunCount + 1) x B cells wide;
 * a row B rows behind the newest hands its storage to the new row and keeps
 * only its held cells, so a long run costs about two block widths per row.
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
     * line is written to the error stream.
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

    bool isInRange(int i, int j);
    bool isAvailable(int i, int j);

    /** (first, last) of this matcher's range arrays for index i (half open). */
    std::pair<int, int> getColRange(int i);

    /** The partner's getColRange(i). */
    std::pair<int, int> getRowRange(int i);

    float getDistance(int i, int j);
    void setDistance(int i, int j, float distance);
    double getPathCost(int i, int j);
    void setPathCost(int i, int j, Advance dir, double pathCost);

    /**
     * The stored direction of cell (i, j); a held cell never written gives
     * AdvanceNone. On the second matcher the call is passed on with the
     * indices exchanged and the answer is returned as stored, that is in the
     * first matcher's terms (AdvanceThis: the first matcher's performance
     * advanced), so that every reader of the band sees one convention
     * whichever matcher it asks.
     */
    Advance getAdvance(int i, int j);

    /** Stores the frame and computes its row (or column) of the band. */
    void consumeFeatureVector(std::vector<double> feature);

protected:
    void init();
    void size();
    void calcAdvance();
    void updateValue(int i, int j, Advance dir, double value, float distance);

    /** Cells a row is allocated with: (maxRunCount + 1) x B. */
    int rowWidth() const;

    /**
     * Stored length of row i of the first matcher. A row that has no storage
     * of its own yet reads as rowWidth() unset cells.
     */
    int storedLength(int i) const;

    /** Gives row i its own storage of rowWidth() unset cells, if it has none. */
    void allocateRow(int i);

    /** Grows row i to length cells; the new cells are unset. */
    void growRow(int i, int length);

    /**
     * Row r has fallen B rows behind row f: row f takes over r's storage,
     * cleared to unset cells, and r keeps exactly its held cells.
     */
    void retireRow(int r, int f);

    Matcher *m_otherMatcher;
    bool m_firstPM;
    Parameters m_params;
    int m_blockSize;
    int m_frameCount;
    int m_runCount;
    std::vector<std::vector<double>> m_frames;
    std::vector<std::vector<double>> m_bestPathCost;
    std::vector<std::vector<float>> m_distance;
    std::vector<std::vector<Advance>> m_advance;
    /** Per row: whether the row has storage of its own (first matcher). */
    std::vector<unsigned char> m_rowAllocated;
    std::vector<int> m_first;
    std::vector<int> m_last;
    int m_distXSize;
    bool m_initialised;
    DistanceMetric m_metric;
};

#endif
