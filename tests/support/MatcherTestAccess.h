#ifndef DUETTO_MATCHER_TEST_ACCESS_H
#define DUETTO_MATCHER_TEST_ACCESS_H

#include "Matcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

// What the tests read and do beneath a matcher's public interface: its
// storage bookkeeping, a fault the forward step never makes, and the
// forward step written out plainly, cell by cell through updateValue.
struct MatcherTestAccess {
    static int rowsAllocated(const Matcher &m) { return m.m_distXSize; }
    static int rowLength(const Matcher &m, int i) { return m.band().storedLength(i); }
    static int runCount(const Matcher &m) { return m.m_runCount; }

    /** Rows of cell storage the matcher owns (none in the second). */
    static size_t cellRows(const Matcher &m) { return m.m_ownBand ? m.m_ownBand->m_rows.size() : 0; }

    static DistanceMetric::Implementation implementation(const Matcher &m) {
        return m.m_frames.implementation();
    }

    /**
     * Bytes the band of m (either matcher of the pair) has taken from the
     * heap for its bookkeeping and cells: its index vectors' capacities,
     * the row blocks it owns and every retired chunk whole. The figure
     * changes only when the band allocates.
     */
    static size_t bandReservedBytes(const Matcher &m) {
        const CostBand &band = m.band();
        size_t bytes = band.m_retiredBytes +
            band.m_rows.capacity() * sizeof(CostBand::RowCells) +
            band.m_rowBlock.capacity() * sizeof(band.m_rowBlock[0]) +
            band.m_retiredChunks.capacity() * sizeof(band.m_retiredChunks[0]);
        for (const CostBand::Ranges &r : band.m_ranges) {
            bytes += (r.first.capacity() + r.last.capacity()) * sizeof(int);
        }
        for (size_t s = 0; s < band.m_rowBlock.size(); ++s) {
            if (band.m_rowBlock[s]) {
                bytes += size_t(band.m_rows[s].length) * CostBand::cellBytes;
            }
        }
        return bytes;
    }

    /** Row r of the first matcher now ends at column last. */
    static void cutRow(Matcher &m, int r, int last) {
        CostBand &band = *m.m_ownBand;
        band.m_ranges[CostBand::Rows].last[band.slot(r)] = last;
    }

    /**
     * Rows kept, their ranges and every stored cell's bytes of two first
     * matchers; the first difference.
     */
    static ::testing::AssertionResult sameBand(const Matcher &x, const Matcher &y) {
        if (x.m_frameCount != y.m_frameCount || x.m_distXSize != y.m_distXSize) {
            return ::testing::AssertionFailure() << "frame or row counts differ";
        }
        const CostBand &bx = x.band();
        const CostBand &by = y.band();
        for (int i = 0; i < x.m_distXSize; ++i) {
            const bool kept = bx.hasIndex(CostBand::Rows, i);
            if (kept != by.hasIndex(CostBand::Rows, i)) {
                return ::testing::AssertionFailure() << "row " << i << " kept in one band only";
            }
            if (!kept) {
                continue;
            }
            const CostBand::RowCells &rx = bx.m_rows[bx.slot(i)];
            const CostBand::RowCells &ry = by.m_rows[by.slot(i)];
            if (bx.range(CostBand::Rows, i) != by.range(CostBand::Rows, i) ||
                rx.length != ry.length) {
                return ::testing::AssertionFailure() << "range or length of row " << i;
            }
            for (int p = 0; p < rx.length; ++p) {
                const unsigned char *a = rx.cells + size_t(p) * CostBand::cellBytes;
                const unsigned char *b = ry.cells + size_t(p) * CostBand::cellBytes;
                if (std::memcmp(a, b, CostBand::cellBytes) != 0) {
                    return ::testing::AssertionFailure()
                        << "cell (" << i << ", " << bx.first(CostBand::Rows, i) + p << "): cost "
                        << CostBand::costIn(a) << " / " << CostBand::costIn(b) << ", distance "
                        << CostBand::distanceIn(a) << " / " << CostBand::distanceIn(b)
                        << ", step " << int(CostBand::advanceIn(a)) << " / "
                        << int(CostBand::advanceIn(b));
                }
            }
        }
        return ::testing::AssertionSuccess();
    }

    /**
     * consumeFeatureVector as the cell rule states it: every distance from
     * calcDistance, every predecessor through getPathCost, every cell
     * through updateValue, the steps chosen by plain comparisons.
     */
    static void consumePlainly(Matcher &m, std::vector<double> frame) {
        if (!m.m_initialised) {
            m.init();
        }
        const int F = m.m_frameCount;
        const int B = m.m_blockSize;
        m.m_frames.store(F, std::move(frame));
        if (F >= m.m_distXSize) {
            m.m_distXSize *= 2;
            m.size();
        }
        CostBand &band = m.m_view.band();
        band.begin(m.m_view.side(), F);
        Matcher &other = *m.m_otherMatcher;
        const int N = other.m_frameCount;
        band.setRange(m.m_view.side(), F, std::max(0, N - B), N);

        for (int j = std::max(0, N - B); j < N; ++j) {
            const float d = float(m.m_metric.calcDistance(m.m_frames.frame(F),
                                                          other.m_frames.frame(j)));
            const float dd = m.m_params.diagonalWeight * d;
            if (F == 0 && j == 0) {
                m.updateValue(0, 0, Matcher::AdvanceNone, 0, d);
            } else if (F == 0) {
                m.updateValue(0, j, Matcher::AdvanceOther, m.getPathCost(0, j - 1), d);
            } else if (j == 0) {
                m.updateValue(F, 0, Matcher::AdvanceThis, m.getPathCost(F - 1, 0), d);
            } else if (j == N - B) {
                const double cV = m.getPathCost(F - 1, j);
                if (m.getColRange(F - 1).first == j) {
                    m.updateValue(F, j, Matcher::AdvanceThis, cV, d);
                } else {
                    const double cD = m.getPathCost(F - 1, j - 1);
                    if (cD + dd <= cV + d) {
                        m.updateValue(F, j, Matcher::AdvanceBoth, cD, d);
                    } else {
                        m.updateValue(F, j, Matcher::AdvanceThis, cV, d);
                    }
                }
            } else {
                const double cH = m.getPathCost(F, j - 1);
                const double cV = m.getPathCost(F - 1, j);
                const double cD = m.getPathCost(F - 1, j - 1);
                const bool horizontal = m.m_firstPM ? (cH + d < cV + d) : (cH + d <= cV + d);
                Matcher::Advance dir = horizontal ? Matcher::AdvanceOther : Matcher::AdvanceThis;
                double value = horizontal ? cH : cV;
                if (cD + dd <= value + d) {
                    dir = Matcher::AdvanceBoth;
                    value = cD;
                }
                m.updateValue(F, j, dir, value, d);
            }
            band.extend(m.m_view.otherSide(), j);
        }
        ++m.m_frameCount;
        ++m.m_runCount;
        other.m_runCount = 0;
    }
};

#endif
