#ifndef DUETTO_FEATURE_EXTRACTOR_H
#define DUETTO_FEATURE_EXTRACTOR_H

#include <vector>

/**
 * Maps one frame of a spectrum (bins 0 ... fftSize/2) onto a feature vector
 * by summing the power of the bins that fall into each feature: either the
 * standard map (84 features: the 34 lowest bins one by one, then one per
 * semitone) or the chroma map (13 features: everything below the crossover,
 * then one per pitch class). The bin-to-feature table is built once at
 * construction; the extractor never changes afterwards.
 */
class FeatureExtractor
{
public:
    struct Parameters {
        Parameters(float rate, int fft) :
            sampleRate(rate), useChromaFrequencyMap(false), fftSize(fft) { }

        /** Sample rate of the audio, Hz. */
        float sampleRate;

        /** True for the 13-element chroma map, false for the 84-element standard map. */
        bool useChromaFrequencyMap;

        /** FFT length in samples; the spectrum has fftSize/2 + 1 bins. */
        int fftSize;
    };

    explicit FeatureExtractor(Parameters params);

    /**
     * Largest power one bin may add to a feature, 2^100. A bin whose power
     * is not a number adds nothing, and one whose power exceeds this (an
     * infinite component, or a finite one whose square overflows single
     * precision) adds exactly this much. With fewer than 2^20 bins every
     * feature, their total, a frame distance and a distance weighted by a
     * diagonal weight of at most 2 then stay below 2^123, finite in single
     * precision. Ordinary spectra (a 2048-point transform of samples in
     * +-1 has bin powers up to 2^22) never come near it and keep their
     * exact values.
     */
    static constexpr float maxBinPower = 0x1p100f;

    /** 13 with the chroma map, else 84; rate and FFT size play no part. */
    static int getFeatureSizeFor(Parameters params);

    int getFeatureSize() const { return m_featureSize; }

    /**
     * Features of one spectrum given as separate real and imaginary parts,
     * each at least fftSize/2 + 1 long. Bin power in double precision,
     * bounded as maxBinPower says.
     */
    std::vector<double> process(const std::vector<double> &real,
                                const std::vector<double> &imag) const;

    /**
     * Features of one spectrum in the host's frequency-domain layout:
     * fftSize/2 + 1 interleaved (real, imaginary) float pairs. Bin power in
     * single precision, bounded as maxBinPower says, summed into double
     * features.
     */
    std::vector<double> process(const float *cframe) const;

private:
    Parameters m_params;
    std::vector<int> m_freqMap;
    int m_featureSize;

    void makeFreqMap();
    void makeStandardFrequencyMap();
    void makeChromaFrequencyMap();
};

#endif
