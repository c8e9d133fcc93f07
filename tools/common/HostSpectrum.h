#ifndef DUETTO_TOOLS_HOSTSPECTRUM_H
#define DUETTO_TOOLS_HOSTSPECTRUM_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace duetto {

class SdkFftLanes;

// Short-time spectra of a mono stream, computed the way the Vamp host SDK's
// input-domain adapter computes them for a frequency-domain plug-in, so
// that a program can hand the plug-in (or its core) the very input a host
// would:
// - a periodic Hann window in double precision, w[i] = 0.5 - 0.5 cos(2 pi i / n),
//   applied to the float samples;
// - the two halves of the windowed block exchanged (an FFT shift), which
//   puts the block's centre at time 0 and multiplies bin k by (-1)^k;
// - a forward real transform, unscaled, in double precision;
// - bins 0 to n/2 as interleaved (real, imaginary) floats, n + 2 in all;
// - each block's time is its first sample's time plus half a block.
//
// Two transforms give these spectra. HostSdk is the SDK's own (the one its
// adapter uses), so its spectra are identical to the adapter's bit for bit.
// Fftw is FFTW3's, several times faster; it rounds differently, so its
// floats may differ from the adapter's in the last bits (the tests bound the
// difference). FFTW's plan is made with FFTW_ESTIMATE, which picks the same
// algorithm on every run, so a given machine always gives the same bits.
//
// One object per thread; objects may be created and used on several
// threads at once.
class HostSpectrum {
public:
    enum class Transform { HostSdk, Fftw };

    // blockSize is the window length in samples: even and at least 2.
    explicit HostSpectrum(size_t blockSize, Transform transform = Transform::Fftw);
    ~HostSpectrum();
    HostSpectrum(const HostSpectrum &) = delete;
    HostSpectrum &operator=(const HostSpectrum &) = delete;

    size_t blockSize() const { return m_blockSize; }

    // The spectrum of block[0 .. blockSize - 1]: blockSize + 2 floats, valid
    // until the next call.
    const float *of(const float *block);

    // How many blocks ofBlocks() transforms together: more than one where
    // the transform can take several at once (the host SDK's, at the sizes
    // SdkFftLanes takes), else 1.
    size_t blocksTogether() const;
    // The spectra of count blocks (at most blocksTogether()), block j
    // starting at first + j * step: blockSize + 2 floats each, one after
    // another, valid until the next call; each the very floats of() gives
    // for its block.
    const float *ofBlocks(const float *first, size_t step, size_t count);

    // Samples from a block's first sample to the time the adapter gives its
    // spectrum: half a block, the window's centre.
    static size_t timeShiftSamples(size_t blockSize) { return blockSize / 2; }
    static double timeShiftSec(size_t blockSize, double rateHz) {
        return double(timeShiftSamples(blockSize)) / rateHz;
    }

    // The time of analysis frame `frame` (the block starting at frame x
    // stepSize samples; a fraction lies between two frames), seconds from
    // the first sample: the centre of its block. Every program gives frame
    // times by this one rule.
    static double frameTimeSec(double frame, size_t stepSize, size_t blockSize, double rateHz) {
        return frame * double(stepSize) / rateHz + timeShiftSec(blockSize, rateHz);
    }

    // The transform behind the spectra (one per Transform).
    struct Engine;

private:
    size_t m_blockSize;
    std::vector<double> m_window;
    std::unique_ptr<Engine> m_engine;
    std::vector<float> m_spectrum;
    std::unique_ptr<SdkFftLanes> m_lanes;   // the host SDK's transform, blocks together
    std::vector<double> m_lanesIn, m_lanesOut;
    std::vector<float> m_spectra;
};

// A mono stream cut into blocks of blockSize samples, stepSize apart, each
// turned into its spectrum as it completes. Block k covers samples
// [k * stepSize, k * stepSize + blockSize); at the end of the input the
// blocks that start before its last sample are completed with silence, so
// that every sample is covered, as duetto-align feeds the plug-in.
//
// With together, blocks are transformed several at a time where the
// transform can (HostSpectrum::blocksTogether): the same spectra, faster,
// but each handed over only once the last block of its group completes (or
// the input ends), so not for a stream whose frames are wanted as soon as
// they complete.
class SpectrumStream {
public:
    // stepSize at least 1 and at most blockSize.
    SpectrumStream(size_t blockSize, size_t stepSize,
                   HostSpectrum::Transform transform = HostSpectrum::Transform::Fftw, bool together = false);

    size_t blockSize() const { return m_spectrum.blockSize(); }
    size_t stepSize() const { return m_step; }

    // Appends count samples and calls onFrame(spectrum, frameNo) for every
    // block they complete, in order; the spectrum is valid during the call.
    template <class OnFrame>
    void push(const float *samples, size_t count, OnFrame onFrame) {
        for (size_t i = 0; i < count; ++i) {
            m_buffer[m_filled++] = samples[i];
            ++m_samplesIn;
            if (m_filled == m_buffer.size()) emit(onFrame);
        }
    }

    // Ends the input: the blocks still open are completed with silence and
    // handed to onFrame. Nothing may be pushed afterwards.
    template <class OnFrame>
    void finish(OnFrame onFrame) {
        while (int64_t(m_framesOut) * int64_t(m_step) < m_samplesIn) {
            while (m_filled < m_buffer.size()) m_buffer[m_filled++] = 0.0f;
            emit(onFrame);
        }
    }

    int64_t framesOut() const { return m_framesOut; }
    int64_t samplesIn() const { return m_samplesIn; }

private:
    // The group of blocks in the buffer, each handed to onFrame while it
    // starts before the input's end (they all do, but at the end).
    template <class OnFrame>
    void emit(OnFrame &onFrame) {
        if (m_group == 1) {
            onFrame(m_spectrum.of(m_buffer.data()), m_framesOut);
            ++m_framesOut;
        } else {
            const float *spectra = m_spectrum.ofBlocks(m_buffer.data(), m_step, m_group);
            for (size_t j = 0; j < m_group && m_framesOut * int64_t(m_step) < m_samplesIn; ++j) {
                onFrame(spectra + j * (m_spectrum.blockSize() + 2), m_framesOut);
                ++m_framesOut;
            }
        }
        shift();
    }
    void shift();

    HostSpectrum m_spectrum;
    size_t m_step;
    size_t m_group;                // blocks transformed together
    std::vector<float> m_buffer;   // the blocks being filled: the first, and the others' later samples
    size_t m_filled = 0;
    int64_t m_samplesIn = 0;
    int64_t m_framesOut = 0;
};

}

#endif
