// duetto-align's command line and input checks, through the built binary:
// every mistake gets one line "duetto-align: <problem>" on stderr, nothing
// on stdout, and exit status 2 (command line) or 1 (inputs), never a crash.
// None of these runs reaches the alignment itself.

#include "AudioFiles.h"
#include "ToolRun.h"
#include "WavFile.h"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <filesystem>

using namespace tooltest;

namespace {

// One row of a parameterized suite: the arguments to run and the failure they must cause. The
// tables below fill it by position, so the member order is part of their meaning, and a row that
// stops after the message keeps prefixOnly false.
struct ErrorCase {
    // Becomes the last part of the test's name, so it must be unique within its suite and made
    // only of characters that GoogleTest accepts in names.
    const char *name;
    std::vector<std::string> args;
    int exitStatus;
    std::string message;      // the whole line, without "duetto-align: "
    bool prefixOnly = false;  // message is only the start of the line
};

// GoogleTest prints a failing parameter through this operator; without it the report would show
// the struct's raw bytes. It has to sit in the same namespace as ErrorCase to be found.
std::ostream &operator<<(std::ostream &os, const ErrorCase &c) { return os << c.name; }

// Shared by both error suites. The ASSERT lines return from this helper only, which is why it is
// void, and they come before the checks that depend on them: a run that timed out has no exit
// status worth comparing.
void expectOneErrorLine(const ToolResult &r, const ErrorCase &c)
{
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitStatus, c.exitStatus);
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> errLines = lines(r.err);
    // Guards the errLines[0] accesses below, and prints the whole of stderr when there are no
    // lines or several.
    ASSERT_EQ(errLines.size(), 1u) << r.err;
    const std::string expected = "duetto-align: " + c.message;
    if (c.prefixOnly) {
        // If the line is shorter than the expected start, substr yields the whole line, so the
        // comparison fails normally instead of throwing.
        EXPECT_EQ(errLines[0].substr(0, expected.size()), expected) << errLines[0];
        // The tool must add something of its own after the fixed start; a line that ends at the
        // opening bracket fails here.
        EXPECT_GT(errLines[0].size(), expected.size()) << "no reason given";
    } else {
        EXPECT_EQ(errLines[0], expected);
    }
}

// A tiny valid input, and files that are broken in one way each.
class InputFiles : public ::testing::Test {
protected:
    // Runs before each test in the derived suites too. A failed ASSERT here makes GoogleTest skip
    // the test body, so no case runs against half-made inputs. The PNG string is given its length,
    // 16, because it contains zero bytes: built from the bare literal it would end after the first
    // 8.
    void SetUp() override {
        dir = testScratchDir();
        good = dir + "/good.wav";
        ASSERT_TRUE(testaudio::writeWav(good, { testaudio::noise(1, 8000, 0.1f) }, 8000));
        ASSERT_TRUE(testaudio::writeWav(dir + "/no-samples.wav", { {} }, 8000));
        ASSERT_TRUE(testaudio::writeWav(dir + "/low-rate.wav", { testaudio::noise(2, 4000, 0.1f) }, 4000));
        writeTextFile(dir + "/empty.wav", "");
        writeTextFile(dir + "/notes.txt", "These are not the sounds you are looking for.\n");
        // A PNG signature and some bytes: a real file type libsndfile does not read.
        writeTextFile(dir + "/picture.wav", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) +
                                             std::string(200, '\x11'));
        // A directory with an audio file's name, so the tool has to look at the type of the entry
        // and not at its extension.
        std::filesystem::create_directory(dir + "/folder.wav");
    }
    std::string dir;
    std::string good;
};

}

TEST(AlignCli, HelpAndVersionSucceedWithoutTheRestOfTheLine)
{
    // The width 1000 is outside the range 1 to 60 that the usage cases below rely on, yet --help
    // must win: status 0 and nothing on stderr.
    const ToolResult help = runTool({ "--zone-width", "1000", "--help" });
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_EQ(help.err, "");
    // rfind with position 0 can match only at the start, so this means "begins with".
    EXPECT_EQ(help.out.rfind("Usage: duetto-align [OPTIONS] A B\n", 0), 0u) << help.out;

    const ToolResult version = runTool({ "--version" });
    EXPECT_EQ(version.exitStatus, 0);
    EXPECT_EQ(version.err, "");
    // The macro has to expand to a string literal, since it is joined to its neighbours at compile
    // time.
    EXPECT_EQ(version.out, "duetto-align " DUETTO_PROJECT_VERSION "\n");
}

class AlignUsageErrors : public ::testing::TestWithParam<ErrorCase> { };

TEST_P(AlignUsageErrors, OneLineAndExitStatus2)
{
    expectOneErrorLine(runTool(GetParam().args), GetParam());
}

// No fixture creates a.wav, b.wav or list.txt, so expecting status 2 also requires the command
// line to be judged before any input is opened. Parameter messages use the plug-in's identifier
// whichever spelling was typed: --zone-width 100 and --param zonewidth=0 both complain about
// "zonewidth". Values are given both as a separate argument and after an equals sign.
INSTANTIATE_TEST_SUITE_P(CommandLine, AlignUsageErrors, ::testing::Values(
    ErrorCase { "UnknownOption", { "--frobnicate", "a.wav", "b.wav" }, 2,
                "unknown option '--frobnicate' (see --help)" },
    ErrorCase { "OneFile", { "a.wav" }, 2, "expected two audio files, A and B (see --help)" },
    ErrorCase { "ThreeFiles", { "a.wav", "b.wav", "c.wav" }, 2,
                "expected two audio files, A and B (see --help)" },
    ErrorCase { "UnknownParameter", { "--param", "nosuch=1", "a.wav", "b.wav" }, 2,
                "unknown parameter 'nosuch' (see --help)" },
    ErrorCase { "ParamWithoutValue", { "--param", "zonewidth", "a.wav", "b.wav" }, 2,
                "--param needs IDENTIFIER=VALUE, not 'zonewidth'" },
    ErrorCase { "OptionAboveRange", { "--zone-width", "100", "a.wav", "b.wav" }, 2,
                "zonewidth 100 is outside its range 1 to 60" },
    ErrorCase { "ParamBelowRange", { "--param", "zonewidth=0", "a.wav", "b.wav" }, 2,
                "zonewidth 0 is outside its range 1 to 60" },
    ErrorCase { "FractionAboveRange", { "--diagonal-weight=2.5", "a.wav", "b.wav" }, 2,
                "diagonalweight 2.5 is outside its range 1 to 2" },
    ErrorCase { "FractionOfWholeNumber", { "--gradient-limit", "2.5", "a.wav", "b.wav" }, 2,
                "gradientlimit 2.5 is not a whole number" },
    ErrorCase { "SwitchOutOfRange", { "--param", "smooth=2", "a.wav", "b.wav" }, 2,
                "smooth 2 is outside its range 0 to 1" },
    ErrorCase { "NotANumber", { "--zone-width", "wide", "a.wav", "b.wav" }, 2,
                "zonewidth: 'wide' is not a number" },
    ErrorCase { "UnknownChoice", { "--frame-norm", "loud", "a.wav", "b.wav" }, 2,
                "framenorm: 'loud' is not one of none sum-to-1 long-term-average" },
    ErrorCase { "UnknownFormat", { "--format", "xml", "a.wav", "b.wav" }, 2,
                "unknown format 'xml' (csv or json)" },
    ErrorCase { "MissingValue", { "a.wav", "b.wav", "--zone-width" }, 2, "--zone-width needs a value" },
    ErrorCase { "ValueForSwitch", { "--no-smooth=1", "a.wav", "b.wav" }, 2, "--no-smooth takes no value" },
    ErrorCase { "NegativeTime", { "--at", "-1", "a.wav", "b.wav" }, 2, "--at: a time must not be negative" },
    ErrorCase { "AtWithJson", { "--at", "1", "--format", "json", "a.wav", "b.wav" }, 2,
                "--at prints plain times and cannot be combined with --format json" },
    ErrorCase { "NoJobs", { "--jobs", "0", "--batch", "list.txt" }, 2,
                "--jobs: '0' is not a number of jobs from 1 to 1024" },
    ErrorCase { "JobsWithoutBatch", { "--jobs", "2", "a.wav", "b.wav" }, 2,
                "--jobs needs --batch or --html" },
    ErrorCase { "BatchWithFiles", { "--batch", "list.txt", "a.wav" }, 2,
                "--batch takes no input files on the command line" },
    ErrorCase { "BatchWithPlot", { "--batch", "list.txt", "--plot", "p.svg" }, 2,
                "--plot cannot be used with --batch" }),
    [](const ::testing::TestParamInfo<ErrorCase> &info) { return std::string(info.param.name); });

// Takes only the parameter interface as its second base. TestWithParam would bring in a second
// ::testing::Test beside the one from InputFiles.
class AlignInputErrors : public InputFiles, public ::testing::WithParamInterface<ErrorCase> { };

// "@" in a case's arguments and message stands for the scratch folder.
std::string inScratch(std::string text, const std::string &dir)
{
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
        text.replace(at, 1, dir + "/");
        // Continues after the inserted path, so an "@" in the folder's own name is not expanded
        // again, which would never end. With dir "/tmp/x", "@good.wav" becomes "/tmp/x/good.wav"
        // and the search resumes at index 7, the "g".
        at += dir.size() + 1;
    }
    return text;
}

TEST_P(AlignInputErrors, OneLineAndExitStatus1)
{
    // A copy, because GetParam returns a const reference and both the arguments and the message,
    // which quotes the path, need the real folder.
    ErrorCase c = GetParam();
    for (std::string &a : c.args) a = inScratch(a, dir);
    c.message = inScratch(c.message, dir);
    expectOneErrorLine(runTool(c.args), c);
}

// Broken files appear as A in some cases and as B in others, with good.wav opposite, so the
// message must also name the right side. good.wav at 8000 Hz passes the 5000 Hz minimum that
// low-rate.wav fails. Two cases fix only the start of the line and leave the reason in brackets
// open.
INSTANTIATE_TEST_SUITE_P(Files, AlignInputErrors, ::testing::Values(
    ErrorCase { "MissingA", { "@missing.wav", "@good.wav" }, 1,
                "cannot open A '@missing.wav': No such file or directory" },
    ErrorCase { "MissingB", { "@good.wav", "@missing.wav" }, 1,
                "cannot open B '@missing.wav': No such file or directory" },
    ErrorCase { "Folder", { "@folder.wav", "@good.wav" }, 1, "cannot read A '@folder.wav': it is a folder" },
    ErrorCase { "EmptyFile", { "@good.wav", "@empty.wav" }, 1, "cannot read B '@empty.wav': the file is empty" },
    ErrorCase { "NoSamples", { "@no-samples.wav", "@good.wav" }, 1,
                "cannot read A '@no-samples.wav': it holds no audio" },
    ErrorCase { "Text", { "@good.wav", "@notes.txt" }, 1, "cannot read B '@notes.txt': not in a format libsndfile reads (", true },
    ErrorCase { "UnreadFormat", { "@picture.wav", "@good.wav" }, 1, "cannot read A '@picture.wav': not in a format libsndfile reads (", true },
    ErrorCase { "RateBelowMinimumA", { "@low-rate.wav", "@good.wav" }, 1,
                "A '@low-rate.wav' has a sample rate of 4000 Hz, below the plug-in's minimum of 5000 Hz" },
    ErrorCase { "RateBelowMinimumB", { "@good.wav", "@low-rate.wav" }, 1,
                "B '@low-rate.wav' has a sample rate of 4000 Hz, below the plug-in's minimum of 5000 Hz" },
    ErrorCase { "MissingBatchList", { "--batch", "@no-list.txt" }, 1,
                "cannot read the batch list '@no-list.txt': No such file or directory" }),
    [](const ::testing::TestParamInfo<ErrorCase> &info) { return std::string(info.param.name); });

TEST_F(InputFiles, FailedRunLeavesAnExistingOutputAsItWas)
{
    const std::string out = dir + "/kept.csv";
    writeTextFile(out, "old contents\n");
    // Counted after kept.csv is written, so the old output is part of both totals and only files
    // left by the run can change the number.
    const auto before = std::distance(std::filesystem::directory_iterator(dir),
                                      std::filesystem::directory_iterator());
    const ToolResult r = runTool({ "--output", out, "--plot", dir + "/kept.svg", good, dir + "/missing.wav" });
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(readFile(out), "old contents\n");
    EXPECT_FALSE(std::filesystem::exists(dir + "/kept.svg"));
    const auto after = std::distance(std::filesystem::directory_iterator(dir),
                                     std::filesystem::directory_iterator());
    EXPECT_EQ(after, before) << "a temporary file was left behind";
}

TEST_F(InputFiles, BatchReportsEveryBadLineWithItsNumberAndGoesOn)
{
    const std::string list = dir + "/bad-list.txt";
    writeTextFile(list,
        "# every pair here is broken\n"
        "\n"
        "good.wav \"unterminated.wav out1.csv\n"
        "good.wav out2.csv\n"
        "good.wav missing.wav out3.csv\n"
        "\"good.wav\"x missing.wav out4.csv\n");
    const ToolResult r = runTool({ "--batch", list, "--jobs", "2" });
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, "");
    std::vector<std::string> errLines = lines(r.err);
    // With two jobs the order of the messages is not fixed. After sorting, the summary comes first
    // because "4" sorts before "line"; the expected list must be kept in that byte order.
    std::sort(errLines.begin(), errLines.end());
    const std::vector<std::string> expected = {
        "duetto-align: 4 of 4 pairs failed",
        "duetto-align: line 3: a quote is not closed",
        "duetto-align: line 4: expected three or four fields (A B OUTPUT [LABELS]), found 2",
        "duetto-align: line 5: cannot open B '" + dir + "/missing.wav': No such file or directory",
        "duetto-align: line 6: text straight after a closing quote",
    };
    EXPECT_EQ(errLines, expected);
    // The output names in the list are relative, and like missing.wav in the message above they
    // are looked for beside the list.
    for (const char *out : { "out1.csv", "out2.csv", "out3.csv", "out4.csv" }) {
        EXPECT_FALSE(std::filesystem::exists(dir + "/" + out)) << out;
    }
}
