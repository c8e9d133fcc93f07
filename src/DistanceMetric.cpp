// The length check below guards every caller against pairing frames of
// different feature sizes, so it stays active in release builds too.
#undef NDEBUG
#include <cassert>

#include "DistanceMetric.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#if defined(__x86_64__) || defined(_M_X64)
#define DUETTO_X86_64 1
#include <immintrin.h>
#endif

namespace {

const int tileFrames = DistanceMetric::tileFrames;

// -1: no override, the fastest implementation is the default.
std::atomic<int> implementationOverride(-1);

// Whether the result for the total sum needs its logarithm.
inline bool needsLog(DistanceMetric::DistanceNormalisation norm, double sum)
{
    return norm == DistanceMetric::NormaliseDistanceToLogSum && sum != 0.0;
}

// The result for the two sums d and sum of one pair of frames, given
// logSum = std::log(sum) where needsLog says so (anything otherwise): the
// last step of calcDistance, shared with every batch so that each lane ends
// exactly as calcDistance does.
inline double normalised(DistanceMetric::DistanceNormalisation norm, double d, double sum,
                         double logSum)
{
    if (sum == 0.0) {
        return 0.0;
    }
    if (norm == DistanceMetric::NormaliseDistanceToSum) {
        return d / sum;
    }
    if (norm != DistanceMetric::NormaliseDistanceToLogSum) {
        return d;
    }

    // Quiet pairs weigh less: 0 at a total of e^-8 or below, 1 at e^2 or
    // above, logarithmic in between.
    double weight = (8.0 + logSum) / 10.0;
    if (weight < 0.0) {
        weight = 0.0;
    } else if (weight > 1.0) {
        weight = 1.0;
    }
    return (d / sum) * weight;
}

// Every kernel below computes the two sums of one tile: each of its frames
// in a lane of its own, and in that lane exactly the reference sequence:
// for each element in index order d += |a - b|, then sum += (|a| + |b|), in
// double precision. Nothing is fused or reassociated (the absolute value
// clears the sign bit, as fabs does), so every lane ends with the reference
// loop's bits. Several registers of lanes are summed side by side to keep
// the adders busy while each addition waits for the one before it in its
// lane. Where an element of f1 is zero (of either sign), |a - b| and
// |a| + |b| are both exactly |b|, and the kernels that know it save the
// subtraction and one addition.

#if DUETTO_X86_64

// SSE2, which every x86-64 processor has: 2 lanes per register, the tile
// in two halves of 4 registers.
void tileSumsSse2(const double *f1, int featureSize, const double *tile, double *d, double *sum)
{
    const __m128d sign = _mm_set1_pd(-0.0);
    for (int half = 0; half < tileFrames; half += 8) {
        __m128d d0 = _mm_setzero_pd(), d1 = d0, d2 = d0, d3 = d0;
        __m128d s0 = d0, s1 = d0, s2 = d0, s3 = d0;
        const double *p = tile + half;
        for (int k = 0; k < featureSize; ++k, p += tileFrames) {
            const __m128d a = _mm_set1_pd(f1[k]);
            const __m128d absA = _mm_andnot_pd(sign, a);
            const __m128d b0 = _mm_loadu_pd(p);
            const __m128d b1 = _mm_loadu_pd(p + 2);
            const __m128d b2 = _mm_loadu_pd(p + 4);
            const __m128d b3 = _mm_loadu_pd(p + 6);
            d0 = _mm_add_pd(d0, _mm_andnot_pd(sign, _mm_sub_pd(a, b0)));
            d1 = _mm_add_pd(d1, _mm_andnot_pd(sign, _mm_sub_pd(a, b1)));
            d2 = _mm_add_pd(d2, _mm_andnot_pd(sign, _mm_sub_pd(a, b2)));
            d3 = _mm_add_pd(d3, _mm_andnot_pd(sign, _mm_sub_pd(a, b3)));
            s0 = _mm_add_pd(s0, _mm_add_pd(absA, _mm_andnot_pd(sign, b0)));
            s1 = _mm_add_pd(s1, _mm_add_pd(absA, _mm_andnot_pd(sign, b1)));
            s2 = _mm_add_pd(s2, _mm_add_pd(absA, _mm_andnot_pd(sign, b2)));
            s3 = _mm_add_pd(s3, _mm_add_pd(absA, _mm_andnot_pd(sign, b3)));
        }
        _mm_storeu_pd(d + half, d0);
        _mm_storeu_pd(d + half + 2, d1);
        _mm_storeu_pd(d + half + 4, d2);
        _mm_storeu_pd(d + half + 6, d3);
        _mm_storeu_pd(sum + half, s0);
        _mm_storeu_pd(sum + half + 2, s1);
        _mm_storeu_pd(sum + half + 4, s2);
        _mm_storeu_pd(sum + half + 6, s3);
    }
}

// AVX2: 4 lanes per register, the tile in 4 registers. Compiled for AVX2
// on its own and called only where the processor has it; FMA is not
// enabled, and the build forbids contraction anyway.
__attribute__((target("avx2")))
void tileSumsAvx2(const double *f1, int featureSize, const double *tile, double *d, double *sum)
{
    const __m256d sign = _mm256_set1_pd(-0.0);
    __m256d d0 = _mm256_setzero_pd(), d1 = d0, d2 = d0, d3 = d0;
    __m256d s0 = d0, s1 = d0, s2 = d0, s3 = d0;
    const double *p = tile;
    for (int k = 0; k < featureSize; ++k, p += tileFrames) {
        const __m256d b0 = _mm256_loadu_pd(p);
        const __m256d b1 = _mm256_loadu_pd(p + 4);
        const __m256d b2 = _mm256_loadu_pd(p + 8);
        const __m256d b3 = _mm256_loadu_pd(p + 12);
        if (f1[k] == 0.0) {
            const __m256d a0 = _mm256_andnot_pd(sign, b0);
            const __m256d a1 = _mm256_andnot_pd(sign, b1);
            const __m256d a2 = _mm256_andnot_pd(sign, b2);
            const __m256d a3 = _mm256_andnot_pd(sign, b3);
            d0 = _mm256_add_pd(d0, a0);
            d1 = _mm256_add_pd(d1, a1);
            d2 = _mm256_add_pd(d2, a2);
            d3 = _mm256_add_pd(d3, a3);
            s0 = _mm256_add_pd(s0, a0);
            s1 = _mm256_add_pd(s1, a1);
            s2 = _mm256_add_pd(s2, a2);
            s3 = _mm256_add_pd(s3, a3);
            continue;
        }
        const __m256d a = _mm256_broadcast_sd(f1 + k);
        const __m256d absA = _mm256_andnot_pd(sign, a);
        d0 = _mm256_add_pd(d0, _mm256_andnot_pd(sign, _mm256_sub_pd(a, b0)));
        d1 = _mm256_add_pd(d1, _mm256_andnot_pd(sign, _mm256_sub_pd(a, b1)));
        d2 = _mm256_add_pd(d2, _mm256_andnot_pd(sign, _mm256_sub_pd(a, b2)));
        d3 = _mm256_add_pd(d3, _mm256_andnot_pd(sign, _mm256_sub_pd(a, b3)));
        s0 = _mm256_add_pd(s0, _mm256_add_pd(absA, _mm256_andnot_pd(sign, b0)));
        s1 = _mm256_add_pd(s1, _mm256_add_pd(absA, _mm256_andnot_pd(sign, b1)));
        s2 = _mm256_add_pd(s2, _mm256_add_pd(absA, _mm256_andnot_pd(sign, b2)));
        s3 = _mm256_add_pd(s3, _mm256_add_pd(absA, _mm256_andnot_pd(sign, b3)));
    }
    _mm256_storeu_pd(d, d0);
    _mm256_storeu_pd(d + 4, d1);
    _mm256_storeu_pd(d + 8, d2);
    _mm256_storeu_pd(d + 12, d3);
    _mm256_storeu_pd(sum, s0);
    _mm256_storeu_pd(sum + 4, s1);
    _mm256_storeu_pd(sum + 8, s2);
    _mm256_storeu_pd(sum + 12, s3);
}

// AVX-512: 8 lanes per register, the tile in 2 registers; fewer
// instructions for the same lanes than AVX2. Compiled for AVX-512 on its
// own and called only where the processor has it.
__attribute__((target("avx512f,avx512dq")))
void tileSumsAvx512(const double *f1, int featureSize, const double *tile, double *d,
                    double *sum)
{
    const __m512d sign = _mm512_set1_pd(-0.0);
    __m512d d0 = _mm512_setzero_pd(), d1 = d0;
    __m512d s0 = d0, s1 = d0;
    const double *p = tile;
    for (int k = 0; k < featureSize; ++k, p += tileFrames) {
        const __m512d b0 = _mm512_loadu_pd(p);
        const __m512d b1 = _mm512_loadu_pd(p + 8);
        if (f1[k] == 0.0) {
            const __m512d a0 = _mm512_andnot_pd(sign, b0);
            const __m512d a1 = _mm512_andnot_pd(sign, b1);
            d0 = _mm512_add_pd(d0, a0);
            d1 = _mm512_add_pd(d1, a1);
            s0 = _mm512_add_pd(s0, a0);
            s1 = _mm512_add_pd(s1, a1);
            continue;
        }
        const __m512d a = _mm512_set1_pd(f1[k]);
        const __m512d absA = _mm512_andnot_pd(sign, a);
        d0 = _mm512_add_pd(d0, _mm512_andnot_pd(sign, _mm512_sub_pd(a, b0)));
        d1 = _mm512_add_pd(d1, _mm512_andnot_pd(sign, _mm512_sub_pd(a, b1)));
        s0 = _mm512_add_pd(s0, _mm512_add_pd(absA, _mm512_andnot_pd(sign, b0)));
        s1 = _mm512_add_pd(s1, _mm512_add_pd(absA, _mm512_andnot_pd(sign, b1)));
    }
    _mm512_storeu_pd(d, d0);
    _mm512_storeu_pd(d + 8, d1);
    _mm512_storeu_pd(sum, s0);
    _mm512_storeu_pd(sum + 8, s1);
}

// normalised for all the lanes of a tile in AVX2 registers, with the
// logarithms taken beforehand: the same operations (IEEE division, addition
// and multiplication round exactly as their scalar forms do) and the same
// choices, made by masking. A lane whose sum is 0 gives +0 whatever the
// mode; the weight's clamps give +0 and 1 and leave a NaN alone.
__attribute__((target("avx2")))
void tileNormalisedAvx2(DistanceMetric::DistanceNormalisation norm, const double *d,
                        const double *sum, const double *logSum, double *out)
{
    const __m256d zero = _mm256_setzero_pd();
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d eight = _mm256_set1_pd(8.0);
    const __m256d ten = _mm256_set1_pd(10.0);
    for (int n = 0; n < tileFrames; n += 4) {
        const __m256d dv = _mm256_loadu_pd(d + n);
        const __m256d sv = _mm256_loadu_pd(sum + n);
        __m256d r = dv;
        if (norm == DistanceMetric::NormaliseDistanceToSum) {
            r = _mm256_div_pd(dv, sv);
        } else if (norm == DistanceMetric::NormaliseDistanceToLogSum) {
            __m256d w = _mm256_div_pd(_mm256_add_pd(eight, _mm256_loadu_pd(logSum + n)), ten);
            w = _mm256_andnot_pd(_mm256_cmp_pd(w, zero, _CMP_LT_OQ), w);
            w = _mm256_blendv_pd(w, one, _mm256_cmp_pd(w, one, _CMP_GT_OQ));
            r = _mm256_mul_pd(_mm256_div_pd(dv, sv), w);
        }
        _mm256_storeu_pd(out + n, _mm256_andnot_pd(_mm256_cmp_pd(sv, zero, _CMP_EQ_OQ), r));
    }
}

bool cpuHasAvx2()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

bool cpuHasAvx512()
{
    static const bool has =
        __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
    return has;
}

#else

// Other architectures: the lanes in plain arrays, which the compiler may
// put in vector registers; each lane keeps its own order either way.
void tileSumsPortable(const double *f1, int featureSize, const double *tile, double *d,
                      double *sum)
{
    double dl[tileFrames] = {};
    double sl[tileFrames] = {};
    const double *p = tile;
    for (int k = 0; k < featureSize; ++k, p += tileFrames) {
        const double a = f1[k];
        for (int l = 0; l < tileFrames; ++l) {
            dl[l] += std::fabs(a - p[l]);
            sl[l] += (std::fabs(a) + std::fabs(p[l]));
        }
    }
    for (int l = 0; l < tileFrames; ++l) {
        d[l] = dl[l];
        sum[l] = sl[l];
    }
}

#endif

} // namespace

DistanceMetric::DistanceMetric(DistanceNormalisation norm) :
    m_norm(norm)
{
}

double
DistanceMetric::calcDistance(const std::vector<double> &f1,
                             const std::vector<double> &f2) const
{
    const int featureSize = int(f1.size());
    assert(int(f2.size()) == featureSize);

    // Both sums run in index order; each pair of magnitudes is added
    // together before it joins the total, so results are reproducible.
    double d = 0.0;
    double sum = 0.0;
    for (int i = 0; i < featureSize; ++i) {
        d += std::fabs(f1[i] - f2[i]);
        sum += (std::fabs(f1[i]) + std::fabs(f2[i]));
    }
    return normalised(m_norm, d, sum, needsLog(m_norm, sum) ? std::log(sum) : 0.0);
}

void
DistanceMetric::calcDistances(const double *f1, int featureSize, const double *tiles,
                              int first, int count, double *out,
                              Implementation implementation) const
{
#if DUETTO_X86_64
    // AVX-512 falls back to AVX2, which falls back to the portable lanes.
    const bool avx512 = implementation == Avx512Implementation && cpuHasAvx512();
    const bool avx2 = avx512 || ((implementation == Avx2Implementation ||
                                  implementation == Avx512Implementation) && cpuHasAvx2());
#else
    (void)implementation;
#endif
    const int end = first + count;
    const size_t tileSize = size_t(tileFrames) * size_t(featureSize);
    double d[tileFrames];
    double sum[tileFrames];
    for (int t = first / tileFrames; t * tileFrames < end; ++t) {
        const double *tile = tiles + size_t(t) * tileSize;
#if DUETTO_X86_64
        if (avx512) {
            tileSumsAvx512(f1, featureSize, tile, d, sum);
        } else if (avx2) {
            tileSumsAvx2(f1, featureSize, tile, d, sum);
        } else {
            tileSumsSse2(f1, featureSize, tile, d, sum);
        }
#else
        tileSumsPortable(f1, featureSize, tile, d, sum);
#endif
        // The lanes lo to hi - 1 of the tile were asked for: their
        // logarithms first, all together so that they overlap, then the
        // rest of the normalisation, for a whole tile in AVX2 registers with
        // the same operations, else lane by lane by the reference's code.
        const int lo = std::max(first, t * tileFrames) - t * tileFrames;
        const int hi = std::min(end, (t + 1) * tileFrames) - t * tileFrames;
        const int base = t * tileFrames - first;
        double logSum[tileFrames];
        for (int n = lo; n < hi; ++n) {
            logSum[n] = needsLog(m_norm, sum[n]) ? std::log(sum[n]) : 0.0;
        }
#if DUETTO_X86_64
        if (avx2 && lo == 0 && hi == tileFrames) {
            tileNormalisedAvx2(m_norm, d, sum, logSum, out + base);
            continue;
        }
#endif
        for (int n = lo; n < hi; ++n) {
            out[base + n] = normalised(m_norm, d[n], sum[n], logSum[n]);
        }
    }
}

DistanceMetric::Implementation
DistanceMetric::fastestImplementation()
{
#if DUETTO_X86_64
    return cpuHasAvx512() ? Avx512Implementation :
        cpuHasAvx2() ? Avx2Implementation : PortableImplementation;
#else
    return PortableImplementation;
#endif
}

DistanceMetric::Implementation
DistanceMetric::defaultImplementation()
{
    const int forced = implementationOverride.load(std::memory_order_relaxed);
    return forced < 0 ? fastestImplementation() : Implementation(forced);
}

void
DistanceMetric::overrideDefaultImplementation(Implementation implementation)
{
    implementationOverride.store(int(implementation), std::memory_order_relaxed);
}

void
DistanceMetric::clearDefaultImplementationOverride()
{
    implementationOverride.store(-1, std::memory_order_relaxed);
}
