// Runs a four-hour pair of synthetic recordings through a DuettoPipeline at
// 22050 Hz with the plug-in's defaults (step 441, a 20 ms hop, a 10 s search
// zone: B = 500 frames) and prints, after every hour of audio and after the
// path has been traced, the peak resident memory next to what the cost band's
// size predicts.
//
// The recordings are made in the frequency domain, one spectrum per block,
// so that nothing but the aligner takes memory: a melody of notes with six
// harmonics each and an exponential decay, over a faint noise floor. B plays
// the same score as A with its tempo swaying by up to 7% (B's position in the
// score runs 20 s ahead of and behind A's over a 30-minute period), so the
// path wanders off the diagonal as it would between two performances.
//
// Prediction: a band row that has fallen B rows behind the newest keeps
// exactly its held cells, 13 bytes each (a double cost, a float distance and
// a direction byte); the newest B rows are held at their full allocated
// width, (maxRunCount + 1) x B cells; and each row has a few tens of bytes
// of bookkeeping (where its cells are, and its range in both matchers).
// Held cells are counted through the first matcher's column ranges.
//
//   bench/long-run [HOURS]     (default 4)

#include "DuettoPipeline.h"
#include "Finder.h"
#include "Matcher.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

const float rate = 22050.f;
const int fftSize = 2048;
const int bins = fftSize / 2 + 1;
const int step = 441;
const double hopSec = double(float(step) / rate);
const double beatSec = 0.4;

// Resident and peak resident memory of this process, bytes.
struct Memory {
    long long rss = 0;
    long long peak = 0;
};

Memory memoryNow()
{
    Memory m;
    std::ifstream status("/proc/self/status");
    std::string key;
    long long kb;
    while (status >> key) {
        if (key == "VmRSS:" && status >> kb) m.rss = kb * 1024;
        else if (key == "VmHWM:" && status >> kb) m.peak = kb * 1024;
    }
    return m;
}

// A performance of the score, one spectrum per block. position(t) is the
// score time reached at performance time t.
class Performance
{
public:
    Performance(std::vector<int> melody, double (*position)(double), unsigned noiseSeed) :
        m_melody(std::move(melody)), m_position(position), m_noise(noiseSeed),
        m_spectrum(2 * bins) { }

    const float *spectrumAt(long frame) {
        const double s = m_position(double(frame) * hopSec);
        const long note = long(std::floor(s / beatSec));
        const double age = s - double(note) * beatSec;
        const int pitch = m_melody[size_t(note % long(m_melody.size()))];
        const double f0 = 440.0 * std::pow(2.0, (pitch - 69) / 12.0);
        const double level = 30.0 * std::exp(-4.0 * age);
        for (float &v : m_spectrum) v = 0.001f * (m_uniform(m_noise) - 0.5f);
        for (int h = 1; h <= 6; ++h) {
            const int bin = int(std::lround(h * f0 * fftSize / rate));
            if (bin >= bins) break;
            m_spectrum[size_t(2 * bin)] += float(level / h);
        }
        return m_spectrum.data();
    }

private:
    std::vector<int> m_melody;
    double (*m_position)(double);
    std::mt19937 m_noise;
    std::uniform_real_distribution<float> m_uniform{0.f, 1.f};
    std::vector<float> m_spectrum;
};

double positionA(double t) { return t; }
double positionB(double t) { return t + 20.0 * std::sin(2.0 * M_PI * t / 1800.0); }

struct Band {
    long long rows = 0;
    long long heldCells = 0;
    long long predictedBytes = 0;
};

const long long cellBytes = 8 + 4 + 1;
const long long rowBookkeepingBytes = 40;

Band bandOf(Matcher *m1, int blockSize, int rowWidth)
{
    Band b;
    b.rows = m1->getFrameCount();
    long long retiredCells = 0;
    for (int i = 0; i < m1->getFrameCount(); ++i) {
        const std::pair<int, int> cols = m1->getColRange(i);
        b.heldCells += cols.second - cols.first;
        if (i < b.rows - blockSize) retiredCells += cols.second - cols.first;
    }
    const long long live = std::min<long long>(b.rows, blockSize);
    b.predictedBytes = retiredCells * cellBytes + live * rowWidth * cellBytes +
        b.rows * rowBookkeepingBytes;
    return b;
}

void report(const char *when, const Band &band, const Memory &base)
{
    const Memory m = memoryNow();
    std::printf("%-12s rows %9lld  held cells %11lld (%.0f per row)  predicted %8.1f MB"
                "  peak RSS %8.1f MB (%+.1f%%)\n",
                when, band.rows, band.heldCells,
                band.rows ? double(band.heldCells) / double(band.rows) : 0.0,
                double(band.predictedBytes) / 1e6,
                double(m.peak - base.peak) / 1e6,
                band.predictedBytes ?
                    100.0 * (double(m.peak - base.peak) / double(band.predictedBytes) - 1.0) : 0.0);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    const double hours = argc > 1 ? std::atof(argv[1]) : 4.0;
    const long framesPerHour = std::lround(3600.0 / hopSec);
    const long frames = std::lround(hours * 3600.0 / hopSec);

    std::mt19937 rng(17);
    const int scale[] = { 0, 2, 4, 5, 7, 9, 11, 12 };
    std::vector<int> melody(997);
    for (int &p : melody) p = 60 + scale[rng() % 8] + 12 * int(rng() % 2);
    Performance a(melody, positionA, 1), b(melody, positionB, 2);

    FeatureExtractor::Parameters fe(rate, fftSize);
    FeatureConditioner::Parameters fc;
    Matcher::Parameters mp(hopSec);
    const int blockSize = int(std::lrint(mp.blockTime / mp.hopTime));
    const int rowWidth = (mp.maxRunCount + 1) * blockSize;

    const Memory base = memoryNow();
    std::printf("%.2f h at %.0f Hz, hop %.4f s, B = %d frames, row width %d cells;"
                " memory from a base of %.1f MB\n",
                hours, double(rate), hopSec, blockSize, rowWidth, double(base.rss) / 1e6);

    DuettoPipeline pipeline(fe, fc, mp);
    Matcher *m1 = &pipeline.getMatcher1();
    for (long n = 0; n < frames; ++n) {
        pipeline.feedFrequencyDomainAudio(a.spectrumAt(n), b.spectrumAt(n));
        if ((n + 1) % framesPerHour == 0) {
            const std::string when = "hour " + std::to_string((n + 1) / framesPerHour);
            report(when.c_str(), bandOf(m1, blockSize, rowWidth), base);
        }
    }

    pipeline.finish();
    std::vector<int> pathx, pathy;
    const int len = pipeline.getFinder()->retrievePath(true, pathx, pathy);
    report("path traced", bandOf(m1, blockSize, rowWidth), base);
    std::printf("path of %d points, ending at B frame %d, A frame %d\n",
                len, len ? pathx[size_t(len - 1)] : -1, len ? pathy[size_t(len - 1)] : -1);
    return 0;
}
