// The extractor's bin-to-feature maps and its two spectrum layouts. The map is
// private, so it is observed through process: a spectrum whose only power is
// in bin k shows where bin k goes. Expected maps are worked out here from the
// definition of pitch and of each map, and some entries are pinned literally.

#include "FeatureExtractor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct Config {
    float sampleRate;
    int fftSize;
    bool chroma;
};

std::ostream &operator<<(std::ostream &os, const Config &c)
{
    return os << c.sampleRate << " Hz, FFT " << c.fftSize
              << (c.chroma ? ", chroma" : ", standard");
}

FeatureExtractor makeExtractor(const Config &c)
{
    FeatureExtractor::Parameters p(c.sampleRate, c.fftSize);
    p.useChromaFrequencyMap = c.chroma;
    return FeatureExtractor(p);
}

int binCount(const Config &c) { return c.fftSize / 2 + 1; }

int roundedPitch(double freqHz)
{
    return int(std::nearbyint(69.0 + 12.0 * (std::log(freqHz / 440.0) / 0.6931471805599453)));
}

// Feature of bin k from the definitions: the standard map keeps bins 0 ... 33
// apart and pools the rest by semitone relative to bin 33, pitches above 127
// counting as 127 and the top feature taking whatever lies beyond; the chroma
// map pools bins 0 ... 16 and sorts the rest by pitch class.
int expectedFeature(const Config &c, int k)
{
    const double binWidth = double(c.sampleRate / float(c.fftSize));
    if (c.chroma) {
        return k < 17 ? 0 : roundedPitch(k * binWidth) % 12 + 1;
    }
    if (k < 34) {
        return k;
    }
    const int crossoverMidi = roundedPitch(33 * binWidth);
    return std::min(33 + std::min(roundedPitch(k * binWidth), 127) - crossoverMidi, 83);
}

// Where the extractor puts bin k, or -1 if a unit power there does not come
// out as exactly one feature of 1 with all others 0.
std::vector<int> observedMap(const FeatureExtractor &fe, int bins)
{
    std::vector<int> map(bins, -1);
    std::vector<double> real(bins, 0.0), imag(bins, 0.0);
    for (int k = 0; k < bins; ++k) {
        real[k] = 1.0;
        const std::vector<double> f = fe.process(real, imag);
        real[k] = 0.0;
        if (int(f.size()) != fe.getFeatureSize()) {
            continue;
        }
        const auto one = std::find(f.begin(), f.end(), 1.0);
        if (one != f.end() && std::count(f.begin(), f.end(), 0.0) == int(f.size()) - 1) {
            map[k] = int(one - f.begin());
        }
    }
    return map;
}

// The configurations named in the extractor's contract, plus a few more
// standard-map ones (a non-power-of-two FFT among them).
const Config configs[] = {
    { 44100.f, 1024, true }, { 44100.f, 2048, true }, { 44100.f, 4000, true },
    { 48000.f, 1024, true }, { 48000.f, 2048, true }, { 48000.f, 4000, true },
    { 44100.f, 2048, false }, { 48000.f, 2048, false },
    { 44100.f, 4000, false }, { 48000.f, 1024, false },
};

class ExtractorConfig : public ::testing::TestWithParam<Config> { };

TEST_P(ExtractorConfig, FeatureSizeDependsOnlyOnTheMap)
{
    const Config c = GetParam();
    FeatureExtractor::Parameters p(c.sampleRate, c.fftSize);
    p.useChromaFrequencyMap = c.chroma;
    const int expected = c.chroma ? 13 : 84;
    EXPECT_EQ(FeatureExtractor::getFeatureSizeFor(p), expected);
    EXPECT_EQ(FeatureExtractor(p).getFeatureSize(), expected);
}

// Bin b holds (10, 10), power 200, and its mirror bin H - 1 - b holds (5, 5),
// power 50; in the middle bin they meet as (15, 15), power 450. Every power is
// exact in single precision, so both input layouts must agree bit for bit,
// and running b over every bin checks the whole map against the definition.
TEST_P(ExtractorConfig, TwoBinSpectrumLandsInTheMappedFeatures)
{
    const Config c = GetParam();
    const FeatureExtractor fe = makeExtractor(c);
    const int bins = binCount(c);

    std::vector<double> real(bins, 0.0), imag(bins, 0.0);
    std::vector<float> interleaved(2 * bins, 0.f);
    for (int b = 0; b < bins; ++b) {
        const int mirror = bins - 1 - b;
        real[b] = imag[b] = 10.0;
        real[mirror] += 5.0;
        imag[mirror] += 5.0;
        for (int k : { b, mirror }) {
            interleaved[2 * k] = float(real[k]);
            interleaved[2 * k + 1] = float(imag[k]);
        }

        std::vector<double> expected(fe.getFeatureSize(), 0.0);
        if (b == mirror) {
            expected[expectedFeature(c, b)] = 450.0;
        } else {
            expected[expectedFeature(c, b)] += 200.0;
            expected[expectedFeature(c, mirror)] += 50.0;
        }

        const std::vector<double> fromDouble = fe.process(real, imag);
        const std::vector<double> fromFloat = fe.process(interleaved.data());
        ASSERT_EQ(fromDouble, expected) << "b = " << b;
        ASSERT_EQ(fromFloat, fromDouble) << "b = " << b;

        for (int k : { b, mirror }) {
            real[k] = imag[k] = 0.0;
            interleaved[2 * k] = interleaved[2 * k + 1] = 0.f;
        }
    }
}

// Every bin full of power at once, in values that round in every sum: the
// features must be the bin-by-bin sums in ascending bin order, bit for bit,
// through the map as the definition gives it.
TEST_P(ExtractorConfig, FullSpectrumSumsBinByBinInBinOrder)
{
    const Config c = GetParam();
    const FeatureExtractor fe = makeExtractor(c);
    const int bins = binCount(c);

    std::vector<double> real(bins), imag(bins);
    std::vector<float> interleaved(2 * bins);
    std::vector<double> expectDouble(fe.getFeatureSize(), 0.0);
    std::vector<double> expectFloat(fe.getFeatureSize(), 0.0);
    unsigned state = 12345u;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return float(state >> 8) / float(1u << 24) * 3.7f + 1e-3f;
    };
    for (int k = 0; k < bins; ++k) {
        const float re = next();
        const float im = next();
        real[k] = re;
        imag[k] = im;
        interleaved[2 * k] = re;
        interleaved[2 * k + 1] = im;
        expectDouble[expectedFeature(c, k)] += double(re) * double(re) + double(im) * double(im);
        const float power = re * re + im * im;
        expectFloat[expectedFeature(c, k)] += double(power);
    }
    EXPECT_EQ(fe.process(real, imag), expectDouble);
    EXPECT_EQ(fe.process(interleaved.data()), expectFloat);
}

INSTANTIATE_TEST_SUITE_P(FeatureExtractor, ExtractorConfig, ::testing::ValuesIn(configs),
                         [](const ::testing::TestParamInfo<Config> &info) {
                             const Config &c = info.param;
                             return std::string(c.chroma ? "Chroma" : "Standard") +
                                 std::to_string(int(c.sampleRate)) + "Hz" +
                                 std::to_string(c.fftSize);
                         });

// Entries pinned by hand: at 44100 Hz / 2048 bin 33 has pitch 77, so feature n
// above 33 holds rounded pitch n + 44 and feature 83 every pitch from 127 up;
// at 48000 Hz / 2048 bin 33 has pitch 79 and pitches 126 and 127 would need
// features 82 and 83, which therefore stay empty.
TEST(FeatureExtractor, StandardMapPinnedFeatures)
{
    const int none = -1;
    struct Row { Config config; int feature; int firstBin; int lastBin; };
    const Row rows[] = {
        { { 44100.f, 2048, false }, 0, 0, 0 },
        { { 44100.f, 2048, false }, 33, 33, 33 },
        { { 44100.f, 2048, false }, 34, 34, 35 },
        { { 44100.f, 2048, false }, 35, 36, 37 },
        { { 44100.f, 2048, false }, 36, 38, 39 },
        { { 44100.f, 2048, false }, 37, 40, 42 },
        { { 44100.f, 2048, false }, 82, 535, 565 },
        { { 44100.f, 2048, false }, 83, 566, 1024 },
        { { 48000.f, 2048, false }, 81, 520, 1024 },
        { { 48000.f, 2048, false }, 82, none, none },
        { { 48000.f, 2048, false }, 83, none, none },
        // Bin 34 rounds to the same pitch as bin 33 and joins its feature.
        { { 44100.f, 4000, false }, 33, 33, 34 },
        { { 44100.f, 2048, true }, 0, 0, 16 },
    };
    for (const Row &row : rows) {
        const std::vector<int> map = observedMap(makeExtractor(row.config), binCount(row.config));
        std::vector<int> bins;
        for (int k = 0; k < int(map.size()); ++k) {
            if (map[k] == row.feature) bins.push_back(k);
        }
        std::vector<int> expected;
        for (int k = row.firstBin; row.firstBin != none && k <= row.lastBin; ++k) {
            expected.push_back(k);
        }
        EXPECT_EQ(bins, expected) << row.config << ", feature " << row.feature;
    }
}

TEST(FeatureExtractor, ChromaMapPinnedBins)
{
    const std::vector<int> map = observedMap(makeExtractor({ 44100.f, 2048, true }), 1025);
    EXPECT_EQ(map[16], 0);
    EXPECT_EQ(map[17], 7);    // 366.06 Hz, pitch 65.8: F#
    EXPECT_EQ(map[20], 10);   // 430.66 Hz, pitch 68.6: A
}

// At this rate bin 40 lies within 2e-7 semitones of the boundary between
// pitches 60 and 61: the bin width divided in single precision puts it above
// (pitch 61: standard feature 33 + 61 - 57, chroma C#), the same division in
// double precision below.
TEST(FeatureExtractor, BinWidthIsDividedInSinglePrecision)
{
    const float rate = 26929.177734375f;
    const int fftSize = 4000;
    const int bin = 40;
    ASSERT_EQ(roundedPitch(bin * double(rate / float(fftSize))), 61);
    ASSERT_EQ(roundedPitch(bin * (double(rate) / fftSize)), 60);
    ASSERT_EQ(roundedPitch(33 * double(rate / float(fftSize))), 57);

    const Config standard { rate, fftSize, false };
    EXPECT_EQ(observedMap(makeExtractor(standard), binCount(standard))[bin], 37);
    const Config chroma { rate, fftSize, true };
    EXPECT_EQ(observedMap(makeExtractor(chroma), binCount(chroma))[bin], 2);
}

// The array layout squares and adds in single precision: for components whose
// power is not exact in float, its features are the float powers widened,
// whereas the vector layout keeps double powers. Bins 0 ... 33 of the
// standard map are one feature each, so every bin is seen on its own.
TEST(FeatureExtractor, ArrayLayoutPowersAreSinglePrecision)
{
    const Config c { 44100.f, 2048, false };
    const FeatureExtractor fe = makeExtractor(c);
    const int bins = binCount(c);

    std::vector<double> real(bins, 0.0), imag(bins, 0.0);
    std::vector<float> interleaved(2 * bins, 0.f);
    std::vector<double> expectFloat(fe.getFeatureSize(), 0.0);
    std::vector<double> expectDouble(fe.getFeatureSize(), 0.0);
    for (int k = 0; k < 34; ++k) {
        const float re = 0.1f * float(k + 1);
        const float im = 0.3f / float(k + 1);
        interleaved[2 * k] = re;
        interleaved[2 * k + 1] = im;
        real[k] = re;
        imag[k] = im;
        const float powerFloat = re * re + im * im;
        expectFloat[k] = powerFloat;
        expectDouble[k] = double(re) * double(re) + double(im) * double(im);
    }
    ASSERT_NE(expectFloat, expectDouble);

    EXPECT_EQ(fe.process(interleaved.data()), expectFloat);
    EXPECT_EQ(fe.process(real, imag), expectDouble);
}

// Outside the parameter bounds that keep the maps meaningful (too few bins,
// bin 33 far above pitch 127, bin 17 below pitch 0, a rate of 0) every bin's
// power must still land in exactly one feature of the vector.
TEST(FeatureExtractor, OutOfBoundsParametersKeepEveryBinInsideTheVector)
{
    const Config odd[] = {
        { 44100.f, 32, false }, { 44100.f, 2, false }, { 44100.f, 0, false },
        { 1.0e6f, 2048, false }, { 1.0e9f, 2048, false }, { 0.f, 256, false },
        { 44100.f, 16, true }, { 10.f, 2048, true }, { 0.f, 256, true },
    };
    for (const Config &c : odd) {
        const FeatureExtractor fe = makeExtractor(c);
        const std::vector<int> map = observedMap(fe, binCount(c));
        for (int k = 0; k < int(map.size()); ++k) {
            ASSERT_GE(map[k], 0) << c << ", bin " << k;
        }
    }
    const FeatureExtractor negative = makeExtractor({ 44100.f, -4, false });
    EXPECT_EQ(negative.process(std::vector<double>(), std::vector<double>()),
              std::vector<double>(84, 0.0));
}

}
