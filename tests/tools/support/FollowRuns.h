#ifndef DUETTO_TEST_FOLLOWRUNS_H
#define DUETTO_TEST_FOLLOWRUNS_H

#include "Synth.h"
#include "ToolRun.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

// What the suites of duetto-follow share: the reference tune, performances
// of it rendered through known time maps, raw PCM of them, and the lines
// the follower prints.
namespace tooltest {

const int followRateHz = 44100;
// Samples between the follower's frames at 44.1 kHz (its 20 ms hop).
const size_t followHopSamples = 882;
const double followHopSec = 0.02;

// The reference: 30 notes, one every 0.4 s from 0.3 s, 12.5 s in all.
std::vector<testaudio::Note> referenceTune();
const double referenceTuneSec = 12.5;

// The notes at 44.1 kHz in the bright timbre, sec long.
std::vector<float> renderFollow(const std::vector<testaudio::Note> &notes, double sec);

void writeFloatWav(const std::string &path, const std::vector<float> &samples);

// Raw little-endian PCM of samples (16-bit or 32-bit float), each repeated
// on every channel.
std::string rawBytes(const std::vector<float> &samples, bool s16, int channels = 1);

struct Line {
    double liveSec;
    double referenceSec;
};

// The CSV lines (header checked).
std::vector<Line> parseLines(const std::string &out);

// The estimate in force at live time t: the last line at or before it.
double estimateAt(const std::vector<Line> &lines, double t);

// Share of the reference's onsets (from fromRefSec on) whose live onset,
// through liveOf, gets an estimate within toleranceSec of the onset.
double shareWithin(const std::vector<Line> &lines, const std::function<double(double)> &liveOf,
                   double toleranceSec, double fromRefSec = 1.0);

// Each test gets a folder of its own holding the reference (a float WAV).
class FollowFixture : public ::testing::Test {
protected:
    void SetUp() override;

    // A live performance: the tune through timeMap (or the notes given),
    // rendered totalSec long, with extra (added sample by sample) mixed in,
    // written as a float WAV; its samples are kept in m_samples.
    std::string live(const std::string &name, const std::function<double(double)> &timeMap,
                     double totalSec, const std::vector<float> &extra = {},
                     const std::vector<testaudio::Note> &notes = {});

    ToolResult follow(std::vector<std::string> args);

    // Runs a shell command line (with $F the follower and $D the scratch folder).
    ToolResult shell(const std::string &command);

    RunSpec followSpec(std::vector<std::string> args) const;

    std::string m_dir;
    std::string m_reference;
    std::vector<float> m_samples;   // the latest live performance
};

std::string followBinary();

// What the follower says on stderr once it follows standard input against
// the reference tune at reference.
std::string readyLine(const std::string &reference);

}

#endif
