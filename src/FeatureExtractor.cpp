#include "FeatureExtractor.h"

#include <algorithm>
#include <cmath>

namespace {

// ln 2: a natural logarithm divided by it becomes a base-2 logarithm. Kept as
// this literal, rather than calling log2, so that every platform rounds the
// pitch of a bin identically.
const double ln2 = 0.6931471805599453;

// Highest MIDI note number that the standard map distinguishes; anything
// above counts as this pitch.
const double highestMidi = 127.0;

// MIDI note number of a frequency in Hz: 69 at A 440 Hz, one per semitone.
double
pitchOf(double freqHz)
{
    return 69.0 + 12.0 * (std::log(freqHz / 440.0) / ln2);
}

// Spacing of the bins in Hz: divided in single precision, as the rate is
// given, and only then widened, so that every map sees the same width.
double
binWidthOf(const FeatureExtractor::Parameters &params)
{
    return double(params.sampleRate / float(params.fftSize));
}

// A bin's power as it joins a feature: unchanged up to maxBinPower, which
// every finite power of ordinary input is; larger (infinite included)
// becomes maxBinPower, not-a-number becomes 0. So a bad value in one bin
// cannot make features, distances or path costs infinite or undefined.
template <typename Power>
Power
boundedPower(Power power)
{
    const Power maxPower = Power(FeatureExtractor::maxBinPower);
    if (power <= maxPower) {
        return power;
    }
    return std::isnan(power) ? Power(0) : maxPower;
}

// Sums the power of every bin into the feature that the map gives it, in
// ascending bin order. Neighbouring bins mostly share a feature, so the
// feature being added to is kept in a register while they do: the same
// additions in the same order as adding each bin to the vector.
template <typename BinPower>
std::vector<double>
sumBinPowers(const std::vector<int> &freqMap, int featureSize, BinPower power)
{
    std::vector<double> features(featureSize, 0.0);
    const int bins = int(freqMap.size());
    if (bins == 0) {
        return features;
    }
    int target = freqMap[0];
    double sum = features[target];
    for (int k = 0; k < bins; ++k) {
        if (freqMap[k] != target) {
            features[target] = sum;
            target = freqMap[k];
            sum = features[target];
        }
        sum += power(k);
    }
    features[target] = sum;
    return features;
}

}

FeatureExtractor::FeatureExtractor(Parameters params) :
    m_params(params),
    m_featureSize(getFeatureSizeFor(params))
{
    makeFreqMap();
}

int
FeatureExtractor::getFeatureSizeFor(Parameters params)
{
    return params.useChromaFrequencyMap ? 13 : 84;
}

void
FeatureExtractor::makeFreqMap()
{
    // One entry per bin, DC to Nyquist; a negative FFT size gives no bins.
    const int bins = std::max(0, m_params.fftSize / 2 + 1);
    m_freqMap = std::vector<int>(bins, 0);

    if (m_params.useChromaFrequencyMap) {
        makeChromaFrequencyMap();
    } else {
        makeStandardFrequencyMap();
    }
}

void
FeatureExtractor::makeStandardFrequencyMap()
{
    const double binWidth = binWidthOf(m_params);

    // A semitone at bin k is k * (2^(1/12) - 1) bins wide. Up to the bin at
    // which it is two bins wide, 2 / (2^(1/12) - 1) = 33.6 truncated, each
    // bin keeps a feature of its own; above it, one feature per semitone.
    const int crossoverBin = int(2.0 / (std::pow(2.0, 1.0 / 12.0) - 1.0));
    const double crossoverMidi = std::nearbyint(pitchOf(crossoverBin * binWidth));
    const int bins = int(m_freqMap.size());

    for (int k = 0; k <= crossoverBin && k < bins; ++k) {
        m_freqMap[k] = k;
    }

    for (int k = crossoverBin + 1; k < bins; ++k) {
        double midi = pitchOf(k * binWidth);
        if (midi > highestMidi) {
            midi = highestMidi;
        }
        // Integer-valued doubles, so the sum is exact; it is compared as a
        // double so that a rate giving no finite pitch cannot overflow an int.
        const double target = crossoverBin + std::nearbyint(midi) - crossoverMidi;
        if (target >= m_featureSize) {
            m_freqMap[k] = m_featureSize - 1;
        } else if (target >= 0.0) {
            m_freqMap[k] = int(target);
        } else {
            // Only when bin 33 lies far above the highest pitch (or the
            // rate is not positive): keep the power inside the vector.
            m_freqMap[k] = 0;
        }
    }
}

void
FeatureExtractor::makeChromaFrequencyMap()
{
    const double binWidth = binWidthOf(m_params);

    // Up to the bin at which a semitone is one bin wide, 1 / (2^(1/12) - 1)
    // = 16.8 truncated, a bin resolves no pitch class: all go to feature 0.
    const int crossoverBin = int(1.0 / (std::pow(2.0, 1.0 / 12.0) - 1.0));
    const int bins = int(m_freqMap.size());

    for (int k = 0; k <= crossoverBin && k < bins; ++k) {
        m_freqMap[k] = 0;
    }

    for (int k = crossoverBin + 1; k < bins; ++k) {
        const double midi = std::nearbyint(pitchOf(k * binWidth));
        if (!std::isfinite(midi)) {
            // A rate that is not positive and finite gives no pitch.
            m_freqMap[k] = 0;
            continue;
        }
        // Pitch class 0 is C (MIDI 60); also right for negative pitches,
        // which only a rate far below the supported ones produces.
        const int rounded = int(midi);
        const int pitchClass = ((rounded % 12) + 12) % 12;
        m_freqMap[k] = pitchClass + 1;
    }
}

std::vector<double>
FeatureExtractor::process(const std::vector<double> &real,
                          const std::vector<double> &imag) const
{
    return sumBinPowers(m_freqMap, m_featureSize, [&](int k) {
        return boundedPower(real[k] * real[k] + imag[k] * imag[k]);
    });
}

std::vector<double>
FeatureExtractor::process(const float *cframe) const
{
    return sumBinPowers(m_freqMap, m_featureSize, [&](int k) {
        const float re = cframe[2 * k];
        const float im = cframe[2 * k + 1];
        // Power in single precision, widened only when it joins the sum.
        const float mag = re * re + im * im;
        return double(boundedPower(mag));
    });
}
