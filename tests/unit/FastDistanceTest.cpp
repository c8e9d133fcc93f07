// The batched frame distances (calcDistances: portable lanes, AVX2 lanes)
// against the straightforward calcDistance, bit for bit: single distances on
// random, real and edge-value frames; whole cost bands of a matcher pair;
// and alignment paths through the pipeline. Every case runs in all three
// distance normalisations and at both feature sizes (84 and 13). Where the
// processor has no AVX2, the AVX2 cases run its fallback, the portable
// lanes, which the portable cases test directly anyway.

#include "CerrCapture.h"
#include "DistanceMetric.h"
#include "DuettoPipeline.h"
#include "Finder.h"
#include "Matcher.h"
#include "MatcherTestAccess.h"
#include "Spectrum.h"
#include "Synth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Frame = std::vector<double>;
using Norm = DistanceMetric::DistanceNormalisation;
using Impl = DistanceMetric::Implementation;

const Norm norms[] = {DistanceMetric::NoDistanceNormalisation,
                      DistanceMetric::NormaliseDistanceToSum,
                      DistanceMetric::NormaliseDistanceToLogSum};
const char *normNames[] = {"Raw", "ToSum", "ToLogSum"};

const Impl fastImpls[] = {DistanceMetric::PortableImplementation,
                          DistanceMetric::Avx2Implementation,
                          DistanceMetric::Avx512Implementation};

std::string implName(Impl impl)
{
    static const char *names[] = {"Reference", "Portable", "Avx2", "Avx512"};
    return names[int(impl)];
}

uint64_t bitsOf(double v)
{
    uint64_t b;
    std::memcpy(&b, &v, sizeof(b));
    return b;
}

// Makes matchers constructed while it lives use one implementation.
class ImplementationOverride
{
public:
    explicit ImplementationOverride(Impl impl) {
        DistanceMetric::overrideDefaultImplementation(impl);
    }
    ~ImplementationOverride() { DistanceMetric::clearDefaultImplementationOverride(); }
    ImplementationOverride(const ImplementationOverride &) = delete;
    ImplementationOverride &operator=(const ImplementationOverride &) = delete;
};

// ------------------------------------------------------------ real frames

// A low rate keeps the fixture quick to make; the hop is the plug-in's 20 ms.
const float rate = 22050.0f;
const int fftSize = 2048;
const int hop = 441;

// Spectra of a Hann-windowed signal, fftSize/2 + 1 (real, imaginary) pairs
// per frame as the plug-in receives them.
std::vector<std::vector<float>> spectraOf(const std::vector<float> &signal)
{
    return testaudio::HannSpectrum(fftSize).ofEveryBlock(signal, hop);
}

// Two performances of one tune, B with a swaying tempo, seconds long.
struct Recording {
    std::vector<std::vector<float>> a;
    std::vector<std::vector<float>> b;
};

const Recording &recording()
{
    static const Recording r = [] {
        const double seconds = 10.0;
        const auto tune = testaudio::makeTune(3, 48, 0.25, 0.2);
        const auto swaying = testaudio::retime(tune, [](double t) {
            return t + 0.4 * std::sin(2.0 * M_PI * t / 7.0);
        });
        Recording rec;
        rec.a = spectraOf(testaudio::render(tune, rate, seconds, testaudio::Timbre::Bright));
        rec.b = spectraOf(testaudio::render(swaying, rate, seconds, testaudio::Timbre::Mellow));
        return rec;
    }();
    return r;
}

// Conditioned feature vectors of one performance, as the matchers get them.
std::vector<Frame> realFrames(const std::vector<std::vector<float>> &spectra, bool chroma)
{
    FeatureExtractor::Parameters fp(rate, fftSize);
    fp.useChromaFrequencyMap = chroma;
    const FeatureExtractor extractor(fp);
    FeatureConditioner conditioner{FeatureConditioner::Parameters()};
    std::vector<Frame> frames;
    for (const std::vector<float> &s : spectra) {
        frames.push_back(conditioner.process(extractor.process(s.data())));
    }
    return frames;
}

// -------------------------------------------------------- random frames

// Non-negative, about half the elements exactly zero (as conditioned
// frames are), at gains from 1e-6 to 10 so that the logarithmic weight is
// clamped at both ends and in between; every seventh frame silent.
std::vector<Frame> randomFrames(int count, int size, std::mt19937 &rng)
{
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Frame> frames;
    for (int t = 0; t < count; ++t) {
        const double gain = std::pow(10.0, -6.0 + 7.0 * unit(rng));
        Frame f(size_t(size), 0.0);
        if (t % 7 != 3) {
            for (double &v : f) {
                v = unit(rng) < 0.5 ? 0.0 : gain * unit(rng);
            }
        }
        frames.push_back(f);
    }
    return frames;
}

// Values that stress the arithmetic rather than the music: signed zeros,
// denormals, huge values whose sums overflow, infinities and NaNs.
std::vector<Frame> edgeFrames(int count, int size, std::mt19937 &rng)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double values[] = {
        0.0, -0.0, 1.0, -1.0, 0.5, 4.9e-324, -4.9e-324, 2.2250738585072014e-308,
        1e-310, -3e-320, 1e300, -1e300, 1.7976931348623157e308, 1e16, 1.0 + 1e-16,
        inf, -inf, std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::signaling_NaN(), 3.0e-5,
    };
    std::uniform_int_distribution<size_t> pick(0, sizeof(values) / sizeof(values[0]) - 1);
    std::uniform_int_distribution<int> kind(0, 3);
    std::vector<Frame> frames;
    for (int t = 0; t < count; ++t) {
        Frame f(size_t(size), 0.0);
        const int k = kind(rng);
        for (double &v : f) {
            // Some frames all zero, some only denormals and zeros, some
            // without NaNs and infinities, some anything.
            const double x = values[pick(rng)];
            v = k == 0 ? 0.0 :
                k == 1 ? (std::fabs(x) < 1e-300 ? x : 0.0) :
                k == 2 ? (std::isfinite(x) ? x : 1.0) : x;
        }
        frames.push_back(f);
    }
    return frames;
}

// ------------------------------------------------------------- distances

// The partners in the batch layout, from frame first of the layout on, as
// the matcher's ring keeps them. The other frames of the tiles hold NaNs,
// which must not reach any result.
struct Tiles {
    Tiles(const std::vector<Frame> &partners, int first) : first(first) {
        const int size = partners.empty() ? 0 : int(partners[0].size());
        const int frames = first + int(partners.size());
        const int tiles = (frames + DistanceMetric::tileFrames - 1) / DistanceMetric::tileFrames;
        values.assign(size_t(tiles) * DistanceMetric::tileFrames * size_t(size),
                      std::numeric_limits<double>::quiet_NaN());
        for (size_t n = 0; n < partners.size(); ++n) {
            for (int k = 0; k < size; ++k) {
                values[DistanceMetric::tileIndex(first + int(n), k, size)] = partners[n][size_t(k)];
            }
        }
    }
    std::vector<double> values;
    int first;
};

// Every frame of own against the batch of partners, each result compared
// bit for bit with calcDistance.
::testing::AssertionResult batchesAgree(Norm norm, Impl impl, const std::vector<Frame> &own,
                                        const std::vector<Frame> &partners, int first)
{
    const DistanceMetric metric(norm);
    const Tiles tiles(partners, first);
    std::vector<double> out(partners.size() + 1, -7.0);
    for (size_t i = 0; i < own.size(); ++i) {
        metric.calcDistances(own[i].data(), int(own[i].size()), tiles.values.data(), first,
                             int(partners.size()), out.data(), impl);
        for (size_t n = 0; n < partners.size(); ++n) {
            const double expected = metric.calcDistance(own[i], partners[n]);
            // A NaN matches any NaN: an optimiser may swap the operands of an
            // addition, which changes only which NaN's sign and payload come out.
            const bool bothNan = std::isnan(out[n]) && std::isnan(expected);
            if (!bothNan && bitsOf(out[n]) != bitsOf(expected)) {
                return ::testing::AssertionFailure()
                    << "frame " << i << " against partner " << n << " of " << partners.size()
                    << ": " << out[n] << ", calcDistance gives " << expected;
            }
        }
        if (out[partners.size()] != -7.0) {
            return ::testing::AssertionFailure() << "wrote past the last partner";
        }
    }
    return ::testing::AssertionSuccess();
}

enum class Source { Random, Real, Edge };
const char *sourceNames[] = {"Random", "Real", "Edge"};

void PrintTo(Source source, std::ostream *os)
{
    *os << sourceNames[int(source)];
}

// A case: where the frames come from, their size, the normalisation and
// the implementation compared with the reference.
using CaseParam = std::tuple<Source, int, Norm, Impl>;

class FastCase : public ::testing::TestWithParam<CaseParam>
{
protected:
    const Source source = std::get<0>(GetParam());
    const int size = std::get<1>(GetParam());
    const Norm norm = std::get<2>(GetParam());
    const Impl impl = std::get<3>(GetParam());
};

std::string caseName(const ::testing::TestParamInfo<CaseParam> &info)
{
    return std::string(sourceNames[int(std::get<0>(info.param))]) + "_" +
        std::to_string(std::get<1>(info.param)) + "_" + normNames[std::get<2>(info.param)] +
        "_" + implName(std::get<3>(info.param));
}

class FastDistance : public FastCase { };

TEST_P(FastDistance, EveryBatchLengthGivesTheReferenceBits)
{
    std::mt19937 rng(17 + unsigned(size) + 3 * unsigned(norm));
    std::vector<Frame> own, partners;
    switch (source) {
    case Source::Random:
        own = randomFrames(12, size, rng);
        partners = randomFrames(80, size, rng);
        break;
    case Source::Real: {
        const std::vector<Frame> a = realFrames(recording().a, size == 13);
        const std::vector<Frame> b = realFrames(recording().b, size == 13);
        ASSERT_EQ(int(a[0].size()), size);
        // Frames from the middle, where the music plays.
        own.assign(a.begin() + 200, a.begin() + 212);
        partners.assign(b.begin() + 150, b.begin() + 230);
        break;
    }
    case Source::Edge:
        own = edgeFrames(24, size, rng);
        partners = edgeFrames(80, size, rng);
        break;
    }

    // Batches within one tile, across tile boundaries and over many tiles,
    // from frames at the start, in the middle and at the end of a tile.
    for (int count : {1, 2, 3, 5, 15, 16, 17, 31, 33, 64, 80}) {
        for (int first : {0, 1, 7, 15, 16, 37}) {
            const std::vector<Frame> batch(partners.begin(), partners.begin() + count);
            ASSERT_TRUE(batchesAgree(norm, impl, own, batch, first))
                << count << " partners from frame " << first;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, FastDistance, ::testing::Combine(
    ::testing::Values(Source::Random, Source::Real, Source::Edge),
    ::testing::Values(84, 13),
    ::testing::ValuesIn(norms),
    ::testing::ValuesIn(fastImpls)), caseName);

TEST(FastDistanceEdges, EmptyFramesAndNoPartners)
{
    for (Norm norm : norms) {
        for (Impl impl : fastImpls) {
            const DistanceMetric metric(norm);
            const std::vector<double> tiles(DistanceMetric::tileFrames * 4, 0.5);
            double out[3] = {-1.0, -1.0, -1.0};
            // No elements: every distance is 0, as calcDistance of empty frames.
            metric.calcDistances(tiles.data(), 0, tiles.data(), 5, 3, out, impl);
            for (double v : out) {
                EXPECT_EQ(bitsOf(v), bitsOf(metric.calcDistance({}, {})));
            }
            // No partners: nothing is written.
            out[0] = -1.0;
            metric.calcDistances(tiles.data(), 4, tiles.data(), 3, 0, out, impl);
            EXPECT_EQ(out[0], -1.0);
        }
    }
}

// ------------------------------------------------------------------ bands

struct ProbedPair {
    ProbedPair(const Matcher::Parameters &p, Impl impl) :
        use(impl), first(p, nullptr), second(p, &first) {
        first.setOtherMatcher(&second);
    }
    ImplementationOverride use;
    Matcher first;
    Matcher second;
};

// The feeder's opening (one frame each while A has fewer than B), then
// random runs of one side of up to maxRunCount frames, then the rest.
std::string feedOrder(int framesA, int framesB, int blockSize, std::mt19937 &rng)
{
    std::string order;
    int a = 0, b = 0;
    while (a < blockSize && a < framesA && b < framesB) {
        order += "AB";
        ++a;
        ++b;
    }
    std::uniform_int_distribution<int> run(1, 3);
    bool sideA = true;
    while (a < framesA && b < framesB) {
        for (int k = run(rng); k > 0; --k) {
            if (sideA && a < framesA) { order += 'A'; ++a; }
            if (!sideA && b < framesB) { order += 'B'; ++b; }
        }
        sideA = !sideA;
    }
    order += std::string(size_t(framesA - a), 'A') + std::string(size_t(framesB - b), 'B');
    return order;
}

class FastBand : public FastCase { };

TEST_P(FastBand, EveryCellEqualsTheReferenceBand)
{
    std::mt19937 rng(5 + unsigned(size) + 11 * unsigned(norm));
    std::vector<Frame> a, b;
    if (source == Source::Real) {
        a = realFrames(recording().a, size == 13);
        b = realFrames(recording().b, size == 13);
    } else {
        a = randomFrames(300, size, rng);
        b = randomFrames(280, size, rng);
    }

    // B = 60: rows are retired, and the opening fills the first block.
    Matcher::Parameters params(0.05);
    params.blockTime = 3.0;
    params.distanceNorm = norm;
    ProbedPair reference(params, DistanceMetric::ReferenceImplementation);
    ProbedPair fast(params, impl);
    ASSERT_EQ(MatcherTestAccess::implementation(reference.first), DistanceMetric::ReferenceImplementation);
    ASSERT_EQ(MatcherTestAccess::implementation(fast.first), impl);
    ASSERT_EQ(MatcherTestAccess::implementation(fast.second), impl);

    const std::string order = feedOrder(int(a.size()), int(b.size()),
                                        reference.first.getBlockSize(), rng);
    size_t ia = 0, ib = 0;
    for (size_t k = 0; k < order.size(); ++k) {
        for (ProbedPair *pair : {&reference, &fast}) {
            if (order[k] == 'A') {
                pair->first.consumeFeatureVector(a[ia]);
            } else {
                pair->second.consumeFeatureVector(b[ib]);
            }
        }
        order[k] == 'A' ? ++ia : ++ib;
        if (k % 97 == 0) {
            ASSERT_TRUE(MatcherTestAccess::sameBand(reference.first, fast.first)) << "after " << k + 1;
        }
    }
    ASSERT_TRUE(MatcherTestAccess::sameBand(reference.first, fast.first));
}

INSTANTIATE_TEST_SUITE_P(, FastBand, ::testing::Combine(
    ::testing::Values(Source::Random, Source::Real),
    ::testing::Values(84, 13),
    ::testing::ValuesIn(norms),
    ::testing::ValuesIn(fastImpls)), caseName);

// Frames of different lengths stop the process, whichever implementation
// computes the rows: the batched lanes give way to calcDistance, which
// asserts.
class FastBandDeathTest : public ::testing::TestWithParam<Impl> { };

TEST_P(FastBandDeathTest, FramesOfDifferentLengthsStillStopTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Matcher::Parameters params(1.0);
    params.blockTime = 4.0;
    const auto run = [&](int lengthA, int lengthB, int oddOne) {
        ProbedPair pair(params, GetParam());
        for (int k = 0; k < 6; ++k) {
            pair.first.consumeFeatureVector(Frame(size_t(k == oddOne ? 13 : lengthA), 0.5));
            pair.second.consumeFeatureVector(Frame(size_t(lengthB), 0.25));
        }
    };
    EXPECT_DEATH(run(84, 13, -1), "int\\(f2\\.size\\(\\)\\) == featureSize");
    EXPECT_DEATH(run(84, 84, 4), "int\\(f2\\.size\\(\\)\\) == featureSize");
}

INSTANTIATE_TEST_SUITE_P(, FastBandDeathTest, ::testing::ValuesIn(fastImpls),
    [](const ::testing::TestParamInfo<Impl> &info) { return implName(info.param); });

// ------------------------------------------------------------------ paths

struct PathOutcome {
    std::vector<int> pathx;
    std::vector<int> pathy;
    int count = 0;
    std::string diagnostics;    // the finder's check and notes
};

PathOutcome alignRecording(Norm norm, bool chroma, Impl impl)
{
    FeatureExtractor::Parameters fp(rate, fftSize);
    fp.useChromaFrequencyMap = chroma;
    Matcher::Parameters mp(double(float(hop) / rate));
    mp.distanceNorm = norm;
    mp.blockTime = 4.0;   // B = 200 over 500 frames: rows retire, the path bends
    const ImplementationOverride use(impl);
    DuettoPipeline pipeline(fp, FeatureConditioner::Parameters(), mp);
    PathOutcome out;
    CerrCapture cerr;
    const Recording &r = recording();
    for (size_t k = 0; k < r.a.size() && k < r.b.size(); ++k) {
        pipeline.feedFrequencyDomainAudio(r.a[k].data(), r.b[k].data());
    }
    pipeline.finish();
    out.count = pipeline.getFinder()->retrievePath(true, out.pathx, out.pathy);
    out.diagnostics = cerr.text();
    return out;
}

using PathParam = std::tuple<int, Norm>;

class FastPath : public ::testing::TestWithParam<PathParam> { };

TEST_P(FastPath, PipelineGivesTheReferencePath)
{
    const bool chroma = std::get<0>(GetParam()) == 13;
    const Norm norm = std::get<1>(GetParam());
    const PathOutcome reference = alignRecording(norm, chroma,
                                                 DistanceMetric::ReferenceImplementation);
    // A real alignment: most of the way along both performances.
    ASSERT_GT(reference.count, 350);
    for (Impl impl : fastImpls) {
        SCOPED_TRACE(implName(impl));
        const PathOutcome fast = alignRecording(norm, chroma, impl);
        EXPECT_EQ(fast.count, reference.count);
        EXPECT_EQ(fast.pathx, reference.pathx);
        EXPECT_EQ(fast.pathy, reference.pathy);
        EXPECT_EQ(fast.diagnostics, reference.diagnostics);
    }
}

INSTANTIATE_TEST_SUITE_P(, FastPath, ::testing::Combine(
    ::testing::Values(84, 13), ::testing::ValuesIn(norms)),
    [](const ::testing::TestParamInfo<PathParam> &info) {
        return std::to_string(std::get<0>(info.param)) + "_" +
            normNames[std::get<1>(info.param)]; });

} // namespace
