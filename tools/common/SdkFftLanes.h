#ifndef DUETTO_TOOLS_SDKFFTLANES_H
#define DUETTO_TOOLS_SDKFFTLANES_H

#include <cstddef>
#include <vector>

namespace duetto {

// The Vamp SDK's forward real transform (Vamp::FFTReal::forward) of several
// blocks at once: each block is a lane of the same vector operations, and
// every lane takes the very steps, in the same order and precision, that
// the SDK's transform takes on one block, so that each lane's output is the
// SDK's bit for bit; the lanes only let the processor do several at once.
// Only the sizes the SDK transforms with radix-2 and radix-4 passes alone
// are taken (powers of two from 4 on); handles() tells.
class SdkFftLanes {
public:
    static const size_t lanes = 4;

    static bool handles(size_t n);

    // n points a block, as handles() allows.
    explicit SdkFftLanes(size_t n);

    size_t size() const { return m_n; }

    // in: lanes blocks of n doubles, one after another; out: for each,
    // bins 0 to n/2 as interleaved (real, imaginary) doubles, n + 2 a block,
    // one after another: what FFTReal::forward gives for each block.
    void forward(const double *in, double *out);

private:
    struct Values;

    size_t m_n;
    size_t m_half;                      // the complex transform's points
    std::vector<int> m_factors;         // radix, then what is left, for each pass
    std::vector<double> m_twiddleR, m_twiddleI;
    std::vector<double> m_superR, m_superI;
    std::vector<double> m_work;         // two arrays of m_half complex lanes
};

}

#endif
