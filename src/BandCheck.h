#ifndef DUETTO_BAND_CHECK_H
#define DUETTO_BAND_CHECK_H

#include "Matcher.h"
#include "RegionScan.h"

/**
 * The end-of-run check of the first matcher's band and its report: for
 * every held cell it derives, by the cell rule (RegionScan), the cost and
 * step the cell should hold from its stored distance and predecessors,
 * finds the first cell in row-major order that disagrees and describes it;
 * the report writes either "No errors found" or that cell with windows of
 * the distances and costs leading up to it to the error stream. The check
 * only reads. On a long band its first pass checks pieces of rows on a few
 * threads of its own, all ended before it returns; whatever it finds, it
 * finds as on one thread.
 *
 * When a band holds anything but what the cell rule derives. The forward
 * step and the cell rule make the same choice in every cell, ties included
 * (diagonal first, then A advancing, then B), and form the same sums, so a
 * band filled by the forward step alone holds exactly what the rule
 * derives, bit for bit. The check finds a mismatch only when cells or
 * ranges were changed by other hands: a caller's setPathCost or
 * setDistance, a recalculation of part of the band (which derives a region
 * from its first cell and so leaves cells after it differently derived),
 * or a range changed outside the forward step. The path finder therefore
 * skips the recalculation when the check found the band as derived.
 */
class BandCheck
{
public:
    /** The first faulty cell the check found, or NoError. */
    struct ErrorPosition {
        enum Type {
            NoError = 0,
            WrongCost = 1,
            WrongAdvance = 2,
            NoAdvance = 3
        };
        ErrorPosition() : type(NoError) { }
        Type type;
        int r;
        int c;
        double prevCost;
        float distance;
        double costWas;
        double costShouldBe;
        Matcher::Advance advanceWas;
        Matcher::Advance advanceShouldBe;
    };

    /** m is the first matcher; not owned. */
    explicit BandCheck(Matcher *m);

    /** The first cell, in row-major order, that disagrees with the cell rule. */
    ErrorPosition checkPathCostMatrix();

    /**
     * Runs the check and writes its outcome to the error stream; a
     * mismatch report leaves the stream's precision at 12 digits.
     */
    void checkAndReport();

    /**
     * Whether the last check found no mismatch and every cell with a
     * candidate holding bit for bit the cost the rule derives.
     */
    bool bandAsDerived() const { return m_bandAsDerived; }

    /**
     * How many pieces of consecutive rows the first pass checks side by
     * side, one thread each, the calling thread taking the first: 1 checks
     * on the calling thread alone; 0, the default, chooses by the band's
     * rows and the machine's cores, and checks a small band on the calling
     * thread alone. Every thread has ended when the check returns. The
     * outcome, the report and what is thrown do not depend on it.
     */
    void setChunks(int chunks) { m_chunks = chunks; }

private:
    friend struct BandCheckTestAccess;

    /**
     * Whether the first pass finds rows r1..r2 clean, checked in the given
     * number of pieces side by side; false also where a piece needed the
     * checked accessors. Reports and throws nothing.
     */
    bool cleanInChunks(int r1, int c1, int r2, int c2, int chunks) const;

    Matcher *m_m;
    RegionScan m_scan;
    bool m_bandAsDerived;
    int m_chunks;
};

#endif
