#ifndef DUETTO_TEST_SPECTRUM_H
#define DUETTO_TEST_SPECTRUM_H

#include <cstddef>
#include <vector>

namespace testaudio {

// A Hann window and an FFT, as a host's input-domain adapter applies them,
// in the plug-in's layout: bins 0 to n/2 as interleaved (real, imaginary)
// floats. A plain radix-2 transform with its tables made once; n must be a
// power of two.
class HannSpectrum
{
public:
    explicit HannSpectrum(size_t n);

    // The spectrum of block[0 .. n-1]; valid until the next call.
    const float *of(const float *block);

    // Spectra of every full block of signal, hop samples apart.
    std::vector<std::vector<float>> ofEveryBlock(const std::vector<float> &signal, size_t hop);

private:
    size_t m_n;
    std::vector<double> m_window;
    std::vector<double> m_cos;
    std::vector<double> m_sin;
    std::vector<double> m_re;
    std::vector<double> m_im;
    std::vector<float> m_spectrum;
};

}

#endif
