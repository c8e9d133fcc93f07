// Runs a coupled matcher pair over ten minutes of random 84-element frames
// per performance at a 20 ms hop (30000 frames each, default parameters,
// B = 500), fed in the feeder's pattern, and reports what the cost band
// costs: bytes of cell storage per held cell and the peak resident memory.

#include "Matcher.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

namespace {

const int framesPerSide = 30000;
const int featureSize = 84;
const double hopSec = 0.02;

// What the first matcher's band costs.
struct Usage {
    long long heldCells = 0;
    long long bytes = 0;         // cell storage plus per-row bookkeeping
    long long fullRowBytes = 0;  // the B newest rows at full width
    long long retiredCells = 0;  // held cells of the rows B or more behind
    long long retiredBytes = 0;  // the chunks that hold them, as far as filled
};

const int cellBytes = int(CostBand::cellBytes);

Usage usageOf(Matcher &m1)
{
    Usage u;
    const int rows = m1.getFrameCount();
    for (int i = 0; i < rows; ++i) {
        const std::pair<int, int> range = m1.getColRange(i);
        const long long held = range.second - range.first;
        u.heldCells += held;
        if (i < rows - m1.getBlockSize()) {
            u.retiredCells += held;
        }
    }
    const CostBand &band = m1.band();
    u.retiredBytes = (long long)band.retiredBytes();
    u.bytes = (long long)band.storageBytes();
    u.fullRowBytes = (long long)m1.getBlockSize() * band.rowWidth() * cellBytes;
    return u;
}

// One performance: random frames made as they are consumed, so that the
// input itself takes no memory.
class Source
{
public:
    explicit Source(unsigned seed) : m_rng(seed), m_value(0.0, 1.0) { }
    std::vector<double> next() {
        std::vector<double> frame(featureSize);
        for (double &v : frame) {
            v = m_value(m_rng);
        }
        return frame;
    }
private:
    std::mt19937 m_rng;
    std::uniform_real_distribution<double> m_value;
};

// The feeder's decisions, with a stand-in for the path finder that keeps
// the two performances within a few frames of each other.
class Feeder
{
public:
    Feeder(Matcher &m1, Matcher &m2) : m_m1(m1), m_m2(m2), m_a(1), m_b(2), m_choice(7) { }

    void addBlock() {
        ++m_q1;
        ++m_q2;
        while (m_q1 > 0 && m_q2 > 0) {
            feedBlock();
        }
    }

    void finish() {
        while (m_q1 > 0 || m_q2 > 0) {
            feedBlock();
        }
    }

private:
    void feed1() { m_m1.consumeFeatureVector(m_a.next()); --m_q1; }
    void feed2() { m_m2.consumeFeatureVector(m_b.next()); --m_q2; }

    void feedBlock() {
        if (m_q1 == 0) {
            feed2();
        } else if (m_q2 == 0) {
            feed1();
        } else if (m_m1.getFrameCount() < m_m1.getBlockSize()) {
            feed1();
            feed2();
        } else if (m_m1.isOverrunning()) {
            feed2();
        } else if (m_m2.isOverrunning()) {
            feed1();
        } else {
            const int lead = m_m1.getFrameCount() - m_m2.getFrameCount();
            const unsigned r = m_choice() % 3;
            if (lead > 2 || (lead >= -2 && r == 0)) {
                feed2();
            } else if (lead < -2 || r == 1) {
                feed1();
            } else {
                feed1();
                feed2();
            }
        }
    }

    Matcher &m_m1;
    Matcher &m_m2;
    Source m_a;
    Source m_b;
    std::mt19937 m_choice;
    int m_q1 = 0;
    int m_q2 = 0;
};

} // namespace

int main()
{
    const Matcher::Parameters params(hopSec);
    Matcher m1(params, nullptr);
    Matcher m2(params, &m1);
    m1.setOtherMatcher(&m2);

    const auto start = std::chrono::steady_clock::now();
    Feeder feeder(m1, m2);
    for (int block = 0; block < framesPerSide; ++block) {
        feeder.addBlock();
    }
    feeder.finish();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const Usage u = usageOf(m1);
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);

    const double mib = 1024.0 * 1024.0;
    const double bound = double(u.heldCells) * cellBytes + double(u.fullRowBytes);
    std::printf("frames: %d + %d of %d elements, hop %g s, B = %d, maxRunCount %d\n",
                m1.getFrameCount(), m2.getFrameCount(), featureSize, hopSec,
                m1.getBlockSize(), params.maxRunCount);
    std::printf("held cells: %lld (%.1f per row) at %d bytes each\n", u.heldCells,
                double(u.heldCells) / m1.getFrameCount(), cellBytes);
    std::printf("band storage: %.1f MiB\n", double(u.bytes) / mib);
    std::printf("bytes per held cell: %.3f overall, %.3f in the retired rows\n",
                double(u.bytes) / double(u.heldCells),
                double(u.retiredBytes) / double(u.retiredCells));
    std::printf("held cells x %d + B rows at full width: %.1f MiB; band storage is %.2f%% of it\n",
                cellBytes, bound / mib, 100.0 * double(u.bytes) / bound);
    std::printf("peak resident memory: %.1f MiB\n", double(ru.ru_maxrss) / 1024.0);
    std::printf("time: %.2f s\n", seconds);
    return 0;
}
