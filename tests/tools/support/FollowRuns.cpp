/*
 * Makes the follower's inputs and reads back what it prints. SetUp renders the reference tune into
 * the test's own folder; live then writes a performance of that tune, follow or shell runs the
 * program, and parseLines turns its CSV into pairs that estimateAt and shareWithin score. Both the
 * rendering and the scoring start from referenceTune, so the known onsets and the audio stay in
 * step.
 */
#include "FollowRuns.h"

#include "AudioFiles.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tooltest {

using testaudio::Note;

std::string followBinary() { return DUETTO_FOLLOW_BINARY; }

std::string readyLine(const std::string &reference)
{
    // The length is spelled out here, so it has to change together with referenceTuneSec.
    return "duetto-follow: ready: following standard input against reference '" + reference + "' (12.500 s)\n";
}

std::vector<Note> referenceTune() { return testaudio::makeTune(23, 30, 0.4, 0.3); }

std::vector<float> renderFollow(const std::vector<Note> &notes, double sec)
{
    return testaudio::render(notes, followRateHz, sec, testaudio::Timbre::Bright);
}

void writeFloatWav(const std::string &path, const std::vector<float> &samples)
{
    writeAudioFile(path, { samples }, followRateHz, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
}

std::string rawBytes(const std::vector<float> &samples, bool s16, int channels)
{
    std::string bytes;
    for (float v : samples) {
        for (int c = 0; c < channels; ++c) {
            if (s16) {
                // The upper clamp is one step below 1.0, because 1.0 * 32768 would not fit in 16
                // bits. So 1.0 becomes 32767, -1.0 becomes -32768 and 0.5 becomes 16384.
                const int16_t x = int16_t(std::lrint(std::max(-1.0f, std::min(v, 32767.0f / 32768.0f)) * 32768.0f));
                // Low byte first by shifting, which gives little-endian output whatever the host's
                // byte order.
                bytes += char(uint16_t(x) & 0xff);
                bytes += char(uint16_t(x) >> 8);
            } else {
                uint32_t bits;
                std::memcpy(&bits, &v, 4);
                for (int b = 0; b < 4; ++b) bytes += char((bits >> (8 * b)) & 0xff);
            }
        }
    }
    return bytes;
}

std::vector<Line> parseLines(const std::string &out)
{
    std::vector<Line> result;
    for (const CsvRow &row : parseCsv(out, "live_sec,reference_sec")) result.push_back({ row.first, row.second });
    return result;
}

double estimateAt(const std::vector<Line> &lines, double t)
{
    // Stays 0 when t comes before the first line. The loop stops at the first later line, so the
    // lines must be in order of live time.
    double estimate = 0.0;
    for (const Line &l : lines) {
        if (l.liveSec > t) break;
        estimate = l.referenceSec;
    }
    return estimate;
}

double shareWithin(const std::vector<Line> &lines, const std::function<double(double)> &liveOf,
                   double toleranceSec, double fromRefSec)
{
    int near = 0;
    int all = 0;
    for (const Note &n : referenceTune()) {
        // With the default of 1.0 s the onsets at 0.3 and 0.7 s are left out, and 28 of the 30
        // notes count.
        if (n.onsetSec < fromRefSec) continue;
        ++all;
        if (std::fabs(estimateAt(lines, liveOf(n.onsetSec)) - n.onsetSec) <= toleranceSec) ++near;
    }
    // No onset in range gives 0 instead of a division by zero.
    return all ? double(near) / all : 0.0;
}

void FollowFixture::SetUp()
{
    m_dir = testScratchDir();
    m_reference = m_dir + "/reference.wav";
    writeFloatWav(m_reference, renderFollow(referenceTune(), referenceTuneSec));
}

std::string FollowFixture::live(const std::string &name, const std::function<double(double)> &timeMap,
                                double totalSec, const std::vector<float> &extra,
                                const std::vector<Note> &notes)
{
    // Notes that are passed in replace the retimed tune, and timeMap is then not used.
    std::vector<float> samples =
        renderFollow(notes.empty() ? testaudio::retime(referenceTune(), timeMap) : notes, totalSec);
    // Only the overlap is mixed: a longer extra is cut off at totalSec, a shorter one leaves the
    // rest as rendered.
    for (size_t i = 0; i < std::min(samples.size(), extra.size()); ++i) samples[i] += extra[i];
    writeFloatWav(m_dir + "/" + name, samples);
    m_samples = samples;
    return m_dir + "/" + name;
}

RunSpec FollowFixture::followSpec(std::vector<std::string> args) const
{
    RunSpec spec;
    spec.binary = followBinary();
    spec.args = std::move(args);
    return spec;
}

ToolResult FollowFixture::follow(std::vector<std::string> args)
{
    return runTool(followSpec(std::move(args)));
}

ToolResult FollowFixture::shell(const std::string &command)
{
    RunSpec spec;
    spec.binary = "/bin/sh";
    spec.args = { "-c", command };
    spec.setEnv["F"] = followBinary();
    spec.setEnv["D"] = m_dir;
    return runTool(spec);
}

}
