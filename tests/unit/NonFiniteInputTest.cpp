// Spectra holding values that are not numbers, infinities or finite values
// whose square overflows single precision. The extractor bounds each bin's
// power (not a number -> 0, above FeatureExtractor::maxBinPower -> that
// bound), so features, conditioned vectors and the cost band stay finite and
// a run still yields a path; ordinary spectra must keep exactly the features
// of the straightforward sum of bin powers.

#include "DuettoFeatureFeeder.h"
#include "FeatureConditioner.h"
#include "FeatureExtractor.h"
#include "Finder.h"
#include "Matcher.h"

#include "CerrCapture.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();
const double cap = double(FeatureExtractor::maxBinPower);

const int fftSize = 2048;
const int bins = fftSize / 2 + 1;

FeatureExtractor makeExtractor(bool chroma)
{
    FeatureExtractor::Parameters p(22050.f, fftSize);
    p.useChromaFrequencyMap = chroma;
    return FeatureExtractor(p);
}

// Where each bin goes, learnt from a unit power in that bin alone.
std::vector<int> binMap(const FeatureExtractor &fe)
{
    std::vector<int> map(bins, -1);
    std::vector<float> frame(2 * bins, 0.f);
    for (int k = 0; k < bins; ++k) {
        frame[2 * k] = 1.f;
        const std::vector<double> f = fe.process(frame.data());
        frame[2 * k] = 0.f;
        for (size_t i = 0; i < f.size(); ++i) {
            if (f[i] == 1.0) map[k] = int(i);
        }
    }
    return map;
}

// The straightforward extraction: each bin's single-precision power, widened,
// added in ascending bin order, with nothing bounded.
std::vector<double> plainFeatures(const float *frame, const std::vector<int> &map, int size)
{
    std::vector<double> f(size, 0.0);
    for (int k = 0; k < bins; ++k) {
        const float re = frame[2 * k], im = frame[2 * k + 1];
        const float mag = re * re + im * im;
        f[map[k]] += double(mag);
    }
    return f;
}

// Interleaved spectrum with components uniform in [-amplitude, amplitude].
std::vector<float> randomSpectrum(unsigned seed, float amplitude)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(-amplitude, amplitude);
    std::vector<float> frame(2 * bins);
    for (float &v : frame) v = value(rng);
    return frame;
}

bool allFinite(const std::vector<double> &v, bool asFloat = false)
{
    for (double x : v) {
        if (!std::isfinite(asFloat ? double(float(x)) : x)) return false;
    }
    return true;
}

struct BadValue {
    const char *name;
    float value;
    double power;   // what the bin must add
};

// NaN adds nothing; anything whose power exceeds the bound adds the bound.
const BadValue badValues[] = {
    { "NaN", nan, 0.0 },
    { "+Inf", inf, cap },
    { "-Inf", -inf, cap },
    { "FLT_MAX", FLT_MAX, cap },
    { "-1e20", -1e20f, cap },
    { "1e19", 1e19f, cap },
};

} // namespace

// Ordinary spectra, from very quiet to far beyond full scale, in both maps:
// the bound must leave every feature bit for bit as the plain sum gives it.
TEST(NonFiniteInput, OrdinarySpectraKeepTheirExactFeatures)
{
    for (bool chroma : { false, true }) {
        const FeatureExtractor fe = makeExtractor(chroma);
        const std::vector<int> map = binMap(fe);
        for (float amplitude : { 1e-6f, 1.f, 1024.f, 1e6f, 1e12f }) {
            for (unsigned seed = 1; seed <= 4; ++seed) {
                SCOPED_TRACE(std::string(chroma ? "chroma" : "standard") + ", amplitude " +
                             std::to_string(amplitude) + ", seed " + std::to_string(seed));
                const std::vector<float> frame = randomSpectrum(seed, amplitude);
                EXPECT_EQ(fe.process(frame.data()),
                          plainFeatures(frame.data(), map, fe.getFeatureSize()));
            }
        }
    }
}

// One bad component in one bin of an ordinary spectrum: that bin adds exactly
// 0 or the bound, every other bin what it always adds. Both layouts agree.
TEST(NonFiniteInput, ABadBinAddsNothingOrTheBound)
{
    const FeatureExtractor fe = makeExtractor(false);
    const std::vector<int> map = binMap(fe);
    const std::vector<float> clean = randomSpectrum(7, 1.f);
    for (const BadValue &bad : badValues) {
        for (int bin : { 0, 20, 500, bins - 1 }) {
            for (int part : { 0, 1 }) {
                SCOPED_TRACE(std::string(bad.name) + " in bin " + std::to_string(bin) +
                             (part ? " (imaginary)" : " (real)"));
                std::vector<float> frame = clean;
                frame[2 * bin + part] = bad.value;

                std::vector<float> others = frame;
                others[2 * bin] = others[2 * bin + 1] = 0.f;
                std::vector<double> expected = plainFeatures(others.data(), map, fe.getFeatureSize());
                expected[map[bin]] += bad.power;

                EXPECT_EQ(fe.process(frame.data()), expected);

                std::vector<double> real(bins), imag(bins);
                for (int k = 0; k < bins; ++k) {
                    real[k] = frame[2 * k];
                    imag[k] = frame[2 * k + 1];
                }
                real[bin] = imag[bin] = 0.0;
                std::vector<double> expectedDouble = fe.process(real, imag);
                expectedDouble[map[bin]] += bad.power;
                real[bin] = frame[2 * bin];
                imag[bin] = frame[2 * bin + 1];
                EXPECT_EQ(fe.process(real, imag), expectedDouble);
            }
        }
    }
}

// Every component infinite: each feature is its bin count times the bound,
// and every conditioning, raw output included, stays finite in float.
TEST(NonFiniteInput, AllBinsAtTheBoundStayFiniteThroughEveryConditioning)
{
    const std::vector<float> loud(2 * bins, inf);
    const std::vector<float> quiet = randomSpectrum(3, 1.f);
    for (bool chroma : { false, true }) {
        const FeatureExtractor fe = makeExtractor(chroma);
        const std::vector<double> features = fe.process(loud.data());
        ASSERT_TRUE(allFinite(features, true));
        for (int norm = 0; norm <= 2; ++norm) {
            for (int order = 0; order <= 2; ++order) {
                SCOPED_TRACE(std::string(chroma ? "chroma" : "standard") + ", norm " +
                             std::to_string(norm) + ", order " + std::to_string(order));
                FeatureConditioner::Parameters p;
                p.norm = FeatureConditioner::Normalisation(norm);
                p.order = FeatureConditioner::OutputOrder(order);
                FeatureConditioner fc(p);
                // Loud after quiet and quiet after loud: differences and the
                // long-term average both meet the extremes.
                for (const auto *frame : { &quiet, &loud, &loud, &quiet, &loud }) {
                    EXPECT_TRUE(allFinite(fc.process(fe.process(frame->data())), true));
                }
            }
        }
    }
}

namespace {

// The pipeline's alignment stage, wired as the pipeline wires it, so that the
// test can read the band: A's matcher holds it, B's reaches it through A's.
struct Stage {
    explicit Stage(Matcher::Parameters mp) :
        m1(mp, nullptr), m2(mp, &m1), feeder(&m1, &m2) {
        m1.setOtherMatcher(&m2);
    }
    Matcher m1;
    Matcher m2;
    DuettoFeatureFeeder feeder;
};

// Every held cell's distance and path cost must be finite. As the matchers
// fill the band every held cell has a cost; the finder's recalculation may
// leave a cell without one (cost -1), so afterwards only the cells that hold
// a cost are read (an infinite cost counts as held, a NaN would not, but the
// recalculation only sums distances and costs checked finite before).
void expectFiniteBand(Matcher &m1, bool everyCellHeld)
{
    int held = 0;
    for (int i = 0; i < m1.getFrameCount(); ++i) {
        const std::pair<int, int> cols = m1.getColRange(i);
        for (int j = cols.first; j < cols.second; ++j) {
            ASSERT_TRUE(std::isfinite(m1.getDistance(i, j))) << i << ", " << j;
            if (!m1.isAvailable(i, j)) {
                ASSERT_FALSE(everyCellHeld) << i << ", " << j;
                continue;
            }
            ASSERT_TRUE(std::isfinite(m1.getPathCost(i, j))) << i << ", " << j;
            ++held;
        }
    }
    EXPECT_GT(held, 0);
}

// Frame n of a performance: an ordinary spectrum, with bad values in some
// frames (a whole frame, a few bins, or one component).
std::vector<float> frameWithFaults(unsigned seed, int n)
{
    std::vector<float> frame = randomSpectrum(seed * 1000 + unsigned(n), 1.f);
    switch (n % 9) {
    case 2: for (float &v : frame) v = nan; break;
    case 4: for (int k = 0; k < bins; k += 3) frame[2 * k] = inf; break;
    case 5: frame[2 * 40 + 1] = -inf; frame[2 * 41] = nan; break;
    case 7: for (float &v : frame) v = 3e38f; break;
    default: break;
    }
    return frame;
}

} // namespace

// Runs of 120 frames whose spectra hold bad values now and then, under every
// frame and distance normalisation and both orders the plug-in offers: all
// conditioned vectors finite, every band cell finite (also after the finder
// has recalculated the costs), and the finder traces a path to the end.
TEST(NonFiniteInput, RunsWithBadSpectraKeepTheBandFiniteAndGiveAPath)
{
    CerrCapture quiet;
    const int frames = 120;
    for (int norm = 0; norm <= 2; ++norm) {
        for (int distNorm = 0; distNorm <= 2; ++distNorm) {
            for (int order = 0; order <= 1; ++order) {
                SCOPED_TRACE("norm " + std::to_string(norm) + ", distnorm " +
                             std::to_string(distNorm) + ", order " + std::to_string(order));
                const FeatureExtractor fe = makeExtractor(false);
                FeatureConditioner::Parameters fp;
                fp.norm = FeatureConditioner::Normalisation(norm);
                fp.order = FeatureConditioner::OutputOrder(order);
                FeatureConditioner fc1(fp), fc2(fp);
                // A 0.2 s band over 20 ms frames: the run goes well past the
                // band's width, so rows are retired as in a long run.
                Matcher::Parameters mp(0.02);
                mp.distanceNorm = DistanceMetric::DistanceNormalisation(distNorm);
                mp.blockTime = 0.2;
                Stage stage(mp);

                for (int n = 0; n < frames; ++n) {
                    const std::vector<float> a = frameWithFaults(1, n);
                    const std::vector<float> b = frameWithFaults(2, n + 3);
                    const std::vector<double> c1 = fc1.process(fe.process(a.data()));
                    const std::vector<double> c2 = fc2.process(fe.process(b.data()));
                    ASSERT_TRUE(allFinite(c1, true)) << "frame " << n;
                    ASSERT_TRUE(allFinite(c2, true)) << "frame " << n;
                    stage.feeder.feed(c1, c2);
                }
                stage.feeder.finish();
                {
                    SCOPED_TRACE("as filled");
                    expectFiniteBand(stage.m1, true);
                }

                Finder *finder = stage.feeder.getFinder();
                // No durations: the end point is the last frame of each.
                finder->setDurations(0, 0);
                std::vector<int> pathx, pathy;
                const int len = finder->retrievePath(false, pathx, pathy);
                ASSERT_GT(len, 0);
                EXPECT_EQ(pathx[len - 1], frames - 1);
                EXPECT_EQ(pathy[len - 1], frames - 1);
                SCOPED_TRACE("recalculated");
                expectFiniteBand(stage.m1, false);
                for (int i = 0; i < len; ++i) {
                    EXPECT_TRUE(stage.m1.isAvailable(pathy[i], pathx[i])) << "point " << i;
                }
            }
        }
    }
}
