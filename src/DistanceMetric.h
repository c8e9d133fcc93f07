#ifndef DUETTO_DISTANCE_METRIC_H
#define DUETTO_DISTANCE_METRIC_H

#include <cstddef>
#include <vector>

/**
 * Local cost of pairing two frames: the sum of absolute differences,
 * optionally normalised by the frames' total magnitude and weighted down for
 * quiet pairs. Stateless apart from its mode; symmetric in its arguments.
 */
class DistanceMetric
{
public:
    enum DistanceNormalisation : int {
        NoDistanceNormalisation = 0,
        NormaliseDistanceToSum = 1,
        NormaliseDistanceToLogSum = 2
    };

    /**
     * The code that computes a batch of distances. All of them give exactly
     * the bits of calcDistance; they differ in speed only.
     */
    enum Implementation : int {
        /** calcDistance once for every pair of frames. */
        ReferenceImplementation = 0,
        /**
         * Several partner frames per pass, each in a lane of its own, with
         * the instructions every processor of the architecture has (SSE2 on
         * x86-64).
         */
        PortableImplementation = 1,
        /**
         * Sixteen partner frames per pass in AVX2 registers. Runs only where
         * the processor has AVX2; elsewhere it falls back to the portable
         * lanes.
         */
        Avx2Implementation = 2,
        /**
         * Sixteen partner frames per pass in AVX-512 registers. Runs only
         * where the processor has AVX-512 (F and DQ); elsewhere it falls
         * back to AVX2, else to the portable lanes.
         */
        Avx512Implementation = 3
    };

    explicit DistanceMetric(DistanceNormalisation norm);

    /**
     * Distance between two frames of equal length (asserted). Both sums run
     * in index order in double precision; the result is 0 when both frames
     * are all zeros or empty.
     */
    double calcDistance(const std::vector<double> &f1,
                        const std::vector<double> &f2) const;

    /** Partner frames in one tile of the batch layout. */
    static const int tileFrames = 16;

    /**
     * Where element k of partner frame n sits in the batch layout: the
     * frames are grouped in tiles of tileFrames, and a tile holds its
     * frames' elements side by side, element 0 of all of them first, so
     * that one pass reads a tile from start to end.
     */
    static size_t tileIndex(int n, int k, int featureSize) {
        return size_t(n / tileFrames) * size_t(tileFrames) * size_t(featureSize) +
            size_t(k) * size_t(tileFrames) + size_t(n % tileFrames);
    }

    /**
     * Distances of one frame to count partner frames at once. f1 holds
     * featureSize values; the partners are the frames first to
     * first + count - 1 of tiles, laid out as tileIndex says. out[n]
     * receives exactly the bits of calcDistance(f1, partner first + n):
     * each frame gets a lane of its own that sums in index order, and the
     * normalisation performs calcDistance's own operations in the same
     * order, several lanes at a time where the processor allows (IEEE
     * arithmetic rounds every lane as its scalar form would; std::log runs
     * once per lane). The whole tiles that hold those partners are read;
     * their other frames may hold any values and do not change the
     * results. Nothing is allocated. ReferenceImplementation runs the
     * portable lanes here.
     */
    void calcDistances(const double *f1, int featureSize, const double *tiles,
                       int first, int count, double *out,
                       Implementation implementation) const;

    /**
     * Avx512Implementation where the processor has AVX-512, else
     * Avx2Implementation where it has AVX2, else the portable lanes.
     */
    static Implementation fastestImplementation();

    /**
     * The implementation that matchers pick up when they are constructed:
     * fastestImplementation(), unless a test or benchmark has set another
     * with overrideDefaultImplementation. Safe to call from any thread.
     */
    static Implementation defaultImplementation();

    /**
     * For tests and benchmarks: matchers constructed from now on use
     * implementation (one the processor cannot run still falls back as
     * described above). Process-wide.
     */
    static void overrideDefaultImplementation(Implementation implementation);

    /** Undoes overrideDefaultImplementation. */
    static void clearDefaultImplementationOverride();

private:
    DistanceNormalisation m_norm;
};

#endif
