// Times the whole aligner on generated music at 44.1 kHz with the default
// settings and reports seconds, the real-time factor and the peak resident
// memory, in two ways:
//
//   spectra  a DuettoPipeline fed with spectra, from the first spectrum to
//            the traced (smoothed) path; the windowed FFT that makes the
//            spectra is done here and not timed;
//   host     the built duetto-vamp module loaded through the host SDK with
//            its input-domain adapter: time-domain blocks in, the SDK's FFT
//            included in the time, the end-of-run features out.
//
// Performance A is a tune in a bright timbre, B the same tune in a mellow
// timbre with its tempo swaying by up to 16% around A's; both are cut to the
// same length. The music is rendered a few seconds at a time as the run
// goes, so that the audio itself takes next to no memory. Every run happens
// in a child process of its own, so that the peak resident memory it reports
// is its own. Run it on one core:
//
//   taskset -c 0 bench/pipeline-run                 1, 5, 10 and 20 minutes, both ways
//   taskset -c 0 bench/pipeline-run MINUTES [MODE]  one run (MODE spectra or host)
//   bench/pipeline-run MINUTES wav DIR              writes the pair as DIR/a.wav and
//                                                   DIR/b.wav (16-bit, mono) for timing
//                                                   duetto-align (bench/align_run.sh)

#include "DuettoPipeline.h"
#include "Finder.h"
#include "HostRun.h"
#include "Spectrum.h"
#include "Synth.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

const double rate = 44100.0;
const size_t blockSize = 2048;
const double beatSec = 0.25;

// Wall-clock time and the CPU time of this thread: on a busy machine the
// second is the fairer measure of what one core spends.
struct Times {
    double wall = 0.0;
    double cpu = 0.0;
};

Times now()
{
    timespec wall, cpu;
    clock_gettime(CLOCK_MONOTONIC, &wall);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    Times t;
    t.wall = double(wall.tv_sec) + 1e-9 * double(wall.tv_nsec);
    t.cpu = double(cpu.tv_sec) + 1e-9 * double(cpu.tv_nsec);
    return t;
}

void addSince(Times &total, const Times &start)
{
    const Times end = now();
    total.wall += end.wall - start.wall;
    total.cpu += end.cpu - start.cpu;
}

// The music of one channel, rendered segment by segment: each segment's
// notes are rendered on their own and overlap-added, so the samples before
// the next segment's start are final once a segment is in.
class MusicStream
{
public:
    MusicStream(std::vector<testaudio::Note> notes, double totalSec, testaudio::Timbre timbre) :
        m_notes(std::move(notes)), m_total(size_t(totalSec * rate)), m_timbre(timbre),
        m_tailSec(0.1) {
        for (const testaudio::Note &n : m_notes) {
            m_tailSec = std::max(m_tailSec, n.durationSec + 0.1);
        }
    }

    // The next count samples; zeros past the end.
    void read(float *out, size_t count) {
        while (m_rendered < std::min(m_position + count, m_total)) {
            renderSegment();
        }
        for (size_t k = 0; k < count; ++k, ++m_position) {
            out[k] = m_position < m_total ? m_buffer[m_position - m_bufferStart] : 0.0f;
        }
        // Forget what has been read.
        const size_t done = m_position - m_bufferStart;
        if (done > size_t(segmentSec * rate)) {
            m_buffer.erase(m_buffer.begin(), m_buffer.begin() + long(done));
            m_bufferStart = m_position;
        }
    }

    size_t length() const { return m_total; }

private:
    static constexpr double segmentSec = 4.0;

    void renderSegment() {
        const double start = double(m_rendered) / rate;
        std::vector<testaudio::Note> notes;
        while (m_next < m_notes.size() && m_notes[m_next].onsetSec < start + segmentSec) {
            testaudio::Note n = m_notes[m_next++];
            n.onsetSec = std::max(0.0, n.onsetSec - start);
            notes.push_back(n);
        }
        const std::vector<float> samples =
            testaudio::render(notes, rate, segmentSec + m_tailSec, m_timbre);
        const size_t offset = m_rendered - m_bufferStart;
        if (m_buffer.size() < offset + samples.size()) {
            m_buffer.resize(offset + samples.size(), 0.0f);
        }
        for (size_t k = 0; k < samples.size(); ++k) {
            m_buffer[offset + k] += samples[k];
        }
        m_rendered += size_t(segmentSec * rate);
    }

    std::vector<testaudio::Note> m_notes;
    size_t m_total;
    testaudio::Timbre m_timbre;
    double m_tailSec;
    size_t m_next = 0;
    size_t m_rendered = 0;       // samples before this are final
    size_t m_position = 0;       // next sample to read
    size_t m_bufferStart = 0;    // sample number of m_buffer[0]
    std::vector<float> m_buffer;
};

// Blocks of 2048 samples, one step apart, as a host cuts them.
class Blocks
{
public:
    Blocks(MusicStream &music, size_t step) : m_music(music), m_step(step),
                                              m_block(blockSize, 0.0f) {
        m_music.read(m_block.data(), blockSize);
    }
    bool done() const { return m_start >= m_music.length(); }
    const float *data() const { return m_block.data(); }
    void advance() {
        std::memmove(m_block.data(), m_block.data() + m_step, (blockSize - m_step) * sizeof(float));
        m_music.read(m_block.data() + blockSize - m_step, m_step);
        m_start += m_step;
    }
    size_t start() const { return m_start; }
private:
    MusicStream &m_music;
    size_t m_step;
    size_t m_start = 0;
    std::vector<float> m_block;
};

struct Pair {
    MusicStream a;
    MusicStream b;
};

Pair makePair(double minutes)
{
    const double totalSec = minutes * 60.0;
    const int noteCount = int(totalSec / beatSec) + 8;
    const std::vector<testaudio::Note> tune = testaudio::makeTune(5, noteCount, beatSec, 0.1);
    const double twoPi = 2.0 * M_PI;
    const std::vector<testaudio::Note> swaying = testaudio::retime(tune, [twoPi](double t) {
        return t + 1.2 * std::sin(twoPi * t / 47.0);
    });
    return Pair{MusicStream(tune, totalSec, testaudio::Timbre::Bright),
                MusicStream(swaying, totalSec, testaudio::Timbre::Mellow)};
}

struct Outcome {
    long frames = 0;
    long points = 0;
    Times run;   // all of the run
    Times end;   // of which the end: draining, checking, tracing
};


Outcome runSpectra(double minutes)
{
    Pair pair = makePair(minutes);
    const size_t step = size_t(std::lrint(rate * 0.02));
    // The plug-in's defaults at 44.1 kHz: a hop of 882 samples.
    Matcher::Parameters matchParams(float(step) / float(rate));
    DuettoPipeline pipeline(FeatureExtractor::Parameters(float(rate), int(blockSize)),
                            FeatureConditioner::Parameters(), matchParams);

    testaudio::HannSpectrum sa(blockSize), sb(blockSize);
    Blocks ba(pair.a, step), bb(pair.b, step);
    Outcome out;
    for (; !ba.done(); ba.advance(), bb.advance()) {
        const float *a = sa.of(ba.data());
        const float *b = sb.of(bb.data());
        const Times t0 = now();
        pipeline.feedFrequencyDomainAudio(a, b);
        addSince(out.run, t0);
        ++out.frames;
    }
    const Times t0 = now();
    pipeline.finish();
    std::vector<int> pathx, pathy;
    out.points = pipeline.getFinder()->retrievePath(true, pathx, pathy);
    addSince(out.end, t0);
    addSince(out.run, t0);
    return out;
}

Outcome runHost(double minutes)
{
    Pair pair = makePair(minutes);
    if (!std::getenv("VAMP_PATH")) {
        setenv("VAMP_PATH", DUETTO_BINARY_DIR, 1);
    }
    auto plugin = testhost::loadDuetto(float(rate));
    const size_t step = plugin->getPreferredStepSize();
    if (!plugin->initialise(2, step, blockSize)) {
        std::fprintf(stderr, "the plug-in refused to initialise\n");
        std::exit(1);
    }
    int pathOutput = -1;
    const Vamp::Plugin::OutputList outputs = plugin->getOutputDescriptors();
    for (size_t k = 0; k < outputs.size(); ++k) {
        if (outputs[k].identifier == "path") pathOutput = int(k);
    }

    Blocks ba(pair.a, step), bb(pair.b, step);
    Outcome out;
    for (; !ba.done(); ba.advance(), bb.advance()) {
        const float *buffers[2] = {ba.data(), bb.data()};
        const Vamp::RealTime t =
            Vamp::RealTime::frame2RealTime(long(ba.start()), unsigned(rate));
        const Times t0 = now();
        plugin->process(buffers, t);     // the per-block features are dropped
        addSince(out.run, t0);
        ++out.frames;
    }
    const Times t0 = now();
    Vamp::Plugin::FeatureSet remaining = plugin->getRemainingFeatures();
    addSince(out.end, t0);
    addSince(out.run, t0);
    out.points = long(remaining[pathOutput].size());
    return out;
}

// Writes one channel of the pair as a 16-bit mono WAV file, a few seconds
// at a time, so that an hour takes no more memory than a minute.
bool writeWav(MusicStream &music, const std::string &path)
{
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (!file) {
        std::perror(path.c_str());
        return false;
    }
    const uint32_t dataBytes = uint32_t(music.length() * 2);
    auto put32 = [file](uint32_t v) {
        const unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        std::fwrite(b, 1, 4, file);
    };
    auto put16 = [file](uint16_t v) {
        const unsigned char b[2] = {uint8_t(v), uint8_t(v >> 8)};
        std::fwrite(b, 1, 2, file);
    };
    std::fwrite("RIFF", 1, 4, file);
    put32(36 + dataBytes);
    std::fwrite("WAVEfmt ", 1, 8, file);
    put32(16);
    put16(1);                          // PCM
    put16(1);                          // mono
    put32(uint32_t(rate));
    put32(uint32_t(rate) * 2);         // bytes per second
    put16(2);                          // bytes per frame
    put16(16);
    std::fwrite("data", 1, 4, file);
    put32(dataBytes);
    std::vector<float> chunk(65536);
    std::vector<unsigned char> bytes(chunk.size() * 2);
    for (size_t done = 0; done < music.length();) {
        const size_t count = std::min(chunk.size(), music.length() - done);
        music.read(chunk.data(), count);
        for (size_t k = 0; k < count; ++k) {
            const float clipped = std::max(-1.0f, std::min(1.0f, chunk[k]));
            const int16_t v = int16_t(std::lrint(clipped * 32767.0f));
            bytes[2 * k] = uint8_t(uint16_t(v));
            bytes[2 * k + 1] = uint8_t(uint16_t(v) >> 8);
        }
        std::fwrite(bytes.data(), 1, count * 2, file);
        done += count;
    }
    const bool ok = std::fclose(file) == 0;
    if (!ok) std::perror(path.c_str());
    return ok;
}

int writePair(double minutes, const std::string &dir)
{
    Pair pair = makePair(minutes);
    return writeWav(pair.a, dir + "/a.wav") && writeWav(pair.b, dir + "/b.wav") ? 0 : 1;
}

double peakResidentMiB()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_maxrss) / 1024.0;
}

void printHeader()
{
    // Seconds of wall-clock time, then of CPU time; "end" is the part after
    // the last block (draining the queues, checking the band, tracing).
    std::printf("%7s %7s %6s %6s %8s %8s %8s %10s %10s %9s\n", "minutes", "mode", "frames",
                "points", "wall s", "cpu s", "end cpu", "x rt wall", "x rt cpu", "peak MiB");
}

int runOne(double minutes, const std::string &mode)
{
    Outcome out;
    if (mode == "spectra") {
        out = runSpectra(minutes);
    } else if (mode == "host") {
        out = runHost(minutes);
    } else {
        std::fprintf(stderr, "unknown mode %s (spectra or host)\n", mode.c_str());
        return 2;
    }
    std::printf("%7g %7s %6ld %6ld %8.3f %8.3f %8.3f %10.0f %10.0f %9.1f\n", minutes,
                mode.c_str(), out.frames, out.points, out.run.wall, out.run.cpu, out.end.cpu,
                minutes * 60.0 / out.run.wall, minutes * 60.0 / out.run.cpu, peakResidentMiB());
    std::fflush(stdout);
    return 0;
}

// One run in a child process, so that its peak memory is its own.
int runChild(double minutes, const std::string &mode)
{
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return 1;
    }
    if (child == 0) {
        std::exit(runOne(minutes, mode));
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::string(argv[2]) == "wav" && std::atof(argv[1]) > 0) {
        return writePair(std::atof(argv[1]), argv[3]);
    }
    if (argc > 3) {
        std::fprintf(stderr, "usage: %s [MINUTES [spectra|host]] | MINUTES wav DIR\n", argv[0]);
        return 2;
    }
    printHeader();
    if (argc >= 2) {
        const double minutes = std::atof(argv[1]);
        if (!(minutes > 0)) {
            std::fprintf(stderr, "MINUTES must be a positive number\n");
            return 2;
        }
        const std::string mode = argc == 3 ? argv[2] : "spectra";
        return runChild(minutes, mode);
    }
    int status = 0;
    for (const char *mode : {"spectra", "host"}) {
        for (double minutes : {1.0, 5.0, 10.0, 20.0}) {
            status |= runChild(minutes, mode);
        }
    }
    return status;
}
