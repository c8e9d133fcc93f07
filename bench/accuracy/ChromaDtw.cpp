/*
 * Turns two sample buffers into a time path in stages: chromaFrames cuts each into overlapping
 * windows and folds their spectra into twelve pitch classes, dtwPath finds the cheapest monotone
 * route through the frame distances, and alignChromaDtw scales the frame indices to seconds.
 * Framing and scaling both take the hop from chromaHopSize, so they need the same rate and
 * parameters for indices and seconds to agree. No state is kept between calls.
 */
#include "ChromaDtw.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>

namespace accuracy {

namespace {

// In-place iterative radix-2 transform; size must be a power of two.
void fft(std::vector<std::complex<double>> &x)
{
    const size_t n = x.size();
    // Reorders x by bit-reversed index. j is the reversal of i, advanced by carrying from the top
    // bit down: for n = 8, 1 swaps with 4 and 3 with 6. Without the i < j test the second visit
    // would undo each swap.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(x[i], x[j]);
    }
    // Each pass joins neighbouring transforms of length len / 2 into one of length len, which
    // works because of the reordering above.
    for (size_t len = 2; len <= n; len <<= 1) {
        const double angle = -2.0 * M_PI / double(len);
        const std::complex<double> step(std::cos(angle), std::sin(angle));
        for (size_t start = 0; start < n; start += len) {
            std::complex<double> w(1.0, 0.0);
            for (size_t k = 0; k < len / 2; ++k) {
                const std::complex<double> u = x[start + k];
                const std::complex<double> v = x[start + k + len / 2] * w;
                x[start + k] = u + v;
                x[start + k + len / 2] = u - v;
                w *= step;
            }
        }
    }
}

} // namespace

int
chromaWindowSize(double rate, const ChromaDtwParameters &params)
{
    // Doubling keeps the size a power of two, as fft requires. At 48000 Hz, 0.0929 s is 4459.2
    // samples, so the window becomes 8192.
    int size = 1;
    while (size < rate * params.windowSec) size *= 2;
    return size;
}

int
chromaHopSize(double rate, const ChromaDtwParameters &params)
{
    // At least 1, because chromaFrames divides by the hop.
    return std::max(1, chromaWindowSize(rate, params) / params.hopDivisor);
}

std::vector<Chroma>
chromaFrames(const std::vector<float> &samples, double rate, const ChromaDtwParameters &params)
{
    const int window = chromaWindowSize(rate, params);
    const int hop = chromaHopSize(rate, params);
    // One frame per whole hop plus the one centred on sample 0, so empty input still gives one
    // frame.
    const long frames = long(samples.size()) / hop + 1;

    std::vector<double> hann(window);
    for (int i = 0; i < window; ++i) hann[i] = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / window);

    // Pitch class of every bin in range, -1 outside.
    std::vector<int> pitchClass(window / 2 + 1, -1);
    // Starts at 1 because bin 0 has frequency 0, which has no logarithm.
    for (int k = 1; k <= window / 2; ++k) {
        const double hz = k * rate / window;
        if (hz < params.lowestHz || hz > params.highestHz) continue;
        // Nearest semitone, with 440 Hz as 69: 261.6 Hz gives 60, class 0. The second modulo keeps
        // negative numbers in 0 to 11.
        const long midi = std::lround(69.0 + 12.0 * std::log2(hz / 440.0));
        pitchClass[k] = int(((midi % 12) + 12) % 12);
    }

    std::vector<Chroma> out(frames);
    std::vector<std::complex<double>> buf(window);
    for (long f = 0; f < frames; ++f) {
        const long first = f * hop - window / 2;
        double energy = 0.0;
        for (int i = 0; i < window; ++i) {
            const long s = first + i;
            const double v = (s >= 0 && s < long(samples.size())) ? samples[s] : 0.0;
            // Energy is taken before the Hann weighting and includes the padded zeros, so frames
            // at the edges read quieter.
            energy += v * v;
            buf[i] = std::complex<double>(v * hann[i], 0.0);
        }
        Chroma c {};
        if (std::sqrt(energy / window) >= params.silenceRms) {
            fft(buf);
            for (int k = 0; k <= window / 2; ++k) {
                if (pitchClass[k] >= 0) c[pitchClass[k]] += std::norm(buf[k]);
            }
            double norm = 0.0;
            for (double v : c) norm += v * v;
            norm = std::sqrt(norm);
            // A sounding frame without energy in the bins in range stays all zero, and
            // cosineDistance then treats it as silent.
            if (norm > 0.0) {
                for (double &v : c) v /= norm;
            }
        }
        out[f] = c;
    }
    return out;
}

double
cosineDistance(const Chroma &x, const Chroma &y)
{
    double dot = 0.0, nx = 0.0, ny = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        dot += x[i] * y[i];
        nx += x[i] * x[i];
        ny += y[i] * y[i];
    }
    // Zero vectors are settled first, since the division below would be 0 / 0.
    if (nx == 0.0 && ny == 0.0) return 0.0;
    if (nx == 0.0 || ny == 0.0) return 1.0;
    return 1.0 - dot / std::sqrt(nx * ny);
}

std::vector<std::pair<int, int>>
dtwPath(const std::vector<Chroma> &a, const std::vector<Chroma> &b)
{
    std::vector<std::pair<int, int>> path;
    const size_t n = a.size(), m = b.size();
    if (n == 0 || m == 0) return path;

    // Directions: 0 diagonal, 1 from the previous frame of a, 2 from the
    // previous frame of b. Ties go to the diagonal, then to a.
    std::vector<uint8_t> step(n * m);
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> prev(m, inf), cur(m, inf);
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < m; ++j) {
            const double d = cosineDistance(a[i], b[j]);
            if (i == 0 && j == 0) {
                cur[j] = d;
                continue;
            }
            double best = inf;
            uint8_t dir = 0;
            if (i > 0 && j > 0) best = prev[j - 1];
            if (i > 0 && prev[j] < best) { best = prev[j]; dir = 1; }
            if (j > 0 && cur[j - 1] < best) { best = cur[j - 1]; dir = 2; }
            cur[j] = best + d;
            step[i * m + j] = dir;
        }
        // Two rows of costs are enough, because the way back is read from step. The old values
        // left in cur are overwritten before cur[j - 1] reads them.
        std::swap(prev, cur);
    }

    size_t i = n - 1, j = m - 1;
    path.emplace_back(int(i), int(j));
    while (i > 0 || j > 0) {
        // On an edge one direction remains, so it is forced; this keeps i and j from passing below
        // zero.
        const uint8_t dir = (i == 0) ? 2 : (j == 0) ? 1 : step[i * m + j];
        if (dir == 0) { --i; --j; }
        else if (dir == 1) --i;
        else --j;
        path.emplace_back(int(i), int(j));
    }
    std::reverse(path.begin(), path.end());
    return path;
}

std::vector<TimePair>
alignChromaDtw(const std::vector<float> &a, const std::vector<float> &b, double rate,
               const ChromaDtwParameters &params)
{
    const double hopSec = chromaHopSize(rate, params) / rate;
    std::vector<TimePair> out;
    for (const auto &p : dtwPath(chromaFrames(a, rate, params), chromaFrames(b, rate, params))) {
        out.emplace_back(p.first * hopSec, p.second * hopSec);
    }
    return out;
}

}
