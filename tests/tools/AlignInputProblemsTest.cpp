// Inputs duetto-align must not silently mistake, through the built binary:
// a file that decodes short of what it declares is an error naming the file
// and the time where decoding stopped (or, with --allow-truncated, a
// warning), and inputs whose alignment means little (silent, not numbers,
// far shorter than the other) are aligned with a one-line warning.

#include "AudioFiles.h"
#include "TestInputs.h"
#include "ToolRun.h"
#include "WavFile.h"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <limits>

using namespace tooltest;

namespace {

class AlignInputProblems : public ::testing::Test {
protected:
    void SetUp() override {
        dir = testScratchDir();
        a = inputPath(dir, inputA);
    }

    // The test tune in a format, cut to the first half of its bytes.
    std::string truncated(const std::string &name, int sfFormat, int rate) const {
        const std::string whole = dir + "/whole-" + name;
        writeAudioFile(whole, { render(testTune(), rate, testTuneSec, testaudio::Timbre::Bright) },
                       rate, sfFormat);
        const std::string bytes = readFile(whole);
        const std::string path = dir + "/" + name;
        writeTextFile(path, bytes.substr(0, bytes.size() / 2));
        return path;
    }

    std::string dir;
    std::string a;
};

}

TEST_F(AlignInputProblems, TruncatedFilesAreRefusedUnlessAllowed)
{
    struct Case { const char *name; int sfFormat; int rate; const char *stop; };
    const std::vector<Case> cases = {
        // The WAV header promises the whole tune; libsndfile alone would
        // quietly read the half that is there.
        { "cut.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, "3.000 s of 6.000 s" },
        { "cut.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, " s of 6.000 s (" },
        { "cut.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, " s of 6.000 s" },
        // A cut Ogg stream has no last page, so its length is not known at all.
        { "cut.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, " s, and the file has no end" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string b = truncated(c.name, c.sfFormat, c.rate);
        const std::string problem = "B '" + b + "' is truncated or corrupt: decoding stopped at ";

        const ToolResult refused = runTool({ a, b });
        EXPECT_EQ(refused.exitStatus, 1);
        EXPECT_EQ(refused.out, "");
        const std::vector<std::string> errLines = lines(refused.err);
        ASSERT_EQ(errLines.size(), 1u) << refused.err;   // the decoder's own notes are not passed on
        EXPECT_EQ(errLines[0].rfind("duetto-align: " + problem, 0), 0u) << errLines[0];
        EXPECT_NE(errLines[0].find(c.stop), std::string::npos) << errLines[0];
        const std::string hint = "; --allow-truncated aligns what was read";
        EXPECT_EQ(errLines[0].substr(errLines[0].size() - hint.size()), hint);

        const ToolResult allowed = runTool({ "--allow-truncated", "--format", "json", a, b });
        EXPECT_EQ(allowed.exitStatus, 0) << allowed.err;
        const std::vector<std::string> warnLines = lines(allowed.err);
        ASSERT_EQ(warnLines.size(), 1u) << allowed.err;
        EXPECT_EQ(warnLines[0].rfind("duetto-align: warning: " + problem, 0), 0u) << warnLines[0];
        EXPECT_NE(allowed.out.find("\"duration_b_sec\": 2."), std::string::npos)
            << "the duration is what was read";
    }
}

TEST_F(AlignInputProblems, MeaninglessInputsAlignWithAWarning)
{
    const size_t frames = size_t(testTuneSec * 44100);
    const std::vector<float> tune = render(testTune(), 44100, testTuneSec, testaudio::Timbre::Bright);
    std::vector<float> quiet = tune;
    float peak = 0;
    for (float v : tune) peak = std::max(peak, std::fabs(v));
    for (float &v : quiet) v *= 0.0005f / peak;
    std::vector<float> someNaN = tune;
    for (size_t i = 1000; i < 1010; ++i) someNaN[i] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> allInfinite(frames, std::numeric_limits<float>::infinity());
    const int floatWav = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    writeAudioFile(dir + "/silent.wav", { std::vector<float>(frames, 0.0f) }, 44100, floatWav);
    writeAudioFile(dir + "/quiet.wav", { quiet }, 44100, floatWav);
    writeAudioFile(dir + "/some-nan.wav", { someNaN }, 44100, floatWav);
    writeAudioFile(dir + "/infinite.wav", { allInfinite }, 44100, floatWav);
    writeAudioFile(dir + "/snippet.wav", { std::vector<float>(tune.begin(), tune.begin() + 20000) },
                   44100, floatWav);

    struct Case { std::string b; std::string warning; };
    const std::vector<Case> cases = {
        { "silent.wav", "B '" + dir + "/silent.wav' is digital silence: the alignment is meaningless" },
        { "quiet.wav", "B '" + dir + "/quiet.wav' has no sound above -60 dBFS: the alignment is meaningless" },
        { "some-nan.wav", "B '" + dir + "/some-nan.wav' has 10 samples that are NaN or infinite; they were read as silence" },
        { "infinite.wav", "B '" + dir + "/infinite.wav' holds no numbers (every sample is NaN or infinite): the alignment is meaningless" },
        { "snippet.wav", "B '" + dir + "/snippet.wav' (0.454 s) covers less than a tenth of A (6.000 s): only the start of A can be matched" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.b);
        const ToolResult r = runTool({ "--no-refine", a, dir + "/" + c.b });
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_EQ(r.err, "duetto-align: warning: " + c.warning + "\n");
        EXPECT_EQ(r.out.rfind("time_a_sec,time_b_sec\n", 0), 0u);
        EXPECT_EQ(r.out.find("nan"), std::string::npos);
    }
}

TEST_F(AlignInputProblems, EveryLengthAlignsWithItself)
{
    // The plug-in ends a path one frame before the last frame with sound,
    // so inputs up to about 50 ms give it no points of its own.
    const std::vector<float> tune = render(testTune(), 44100, testTuneSec, testaudio::Timbre::Bright);
    for (const double ms : { 1.0, 20.0, 40.0, 47.0, 50.0, 60.0, 100.0 }) {
        SCOPED_TRACE(ms);
        const std::string path = dir + "/short.wav";
        const size_t frames = size_t(ms / 1000 * 44100);
        // From the first note on, so that the file holds sound.
        const size_t from = size_t(0.3 * 44100);
        ASSERT_TRUE(testaudio::writeWav(path, { std::vector<float>(tune.begin() + long(from),
                                                                   tune.begin() + long(from + frames)) }, 44100));
        const ToolResult r = runTool({ "--no-refine", path, path });
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_EQ(r.err, "");
        const std::vector<CsvRow> rows = parseCsv(r.out, "time_a_sec,time_b_sec");
        ASSERT_FALSE(rows.empty());
        for (const CsvRow &row : rows) EXPECT_EQ(row.first, row.second);
    }
}

TEST_F(AlignInputProblems, AtBeyondTheMatchedPartAgreesWithTheCsv)
{
    // B is the first 2 s of A: past them the path holds one file's last
    // frame while the other runs on, and --at must not read a match into that.
    const std::vector<float> tune = render(testTune(), 44100, testTuneSec, testaudio::Timbre::Bright);
    const std::string head = dir + "/head.wav";
    ASSERT_TRUE(testaudio::writeWav(head, { std::vector<float>(tune.begin(), tune.begin() + 2 * 44100) }, 44100));
    const std::vector<std::string> times = { "1.9", "1.95", "1.97", "1.99" };
    for (const bool headFirst : { true, false }) {
        SCOPED_TRACE(headFirst ? "A is the head" : "B is the head");
        std::vector<std::string> args;
        for (const std::string &t : times) {
            args.push_back("--at");
            args.push_back(t);
        }
        if (!headFirst) args.push_back("--reverse");
        args.push_back(headFirst ? head : a);
        args.push_back(headFirst ? a : head);
        const ToolResult r = runTool(args);
        ASSERT_EQ(r.exitStatus, 0) << r.err;
        const std::vector<std::string> got = lines(r.out);
        ASSERT_EQ(got.size(), times.size());
        for (size_t i = 0; i < times.size(); ++i) {
            EXPECT_NEAR(std::stod(got[i]), std::stod(times[i]), 0.021) << "--at " << times[i];
        }
    }
}

TEST_F(AlignInputProblems, LeadingSilenceBeforeAFirstNoteAtTimeZero)
{
    // The tune starts at once in one file; the other is the same after 2 s
    // of silence. The path may take the first note along the silence and
    // find the other's note only then; times there must still map to the
    // music, in either direction and with either file as A.
    struct Case { int rate; unsigned seed; };
    for (const Case &c : { Case { 8000, 3 }, Case { 22050, 1 }, Case { 44100, 1 } }) {
        SCOPED_TRACE(c.rate);
        const std::vector<float> tune =
            render(testaudio::makeTune(c.seed, 16, 0.4, 0.0), c.rate, 7.0, testaudio::Timbre::Bright);
        const std::string first = dir + "/first.wav";
        const std::string late = dir + "/late.wav";
        ASSERT_TRUE(testaudio::writeWav(first, { tune }, c.rate));
        ASSERT_TRUE(testaudio::writeWav(late, { testaudio::delayed(tune, c.rate, 2.0) }, c.rate));
        struct Run { std::vector<std::string> args; std::vector<double> expected; };
        const std::vector<Run> runs = {
            { { "--at", "0.1", "--at", "1", first, late }, { 2.1, 3.0 } },
            { { "--reverse", "--at", "2.1", "--at", "3", first, late }, { 0.1, 1.0 } },
            { { "--at", "2.1", "--at", "3", late, first }, { 0.1, 1.0 } },
            { { "--reverse", "--at", "0.1", "--at", "1", late, first }, { 2.1, 3.0 } },
        };
        for (const Run &run : runs) {
            SCOPED_TRACE(run.args[0] + " " + run.args[1]);
            const ToolResult r = runTool(run.args);
            ASSERT_EQ(r.exitStatus, 0) << r.err;
            const std::vector<std::string> got = lines(r.out);
            ASSERT_EQ(got.size(), run.expected.size());
            for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(std::stod(got[i]), run.expected[i], 0.06);
        }
    }
}

TEST_F(AlignInputProblems, DecoderNotesBecomeOneWarningInTheToolsWords)
{
    // An MP3 with bytes added after its last frame decodes whole, but its
    // decoder prints a note of its own on stderr.
    const std::string whole = dir + "/whole.mp3";
    writeAudioFile(whole, { render(testTune(), 44100, testTuneSec, testaudio::Timbre::Bright) }, 44100,
                   SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III);
    const std::string b = dir + "/added-to.mp3";
    writeTextFile(b, readFile(whole) + std::string(3000, 'U'));
    const ToolResult r = runTool({ a, b });
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, "duetto-align: warning: B '" + b + "': the decoder reported a problem, the first: "
                     "the stream size in its Xing header does not match the file (was it cut short or added to?)\n");
}
