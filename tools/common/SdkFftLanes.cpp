// The transform's steps (its factoring, butterflies, twiddles and real
// post-processing) follow Kiss FFT as the Vamp SDK carries it, under this
// licence:
//
// Copyright (c) 2003-2010, Mark Borgerding. All rights reserved.
//
// Redistribution and use in source and binary forms, with or without
// modification, are permitted provided that the following conditions are met:
//
//   1. Redistributions of source code must retain the above copyright notice,
//      this list of conditions and the following disclaimer.
//   2. Redistributions in binary form must reproduce the above copyright
//      notice, this list of conditions and the following disclaimer in the
//      documentation and/or other materials provided with the distribution.
//   3. Neither the author nor the names of any contributors may be used to
//      endorse or promote products derived from this software without specific
//      prior written permission.
//
// THIS SOFTWARE IS PROVIDED BY THE COPYRIGHT HOLDERS AND CONTRIBUTORS "AS IS"
// AND ANY EXPRESS OR IMPLIED WARRANTIES, INCLUDING, BUT NOT LIMITED TO, THE
// IMPLIED WARRANTIES OF MERCHANTABILITY AND FITNESS FOR A PARTICULAR PURPOSE
// ARE DISCLAIMED. IN NO EVENT SHALL THE COPYRIGHT OWNER OR CONTRIBUTORS BE
// LIABLE FOR ANY DIRECT, INDIRECT, INCIDENTAL, SPECIAL, EXEMPLARY, OR
// CONSEQUENTIAL DAMAGES (INCLUDING, BUT NOT LIMITED TO, PROCUREMENT OF
// SUBSTITUTE GOODS OR SERVICES; LOSS OF USE, DATA, OR PROFITS; OR BUSINESS
// INTERRUPTION) HOWEVER CAUSED AND ON ANY THEORY OF LIABILITY, WHETHER IN
// CONTRACT, STRICT LIABILITY, OR TORT (INCLUDING NEGLIGENCE OR OTHERWISE)
// ARISING IN ANY WAY OUT OF THE USE OF THIS SOFTWARE, EVEN IF ADVISED OF THE
// POSSIBILITY OF SUCH DAMAGE.

#include "SdkFftLanes.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace duetto {

// The lanes are passed between this file's own functions only: which
// registers carry them across a call concerns no other code.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

// Four doubles, one per block, operated on together; each operation is the
// one IEEE operation in every lane (no contraction: -ffp-contract=off).
typedef double Lane __attribute__((vector_size(4 * sizeof(double))));
static_assert(SdkFftLanes::lanes == 4, "Lane holds four blocks");

struct Complex {
    Lane r, i;
};

Lane splat(double x)
{
    return Lane { x, x, x, x };
}

// a times the twiddle (wr, wi), as the SDK multiplies.
Complex times(const Complex &a, double wr, double wi)
{
    const Lane br = splat(wr), bi = splat(wi);
    return { a.r * br - a.i * bi, a.r * bi + a.i * br };
}

// The SDK's factors of n: radix 4 while it divides, then 2, then odd
// primes; pairs of (radix, what is left).
std::vector<int> factorsOf(int n)
{
    std::vector<int> factors;
    int p = 4;
    const double floorSqrt = std::floor(std::sqrt(double(n)));
    do {
        while (n % p) {
            switch (p) {
            case 4: p = 2; break;
            case 2: p = 3; break;
            default: p += 2; break;
            }
            if (p > floorSqrt) p = n;
        }
        n /= p;
        factors.push_back(p);
        factors.push_back(n);
    } while (n > 1);
    return factors;
}

void butterfly2(Complex *out, size_t stride, int m, const double *twr, const double *twi)
{
    Complex *out2 = out + m;
    size_t tw = 0;
    do {
        const Complex t = times(*out2, twr[tw], twi[tw]);
        tw += stride;
        out2->r = out->r - t.r;
        out2->i = out->i - t.i;
        out->r += t.r;
        out->i += t.i;
        ++out2;
        ++out;
    } while (--m);
}

void butterfly4(Complex *out, size_t stride, size_t m, const double *twr, const double *twi)
{
    size_t tw1 = 0, tw2 = 0, tw3 = 0;
    const size_t m2 = 2 * m, m3 = 3 * m;
    size_t k = m;
    do {
        const Complex s0 = times(out[m], twr[tw1], twi[tw1]);
        const Complex s1 = times(out[m2], twr[tw2], twi[tw2]);
        const Complex s2 = times(out[m3], twr[tw3], twi[tw3]);
        const Complex s5 { out->r - s1.r, out->i - s1.i };
        out->r += s1.r;
        out->i += s1.i;
        const Complex s3 { s0.r + s2.r, s0.i + s2.i };
        const Complex s4 { s0.r - s2.r, s0.i - s2.i };
        out[m2].r = out->r - s3.r;
        out[m2].i = out->i - s3.i;
        tw1 += stride;
        tw2 += stride * 2;
        tw3 += stride * 3;
        out->r += s3.r;
        out->i += s3.i;
        out[m].r = s5.r + s4.i;
        out[m].i = s5.i - s4.r;
        out[m3].r = s5.r - s4.i;
        out[m3].i = s5.i + s4.r;
        ++out;
    } while (--k);
}

// One pass of the SDK's recursive decimation in time, in its order.
void work(Complex *out, const Complex *in, size_t stride, const int *factors, const double *twr,
          const double *twi)
{
    Complex *const begin = out;
    const int p = *factors++;
    const int m = *factors++;
    const Complex *const end = out + p * m;
    if (m == 1) {
        do {
            *out = *in;
            in += stride;
        } while (++out != end);
    } else {
        do {
            work(out, in, stride * size_t(p), factors, twr, twi);
            in += stride;
        } while ((out += m) != end);
    }
    out = begin;
    if (p == 2) {
        butterfly2(out, stride, m, twr, twi);
    } else {
        butterfly4(out, stride, size_t(m), twr, twi);
    }
}

}

bool
SdkFftLanes::handles(size_t n)
{
    if (n < 4 || n > (size_t(1) << 30) || (n & (n - 1)) != 0) return false;
    const std::vector<int> factors = factorsOf(int(n / 2));
    for (size_t k = 0; k < factors.size(); k += 2) {
        if (factors[k] != 2 && factors[k] != 4) return false;
    }
    return true;
}

SdkFftLanes::SdkFftLanes(size_t n) : m_n(n), m_half(n / 2)
{
    if (!handles(n)) throw std::invalid_argument("SdkFftLanes: the size must be a power of two, at least 4");
    const int nfft = int(m_half);
    m_factors = factorsOf(nfft);
    m_twiddleR.resize(m_half);
    m_twiddleI.resize(m_half);
    for (int i = 0; i < nfft; ++i) {
        const double pi = 3.14159265358979323846264338327;
        const double phase = -2 * pi * i / nfft;
        m_twiddleR[size_t(i)] = std::cos(phase);
        m_twiddleI[size_t(i)] = std::sin(phase);
    }
    m_superR.resize(m_half / 2);
    m_superI.resize(m_half / 2);
    for (int i = 0; i < nfft / 2; ++i) {
        const double phase = -3.14159265358979323846264338327 * (double(i + 1) / nfft + .5);
        m_superR[size_t(i)] = std::cos(phase);
        m_superI[size_t(i)] = std::sin(phase);
    }
    m_work.resize(2 * m_half * sizeof(Complex) / sizeof(double) + sizeof(Complex) / sizeof(double));
}

void
SdkFftLanes::forward(const double *in, double *out)
{
    // Aligned for the lanes within the work buffer.
    char *raw = reinterpret_cast<char *>(m_work.data());
    const size_t misalign = reinterpret_cast<uintptr_t>(raw) % alignof(Complex);
    Complex *packed = reinterpret_cast<Complex *>(raw + (misalign ? alignof(Complex) - misalign : 0));
    Complex *spectrum = packed + m_half;
    const size_t n = m_n, half = m_half;
    // The real block read as half as many complex points, even samples
    // real, odd ones imaginary, as the SDK reads it.
    for (size_t k = 0; k < half; ++k) {
        for (size_t b = 0; b < lanes; ++b) {
            packed[k].r[b] = in[b * n + 2 * k];
            packed[k].i[b] = in[b * n + 2 * k + 1];
        }
    }
    work(spectrum, packed, 1, m_factors.data(), m_twiddleR.data(), m_twiddleI.data());

    // The two interleaved halves' spectra separated into the real
    // transform's bins.
    auto put = [&](size_t bin, const Lane &re, const Lane &im) {
        for (size_t b = 0; b < lanes; ++b) {
            out[b * (n + 2) + 2 * bin] = re[b];
            out[b * (n + 2) + 2 * bin + 1] = im[b];
        }
    };
    const Complex dc = spectrum[0];
    const Lane zero = splat(0.0);
    put(0, dc.r + dc.i, zero);
    put(half, dc.r - dc.i, zero);
    for (size_t k = 1; k <= half / 2; ++k) {
        const Complex fpk = spectrum[k];
        const Complex fpnk { spectrum[half - k].r, -spectrum[half - k].i };
        const Complex f1k { fpk.r + fpnk.r, fpk.i + fpnk.i };
        const Complex f2k { fpk.r - fpnk.r, fpk.i - fpnk.i };
        const Complex tw = times(f2k, m_superR[k - 1], m_superI[k - 1]);
        put(k, (f1k.r + tw.r) * splat(.5), (f1k.i + tw.i) * splat(.5));
        put(half - k, (f1k.r - tw.r) * splat(.5), (tw.i - f1k.i) * splat(.5));
    }
}

}
