// duetto-align on a long pair, aligned in windows (each a run of the
// plug-in of its own) and the windows' paths joined. The pair is short
// here: DUETTO_ALIGN_WINDOW_SEC shrinks the window, and with it the length
// above which a pair is windowed, so that the same pair can be aligned in
// one run (without it) and in windows, and the two paths compared.

#include "AudioFiles.h"
#include "ToolRun.h"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

using namespace tooltest;

namespace {

// duetto-align's path of a and b (the tool's defaults), with env set and
// DUETTO_ALIGN_WINDOW_SEC otherwise unset; the run must succeed, and what
// it said on standard error goes to err.
std::string align(const std::string &a, const std::string &b, const std::map<std::string, std::string> &env,
                  std::string *err = nullptr)
{
    RunSpec spec;
    spec.args = { a, b };
    spec.setEnv = env;
    spec.unsetEnv = { "DUETTO_ALIGN_WINDOW_SEC" };
    const ToolResult r = runTool(spec);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    if (err) {
        *err = r.err;
    } else {
        EXPECT_EQ(r.err, "");
    }
    return r.out;
}

// A's time mapped to B's along a path: linear between its points.
double bAt(const std::vector<CsvRow> &path, double timeASec)
{
    const auto after = std::lower_bound(path.begin(), path.end(), timeASec,
                                        [](const CsvRow &r, double t) { return r.first < t; });
    if (after == path.begin()) return after->second;
    if (after == path.end()) return path.back().second;
    const CsvRow &p = *(after - 1);
    if (after->first == p.first) return after->second;
    return p.second + (after->second - p.second) * (timeASec - p.first) / (after->first - p.first);
}

double shareWithin(const std::vector<double> &errors, double limitSec)
{
    return double(std::count_if(errors.begin(), errors.end(), [&](double e) { return e <= limitSec; })) /
           double(errors.size());
}

// Three sections of music in A, one after another (in floating point,
// with a few samples that are not numbers). B plays the first
// slower, pauses 3 s, plays 4 s of music A does not have, then the other
// two at tempos of their own. With 40 s windows (overlap 20 s; a pair is
// windowed from 53 s on) four windows follow the first, one starting in
// B's unmatched music just after its pause and joined past them.
TEST(AlignWindows, ALongPairIsAlignedInWindowsAsInOneRun)
{
    const std::string dir = testScratchDir();
    const int rate = 22050;
    struct Section {
        unsigned seed;
        double startASec;
        double startBSec;
        double ratio;   // B's duration over A's
    };
    const double sectionSec = 30.0;
    const std::vector<Section> sections = { { 11, 0.0, 0.0, 1.1 }, { 12, 30.0, 41.0, 0.9 }, { 13, 60.0, 69.0, 1.0 } };
    std::vector<testaudio::Note> notesA, notesB;
    std::vector<std::pair<double, double>> truth;   // onset in A, onset in B
    for (const Section &s : sections) {
        for (const testaudio::Note &n : testaudio::makeTune(s.seed, 80, 0.35, 0.5)) {
            testaudio::Note a = n, b = n;
            a.onsetSec += s.startASec;
            b.onsetSec = s.startBSec + n.onsetSec * s.ratio;
            b.durationSec *= s.ratio;
            notesA.push_back(a);
            notesB.push_back(b);
            truth.push_back({ a.onsetSec, b.onsetSec });
        }
    }
    for (testaudio::Note n : testaudio::makeTune(14, 10, 0.35, 0.2)) {
        n.onsetSec += 36.0;
        notesB.push_back(n);
    }
    const double secA = 3 * sectionSec, secB = 69.0 + sectionSec;
    const std::string a = dir + "/a.wav", b = dir + "/b.wav";
    // Three samples that are not numbers every 5 s of A, some of them where
    // windows overlap: each is counted once.
    std::vector<float> samplesA = testaudio::render(notesA, rate, secA, testaudio::Timbre::Bright);
    int nonNumbers = 0;
    for (size_t at = 0; at + 3 < samplesA.size(); at += size_t(5 * rate)) {
        for (size_t i = at; i < at + 3; ++i, ++nonNumbers) samplesA[i] = std::numeric_limits<float>::quiet_NaN();
    }
    writeAudioFile(a, { samplesA }, rate, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    writeAudioFile(b, { testaudio::render(notesB, rate, secB, testaudio::Timbre::Mellow) }, rate,
                   SF_FORMAT_WAV | SF_FORMAT_PCM_16);

    std::string saidOnce, saidInWindows;
    const std::string oneRun = align(a, b, {}, &saidOnce);
    const std::string windowed = align(a, b, { { "DUETTO_ALIGN_WINDOW_SEC", "40" } }, &saidInWindows);
    EXPECT_EQ(saidOnce, "duetto-align: warning: A '" + a + "' has " + std::to_string(nonNumbers) +
                            " samples that are NaN or infinite; they were read as silence\n");
    EXPECT_EQ(saidInWindows, saidOnce);
    const std::vector<CsvRow> whole = parseCsv(oneRun, "time_a_sec,time_b_sec");
    const std::vector<CsvRow> joined = parseCsv(windowed, "time_a_sec,time_b_sec");
    ASSERT_FALSE(joined.empty());

    // Forward, inside both inputs, and ending where the one run ends.
    for (size_t k = 1; k < joined.size(); ++k) {
        ASSERT_GE(joined[k].first, joined[k - 1].first) << "point " << k;
        ASSERT_GE(joined[k].second, joined[k - 1].second) << "point " << k;
    }
    EXPECT_GE(joined.front().first, 0.0);
    EXPECT_GE(joined.front().second, 0.0);
    EXPECT_LE(joined.back().first, secB);
    EXPECT_LE(joined.back().second, secB);
    EXPECT_NEAR(joined.back().first, whole.back().first, 0.1);
    EXPECT_NEAR(joined.back().second, whole.back().second, 0.1);

    // At every onset of A: as near B's onset as the one run is, and near
    // where the one run puts it.
    std::vector<double> errorsWhole, errorsJoined, apart;
    for (const auto &t : truth) {
        errorsWhole.push_back(std::fabs(bAt(whole, t.first) - t.second));
        errorsJoined.push_back(std::fabs(bAt(joined, t.first) - t.second));
        apart.push_back(std::fabs(bAt(joined, t.first) - bAt(whole, t.first)));
    }
    for (const double limit : { 0.05, 0.1, 0.2 }) {
        SCOPED_TRACE("within " + std::to_string(limit) + " s");
        EXPECT_GE(shareWithin(errorsWhole, limit), 0.8) << "the one run misses the music: the pair shows nothing";
        EXPECT_GE(shareWithin(errorsJoined, limit), shareWithin(errorsWhole, limit) - 0.02);
    }
    EXPECT_GE(shareWithin(apart, 0.05), 0.95);
}

// A window length that is not one is refused in one line, before any work.
TEST(AlignWindows, AWindowLengthThatIsNotOneIsRefused)
{
    const std::string dir = testScratchDir();
    const std::string a = dir + "/a.wav";
    writeAudioFile(a, { testaudio::render(testTune(), 22050, testTuneSec, testaudio::Timbre::Bright) }, 22050,
                   SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    for (const std::string value : { "ten", "0.5", "40s" }) {
        RunSpec spec;
        spec.args = { "-o", dir + "/path.csv", a, a };
        spec.setEnv = { { "DUETTO_ALIGN_WINDOW_SEC", value } };
        const ToolResult r = runTool(spec);
        EXPECT_EQ(r.exitStatus, 1) << value;
        EXPECT_EQ(r.err, "duetto-align: DUETTO_ALIGN_WINDOW_SEC is '" + value +
                             "': give a window length in seconds, from 1 to 1000000\n");
        EXPECT_EQ(r.out, "");
    }
    std::ifstream written(dir + "/path.csv");
    EXPECT_FALSE(written.good()) << "no output is written";
}

}
