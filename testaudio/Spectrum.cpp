/*
 * Turns windowed blocks of samples into unscaled spectra. The constructor fills the window and
 * twiddle tables for one size, of transforms a block in place in work arrays, and ofEveryBlock
 * slides that over a signal. The work arrays and the result are members that each call overwrites,
 * so threads cannot share an object.
 */
#include "Spectrum.h"

#include <cmath>

namespace testaudio {

HannSpectrum::HannSpectrum(size_t n) :
    m_n(n), m_window(n), m_cos(n / 2), m_sin(n / 2), m_re(n), m_im(n), m_spectrum(n + 2)
{
    for (size_t k = 0; k < n; ++k) {
        m_window[k] = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(k) / double(n));
    }
    for (size_t k = 0; k < n / 2; ++k) {
        m_cos[k] = std::cos(-2.0 * M_PI * double(k) / double(n));
        m_sin[k] = std::sin(-2.0 * M_PI * double(k) / double(n));
    }
}

const float *
HannSpectrum::of(const float *block)
{
    const size_t n = m_n;
    for (size_t k = 0, r = 0; k < n; ++k) {
        // Bit-reversed order in, natural order out.
        m_re[r] = m_window[k] * block[k];
        m_im[r] = 0.0;
        // Adds 1 to r from the top bit down, which keeps it the bit reversal of k: for n = 8 it
        // runs 0, 4, 2, 6, 1, 5, 3, 7.
        size_t bit = n >> 1;
        for (; r & bit; bit >>= 1) r ^= bit;
        r |= bit;
    }
    for (size_t half = 1; half < n; half <<= 1) {
        const size_t twiddleStep = n / (2 * half);
        for (size_t k = 0; k < half; ++k) {
            const double wr = m_cos[k * twiddleStep], wi = m_sin[k * twiddleStep];
            for (size_t s = k; s < n; s += 2 * half) {
                const size_t t = s + half;
                const double xr = wr * m_re[t] - wi * m_im[t];
                const double xi = wr * m_im[t] + wi * m_re[t];
                // The t entries are written first because they need the old s values.
                m_re[t] = m_re[s] - xr;
                m_im[t] = m_im[s] - xi;
                m_re[s] += xr;
                m_im[s] += xi;
            }
        }
    }
    for (size_t k = 0; k <= n / 2; ++k) {
        m_spectrum[2 * k] = float(m_re[k]);
        m_spectrum[2 * k + 1] = float(m_im[k]);
    }
    return m_spectrum.data();
}

std::vector<std::vector<float>>
HannSpectrum::ofEveryBlock(const std::vector<float> &signal, size_t hop)
{
    std::vector<std::vector<float>> spectra;
    // hop must be above 0 or the loop never advances; a tail shorter than a block is dropped.
    for (size_t start = 0; start + m_n <= signal.size(); start += hop) {
        const float *s = of(signal.data() + start);
        spectra.emplace_back(s, s + m_n + 2);
    }
    return spectra;
}

}
