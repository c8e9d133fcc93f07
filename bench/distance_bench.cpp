// Nanoseconds per cell of the frame distance: one new frame against a band
// of B = 500 partner frames, as the forward step computes a row, with the
// straightforward loop (calcDistance once per pair) and with the batched
// lanes (calcDistances over the matcher's tiled ring: portable, AVX2 and
// AVX-512), in each normalisation and for both feature sizes (84, the
// standard map; 13, the chroma map).
//
//   taskset -c 0 bench/distance-bench
//
// The ns_per_cell counter is the figure to compare; the arguments of each
// benchmark are (normalisation, feature size).

#include "DistanceMetric.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

const int band = 500;

// Conditioned-looking frames: non-negative, about half the elements zero (a
// rectified derivative), normalised to sum 1.
std::vector<std::vector<double>> makeFrames(int count, int featureSize, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<std::vector<double>> frames(size_t(count), std::vector<double>(size_t(featureSize), 0.0));
    for (std::vector<double> &f : frames) {
        double total = 0.0;
        for (double &v : f) {
            v = unit(rng) < 0.5 ? 0.0 : unit(rng);
            total += v;
        }
        for (double &v : f) {
            v = total > 0.0 ? v / total : 0.0;
        }
    }
    return frames;
}

struct Band {
    explicit Band(int featureSize) :
        own(makeFrames(16, featureSize, 1)),
        partners(makeFrames(band, featureSize, 2)) {
        // The matcher's ring in the batch layout; the band starts part way
        // into a tile.
        const int tiles = (first + band) / DistanceMetric::tileFrames + 1;
        layout.assign(size_t(tiles) * DistanceMetric::tileFrames * size_t(featureSize), 0.0);
        for (int n = 0; n < band; ++n) {
            for (int k = 0; k < featureSize; ++k) {
                layout[DistanceMetric::tileIndex(first + n, k, featureSize)] =
                    partners[size_t(n)][size_t(k)];
            }
        }
        out.assign(band, 0.0);
    }
    static const int first = 137;
    std::vector<std::vector<double>> own;
    std::vector<std::vector<double>> partners;
    std::vector<double> layout;
    std::vector<double> out;
};

DistanceMetric::DistanceNormalisation normOf(const benchmark::State &state)
{
    return DistanceMetric::DistanceNormalisation(state.range(0));
}

void setCounters(benchmark::State &state)
{
    state.SetItemsProcessed(int64_t(state.iterations()) * band);
    // A rate inverted is seconds per item; counting items in billions makes
    // it nanoseconds per cell.
    state.counters["ns_per_cell"] = benchmark::Counter(
        double(state.iterations()) * band * 1e-9,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void Reference(benchmark::State &state)
{
    const DistanceMetric metric(normOf(state));
    Band b(int(state.range(1)));
    size_t k = 0;
    for (auto _ : state) {
        const std::vector<double> &f1 = b.own[k++ % b.own.size()];
        for (int n = 0; n < band; ++n) {
            b.out[size_t(n)] = metric.calcDistance(f1, b.partners[size_t(n)]);
        }
        benchmark::DoNotOptimize(b.out.data());
        benchmark::ClobberMemory();
    }
    setCounters(state);
}

void lanes(benchmark::State &state, DistanceMetric::Implementation implementation)
{
    const DistanceMetric metric(normOf(state));
    Band b(int(state.range(1)));
    size_t k = 0;
    for (auto _ : state) {
        const std::vector<double> &f1 = b.own[k++ % b.own.size()];
        metric.calcDistances(f1.data(), int(f1.size()), b.layout.data(), Band::first, band,
                             b.out.data(), implementation);
        benchmark::DoNotOptimize(b.out.data());
        benchmark::ClobberMemory();
    }
    setCounters(state);
}

void Portable(benchmark::State &state)
{
    lanes(state, DistanceMetric::PortableImplementation);
}

void Avx2(benchmark::State &state)
{
    if (DistanceMetric::fastestImplementation() < DistanceMetric::Avx2Implementation) {
        state.SkipWithError("this processor has no AVX2");
        return;
    }
    lanes(state, DistanceMetric::Avx2Implementation);
}

void Avx512(benchmark::State &state)
{
    if (DistanceMetric::fastestImplementation() < DistanceMetric::Avx512Implementation) {
        state.SkipWithError("this processor has no AVX-512");
        return;
    }
    lanes(state, DistanceMetric::Avx512Implementation);
}

void arguments(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"norm", "size"});
    for (int norm = 0; norm < 3; ++norm) {
        for (int size : {84, 13}) {
            b->Args({norm, size});
        }
    }
}

BENCHMARK(Reference)->Apply(arguments);
BENCHMARK(Portable)->Apply(arguments);
BENCHMARK(Avx2)->Apply(arguments);
BENCHMARK(Avx512)->Apply(arguments);

} // namespace

BENCHMARK_MAIN();
