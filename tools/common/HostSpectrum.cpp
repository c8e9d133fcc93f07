/*
 * Turns blocks of float samples into float spectra: each block is multiplied by a raised-cosine
 * window, rotated by half its length, put through a real transform in double precision and
 * narrowed to float. HostSpectrum does this one block at a time through an Engine, backed by
 * either the Vamp SDK's FFT or FFTW, or several blocks per call through SdkFftLanes where that
 * handles the size. SpectrumStream sizes a sample buffer for a group of overlapping blocks and
 * slides it along between groups. Results live in buffers the HostSpectrum owns, so a later call
 * of the same kind overwrites them.
 */
#include "HostSpectrum.h"

#include "SdkFftLanes.h"

#include <fftw3.h>
#include <vamp-sdk/FFT.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

namespace duetto {

namespace {

// FFTW's planner keeps global state; only fftw_execute_* may run on
// several threads at once.
std::mutex &plannerMutex()
{
    static std::mutex mutex;
    return mutex;
}

}

// The transform behind HostSpectrum: the windowed, shifted block goes into
// in[0 .. n-1]; out[0 .. n+1] receives bins 0 to n/2, interleaved.
struct HostSpectrum::Engine {
    virtual ~Engine() = default;
    virtual double *input() = 0;
    virtual const double *transform() = 0;
};

namespace {

class SdkEngine : public HostSpectrum::Engine {
public:
    explicit SdkEngine(size_t n) : m_fft(unsigned(n)), m_in(n), m_out(n + 2) { }
    double *input() override { return m_in.data(); }
    const double *transform() override {
        m_fft.forward(m_in.data(), m_out.data());
        return m_out.data();
    }

private:
    Vamp::FFTReal m_fft;
    std::vector<double> m_in;
    std::vector<double> m_out;
};

class FftwEngine : public HostSpectrum::Engine {
public:
    explicit FftwEngine(size_t n) {
        std::lock_guard<std::mutex> guard(plannerMutex());
        m_in = static_cast<double *>(fftw_malloc(sizeof(double) * n));
        m_out = static_cast<fftw_complex *>(fftw_malloc(sizeof(fftw_complex) * (n / 2 + 1)));
        if (m_in && m_out) {
            // The plan is bound to these two arrays, which therefore have to outlive it.
            // FFTW_ESTIMATE chooses a plan without running trial transforms.
            m_plan = fftw_plan_dft_r2c_1d(int(n), m_in, m_out, FFTW_ESTIMATE);
        }
        if (!m_plan) {
            // The destructor does not run when a constructor throws, so whatever was allocated is
            // freed here.
            release();
            throw std::bad_alloc();
        }
    }
    ~FftwEngine() override {
        std::lock_guard<std::mutex> guard(plannerMutex());
        release();
    }
    double *input() override { return m_in; }
    const double *transform() override {
        fftw_execute(m_plan);
        // fftw_complex is two doubles, real then imaginary: the interleaved layout.
        return reinterpret_cast<const double *>(m_out);
    }

private:
    // Both callers already hold plannerMutex, as destroying a plan requires; locking it again here
    // would deadlock.
    void release() {
        if (m_plan) fftw_destroy_plan(m_plan);
        fftw_free(m_in);
        fftw_free(m_out);
        m_plan = nullptr;
        m_in = nullptr;
        m_out = nullptr;
    }

    double *m_in = nullptr;
    fftw_complex *m_out = nullptr;
    fftw_plan m_plan = nullptr;
};

}

HostSpectrum::HostSpectrum(size_t blockSize, Transform transform) :
    m_blockSize(blockSize),
    m_window(blockSize),
    m_spectrum(blockSize + 2)
{
    if (blockSize < 2 || blockSize % 2 != 0) {
        throw std::invalid_argument("HostSpectrum: the block size must be even and at least 2");
    }
    // The adapter's cosine window with coefficients 0.5, 0.5, 0 and 0: its
    // two zero terms add nothing, so this is the same double.
    const int n = int(blockSize);
    // Dividing by n rather than n - 1 makes the window periodic: for n = 4 it is 0, 0.5, 1, 0.5.
    for (int i = 0; i < n; ++i) {
        m_window[size_t(i)] = 0.5 - 0.5 * std::cos((2 * M_PI * i) / n);
    }
    if (transform == Transform::HostSdk) {
        m_engine.reset(new SdkEngine(blockSize));
        // For other sizes m_lanes stays null, and blocksTogether() then answers 1.
        if (SdkFftLanes::handles(blockSize)) {
            m_lanes.reset(new SdkFftLanes(blockSize));
            m_lanesIn.resize(blockSize * SdkFftLanes::lanes);
            m_lanesOut.resize((blockSize + 2) * SdkFftLanes::lanes);
            m_spectra.resize((blockSize + 2) * SdkFftLanes::lanes);
        }
    } else {
        m_engine.reset(new FftwEngine(blockSize));
    }
}

HostSpectrum::~HostSpectrum() = default;

namespace {

// Windowed and shifted in one pass: sample i lands at (i + n/2) mod n.
void windowShifted(const float *block, const std::vector<double> &window, double *in)
{
    // For n = 4, samples 0 and 1 land in slots 2 and 3, samples 2 and 3 in slots 0 and 1. An odd
    // size would leave one slot unwritten, hence the constructor's check.
    const size_t half = window.size() / 2;
    for (size_t i = 0; i < half; ++i) {
        in[i + half] = double(block[i]) * window[i];
        in[i] = double(block[i + half]) * window[i + half];
    }
}

}

const float *
HostSpectrum::of(const float *block)
{
    const size_t n = m_blockSize;
    windowShifted(block, m_window, m_engine->input());
    const double *out = m_engine->transform();
    for (size_t k = 0; k < n + 2; ++k) m_spectrum[k] = float(out[k]);
    return m_spectrum.data();
}

size_t
HostSpectrum::blocksTogether() const
{
    return m_lanes ? SdkFftLanes::lanes : 1;
}

// Block j starts at first + j * step, and its spectrum at j * (n + 2) in the result. Without lanes
// even a count of 1 throws, as that check comes first.
const float *
HostSpectrum::ofBlocks(const float *first, size_t step, size_t count)
{
    const size_t n = m_blockSize;
    if (!m_lanes || count > SdkFftLanes::lanes) {
        throw std::invalid_argument("HostSpectrum: more blocks at once than the transform takes");
    }
    if (count == 1) return of(first);
    for (size_t j = 0; j < SdkFftLanes::lanes; ++j) {
        if (j < count) {
            windowShifted(first + j * step, m_window, m_lanesIn.data() + j * n);
        } else {
            // Unfilled lanes would otherwise still hold an earlier call's samples; their output is
            // not copied.
            std::fill(m_lanesIn.begin() + long(j * n), m_lanesIn.begin() + long((j + 1) * n), 0.0);
        }
    }
    m_lanes->forward(m_lanesIn.data(), m_lanesOut.data());
    for (size_t k = 0; k < count * (n + 2); ++k) m_spectra[k] = float(m_lanesOut[k]);
    return m_spectra.data();
}

SpectrumStream::SpectrumStream(size_t blockSize, size_t stepSize, HostSpectrum::Transform transform,
                               bool together) :
    m_spectrum(blockSize, transform),
    m_step(stepSize),
    m_group(together ? m_spectrum.blocksTogether() : 1)
{
    if (stepSize < 1 || stepSize > blockSize) {
        throw std::invalid_argument("SpectrumStream: the step must be from 1 to the block size");
    }
    // The last block of a group starts (m_group - 1) steps in: blocks of 1024 at step 256 in
    // groups of 4 need 1024 + 768 = 1792 samples.
    m_buffer.assign(blockSize + (m_group - 1) * stepSize, 0.0f);
}

void
SpectrumStream::shift()
{
    // This equals the block size less one step, whatever the group: 1792 - 1024 = 768 above. The
    // two ranges can overlap, hence memmove.
    const size_t keep = m_buffer.size() - m_group * m_step;
    std::memmove(m_buffer.data(), m_buffer.data() + m_group * m_step, keep * sizeof(float));
    m_filled = keep;
}

}
