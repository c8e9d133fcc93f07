// What duetto-align does to the files it is given as outputs, through the
// built binary: a regular file or a new name is replaced whole, keeping the
// permission bits; a symbolic link is written through to its target; a
// device or FIFO is written in place and stays what it was; an output that
// is an input, or two outputs that are one file, are refused before any
// work; and SIGINT or SIGTERM during a run leaves no temporary file and no
// progress bar behind.

#include "AudioFiles.h"
#include "TestInputs.h"
#include "ToolRun.h"
#include "WavFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

using namespace tooltest;
namespace fs = std::filesystem;

namespace {

// Temporary files the tool left in folder.
std::vector<std::string> temporariesIn(const std::string &folder)
{
    std::vector<std::string> found;
    for (const auto &entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // The marker may stand anywhere in the name, so out.csv.tmp-x would count. The listing
        // does not descend into subfolders, so a caller must ask about each folder it cares for.
        if (name.find(".tmp-") != std::string::npos) found.push_back(name);
    }
    return found;
}

// Waits until the tool has opened a temporary file in folder.
bool waitForTemporary(const std::string &folder, RunningTool &tool)
{
    // 60000 rounds with a 2 ms sleep give the tool at least two minutes before the wait gives up
    // and returns false.
    for (int i = 0; i < 60000; ++i) {
        if (!temporariesIn(folder).empty()) return true;
        // Zeroed because waitid with WNOHANG returns 0 both for a child that has ended and for one
        // still running; a nonzero si_pid tells them apart. WNOWAIT leaves the exit status in
        // place, so it can still be collected after this look. A tool that ended early thus stops
        // the wait at once.
        siginfo_t info {};
        if (waitid(P_PID, id_t(tool.pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Gives each test its own copies of two inputs in the scratch folder and a way to run the tool on
// them. SetUp fills the three strings before the test body starts, and the helpers rely on that.
class AlignOutputs : public ::testing::Test {
protected:
    void SetUp() override {
        dir = testScratchDir();
        a = inputPath(dir, inputA);
        b = inputPath(dir, lateStart().file);
    }

    // Runs the tool on a and b with the extra options placed before them, and returns its standard
    // output. Without -o that is the CSV itself; with -o to a file the tests expect an empty
    // string. The checks are EXPECT since ASSERT cannot be used in a function that returns a
    // value.
    std::string csvOf(const std::vector<std::string> &extra = {}) const {
        std::vector<std::string> args = extra;
        args.push_back(a);
        args.push_back(b);
        const ToolResult r = runTool(args);
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return r.out;
    }

    // Four minutes of the tune at 8 kHz: long enough to be stopped while it runs.
    std::string longInput() const {
        std::vector<testaudio::Note> notes;
        for (int r = 0; r < 40; ++r) {
            // Each note is taken by value, so the shift starts from the note's own onset in every
            // round: in round 3 a note at 0.5 s moves to 3 * testTuneSec + 0.5.
            for (auto n : testTune()) {
                n.onsetSec += r * testTuneSec;
                notes.push_back(n);
            }
        }
        const std::string path = dir + "/long-8k.wav";
        EXPECT_TRUE(testaudio::writeWav(path, { render(notes, 8000, 240.0, testaudio::Timbre::Bright) }, 8000));
        return path;
    }

    std::string dir;
    std::string a;
    std::string b;
};

}

TEST_F(AlignOutputs, EachKindOfTargetIsWrittenTheWayItNeeds)
{
    const std::string expected = csvOf();
    fs::create_directories(dir + "/elsewhere");

    // A regular file with its own permission bits: replaced, bits kept.
    const std::string kept = dir + "/kept.csv";
    writeTextFile(kept, "old\n");
    // 0640 differs from the 0644 a new file gets under the common umask 022, so a replacement that
    // did not carry the old bits over would show there.
    ASSERT_EQ(chmod(kept.c_str(), 0640), 0);
    // A symbolic link, relative, to a file in another folder; and a link to a link.
    const std::string target = dir + "/elsewhere/target.csv";
    writeTextFile(target, "old\n");
    // A relative link is resolved from the folder that holds the link, not from the working
    // folder, so this one points to dir/elsewhere/target.csv.
    fs::create_symlink("elsewhere/target.csv", dir + "/link.csv");
    fs::create_symlink("link.csv", dir + "/link-to-link.csv");
    // A link to a name not yet taken: the file is created where it points.
    fs::create_symlink("elsewhere/new.csv", dir + "/dangling.csv");

    for (const std::string &out : { kept, dir + "/link-to-link.csv", dir + "/dangling.csv" }) {
        SCOPED_TRACE(out);
        EXPECT_EQ(csvOf({ "-o", out }), "");
        // Reading follows links, so this comparison would also pass if a link had been replaced by
        // a regular file. The is_symlink checks below rule that out.
        EXPECT_EQ(readFile(out), expected);
    }
    struct stat st {};
    ASSERT_EQ(stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_TRUE(fs::is_symlink(dir + "/link.csv"));
    EXPECT_TRUE(fs::is_symlink(dir + "/link-to-link.csv"));
    EXPECT_TRUE(fs::is_symlink(dir + "/dangling.csv"));
    EXPECT_EQ(readFile(target), expected);
    EXPECT_EQ(readFile(dir + "/elsewhere/new.csv"), expected);
    // Both folders are searched, because a temporary could lie beside the link or beside the file
    // it points to.
    EXPECT_TRUE(temporariesIn(dir).empty());
    EXPECT_TRUE(temporariesIn(dir + "/elsewhere").empty());

    // A FIFO: written into, read by whoever listens, still a FIFO after.
    const std::string fifo = dir + "/pipe.csv";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string heard;
    // The reader runs in its own thread because opening a FIFO for writing blocks until someone
    // opens it for reading. readFile returns once the writing end is closed.
    std::thread reader([&]() { heard = readFile(fifo); });
    EXPECT_EQ(csvOf({ "-o", fifo }), "");
    // The join must come before heard is read: until then the other thread may still be writing to
    // it.
    reader.join();
    EXPECT_EQ(heard, expected);
    EXPECT_TRUE(fs::is_fifo(fifo));

    // A device: stays the device (this once made /dev/null a regular file as root).
    EXPECT_EQ(csvOf({ "-o", "/dev/null", "--plot", "/dev/null" }), "");
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    EXPECT_TRUE(temporariesIn("/dev").empty());
}

TEST_F(AlignOutputs, OutputsThatAreInputsOrEachOtherAreRefusedBeforeAnyWork)
{
    fs::create_directories(dir + "/sub");
    fs::create_symlink(a, dir + "/link-to-a.wav");
    const std::string labels = dir + "/m2.txt";
    writeTextFile(labels, "1.5\n");
    fs::create_symlink("m2.txt", dir + "/link-to-m2.txt");
    const std::string before = readFile(a);
    const std::string beforeB = readFile(b);
    // The message is the part after the program's prefix; the loop below adds the prefix and the
    // line break.
    struct Case { std::vector<std::string> args; std::string message; };
    const std::string isLabels = "' is the labels file '" + labels + "': refusing to overwrite it";
    // The same file is reached by its plain name, through a link and through "sub/..", so
    // comparing path strings would miss cases. For "-o" with a folder, the message names m2.txt
    // inside it: the check covers the name formed there. In the last case new.svg does not exist
    // yet, so two names must be found equal without a file to compare.
    const std::vector<Case> cases = {
        { { "--html", labels, "--labels", labels, a, b }, "--html '" + labels + isLabels },
        { { "--html", dir + "/link-to-m2.txt", "--labels", labels, a, b },
          "--html '" + dir + "/link-to-m2.txt" + isLabels },
        { { "--html", dir + "/sub/../m2.txt", "--labels", labels, a, b }, "--html '" + dir + "/sub/../m2.txt" + isLabels },
        { { "--labels", labels, "-o", dir + "/link-to-m2.txt", a, b }, "the output '" + dir + "/link-to-m2.txt" + isLabels },
        { { "--labels", labels, "-o", dir + "/", a, b }, "the output '" + labels + isLabels },
        { { "--labels", labels, "--plot", labels, a, b }, "--plot '" + labels + isLabels },
        { { "--labels", labels, "--plot", a, a, b }, "--plot '" + a + "' is the input A: refusing to overwrite it" },
        { { "-o", a, a, b }, "--output '" + a + "' is the input A: refusing to overwrite it" },
        { { "--plot", b, a, b }, "--plot '" + b + "' is the input B: refusing to overwrite it" },
        { { "-o", dir + "/link-to-a.wav", a, b },
          "--output '" + dir + "/link-to-a.wav' is the input A: refusing to overwrite it" },
        { { "-o", dir + "/sub/../" + inputA, a, b },
          "--output '" + dir + "/sub/../" + inputA + "' is the input A: refusing to overwrite it" },
        { { "-o", dir + "/new.svg", "--plot", dir + "/sub/../new.svg", a, b },
          "--output '" + dir + "/new.svg' and --plot '" + dir + "/sub/../new.svg' name the same file" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        const ToolResult r = runTool(c.args);
        EXPECT_EQ(r.exitStatus, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "duetto-align: " + c.message + "\n");
    }
    // The messages alone do not prove that nothing was written, so contents are compared with
    // those taken before the runs.
    EXPECT_EQ(readFile(a), before);
    EXPECT_EQ(readFile(b), beforeB);
    EXPECT_EQ(readFile(labels), "1.5\n");
    EXPECT_FALSE(fs::exists(dir + "/new.svg"));
    EXPECT_TRUE(temporariesIn(dir).empty());
}

TEST_F(AlignOutputs, BatchLinesThatWouldOverwriteAnInputTheListOrEachOther)
{
    const std::string list = dir + "/list.txt";
    const std::string listText =
        std::string(inputA) + " " + lateStart().file + " " + inputA + "\n" +
        inputA + " " + lateStart().file + " list.txt\n" +
        inputA + " " + lateStart().file + " out.csv\n" +
        inputA + " " + lateStart().file + " ./sub/../out.csv\n";
    fs::create_directories(dir + "/sub");
    writeTextFile(list, listText);
    const std::string before = readFile(a);
    const ToolResult r = runTool({ "--batch", list, "--jobs", "2" });
    EXPECT_EQ(r.exitStatus, 1);
    std::vector<std::string> errLines = lines(r.err);
    // Sorting makes the check independent of the order of the messages. The summary comes first
    // because the digit 3 sorts before the letter l.
    std::sort(errLines.begin(), errLines.end());
    EXPECT_EQ(errLines, (std::vector<std::string> {
        "duetto-align: 3 of 4 pairs failed",
        "duetto-align: line 1: the output '" + a + "' is its input A: refusing to overwrite it",
        "duetto-align: line 2: the output '" + list + "' is the batch list: refusing to overwrite it",
        "duetto-align: line 4: the output '" + dir + "/./sub/../out.csv' is also written by line 3",
    }));
    EXPECT_EQ(readFile(a), before);
    EXPECT_EQ(readFile(list), listText);
    // The one accepted pair must give the same bytes as a single run on the same inputs.
    EXPECT_EQ(readFile(dir + "/out.csv"), csvOf());
}

// The report a batch appends to is none of the files its list names, on
// any line, nor the list itself.
TEST_F(AlignOutputs, TheBatchReportIsNoFileOfTheList)
{
    const std::string list = dir + "/list.txt";
    const std::string listText = std::string(inputA) + " " + lateStart().file + " out.csv\n" +
                                 inputA + " " + lateStart().file + " out2.csv marks.txt\n";
    writeTextFile(list, listText);
    writeTextFile(dir + "/marks.txt", "1.5\n");
    const std::string before = readFile(b);
    const struct {
        std::string report;
        std::string is;
    } cases[] = {
        { list, "the batch list" },
        { b, "line 1's input B" },
        { dir + "/out.csv", "line 1's output" },
        { dir + "/sub/../out2.csv", "line 2's output" },
        { dir + "/marks.txt", "line 2's labels file" },
    };
    // The folder must exist for "sub/.." to resolve.
    fs::create_directories(dir + "/sub");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.report);
        // The run asks for one shard of two, yet the cases name files from both lines: the report
        // is checked against the whole list.
        const ToolResult r = runTool({ "--batch", list, "--report", c.report, "--shard", "1/2" });
        EXPECT_EQ(r.exitStatus, 2);
        EXPECT_EQ(r.err, "duetto-align: --report '" + c.report + "' is " + c.is + ": refusing to overwrite it\n");
    }
    EXPECT_EQ(readFile(list), listText);
    EXPECT_EQ(readFile(b), before);
    EXPECT_EQ(readFile(dir + "/marks.txt"), "1.5\n");
    // Neither output exists, so no pair was started before the refusal.
    EXPECT_FALSE(fs::exists(dir + "/out.csv"));
    EXPECT_FALSE(fs::exists(dir + "/out2.csv"));
}

TEST_F(AlignOutputs, InterruptedRunsRemoveTheirTemporariesAndEndByTheSignal)
{
    const std::string input = longInput();
    const std::string out = dir + "/out.csv";
    writeTextFile(out, "old\n");
    // Both rounds share one folder, so the second depends on the first leaving nothing behind: a
    // leftover temporary would end its wait too early.
    for (const int sig : { SIGINT, SIGTERM }) {
        SCOPED_TRACE(strsignal(sig));
        RunSpec spec;
        spec.args = { "--zone-width", "3", "-o", out, "--plot", dir + "/plot.svg", input, input };
        RunningTool tool(spec);
        // Signalling before a temporary exists would let the test pass with nothing to remove.
        ASSERT_TRUE(waitForTemporary(dir, tool));
        tool.sendSignal(sig);
        const ToolResult r = tool.finish();
        EXPECT_EQ(r.signal, sig);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(readFile(out), "old\n");
        EXPECT_FALSE(fs::exists(dir + "/plot.svg"));
        // The index is evaluated when the check fails, and then the list is not empty.
        EXPECT_TRUE(temporariesIn(dir).empty()) << temporariesIn(dir)[0];
    }
}

TEST_F(AlignOutputs, InterruptedBatchRemovesEveryPairsTemporary)
{
    const std::string input = longInput();
    std::string list;
    // All three lines read the file longInput wrote but have outputs of their own, out0.csv to
    // out2.csv, so the three jobs can run side by side without a clash.
    for (int i = 0; i < 3; ++i) list += "long-8k.wav long-8k.wav out" + std::to_string(i) + ".csv\n";
    writeTextFile(dir + "/list.txt", list);
    RunSpec spec;
    spec.args = { "--zone-width", "3", "--batch", dir + "/list.txt", "--jobs", "3" };
    RunningTool tool(spec);
    ASSERT_TRUE(waitForTemporary(dir, tool));
    tool.sendSignal(SIGTERM);
    const ToolResult r = tool.finish();
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_TRUE(temporariesIn(dir).empty());
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(fs::exists(dir + "/out" + std::to_string(i) + ".csv"));
}

TEST_F(AlignOutputs, InterruptionWipesTheProgressBar)
{
    const std::string input = longInput();
    RunSpec spec;
    spec.args = { "--zone-width", "3", input, input };
    spec.stderrOnTerminal = true;
    RunningTool tool(spec);
    // With no output file there is no temporary to wait for, so the bar's own text shows that the
    // run is under way.
    ASSERT_TRUE(tool.waitForTerminalText("aligning ["));
    tool.sendSignal(SIGINT);
    const ToolResult r = tool.finish();
    EXPECT_EQ(r.signal, SIGINT);
    // Guards the subtraction below, which would wrap around for a shorter text.
    ASSERT_GE(r.err.size(), 4u);
    // The four bytes are a carriage return and ESC [ K, which erases to the end of the line. They
    // must come last, so nothing may be drawn after the wipe.
    EXPECT_EQ(r.err.substr(r.err.size() - 4), "\r\033[K") << r.err;
}
