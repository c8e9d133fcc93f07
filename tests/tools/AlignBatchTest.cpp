// duetto-align --batch through the built binary: pairs aligned in
// parallel, each output exactly what a single run of that pair writes, a
// bad pair reported with its line number without stopping the others, and
// the exit status telling whether any failed.

#include "TestInputs.h"
#include "ToolRun.h"
#include "WavFile.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

using namespace tooltest;
namespace fs = std::filesystem;

namespace {

// Runs the tool in batch mode on list files written to a scratch folder, then compares the files
// it leaves with what single runs of the same pairs print. The fixture holds the scratch folder
// and the inputs folder inside it, set before each test. Most tests write a list, run it, check
// exit status and error text, and then read the outputs. Together they cover list syntax, failing
// pairs, shared options, sharding with resume and report, and the rejection of wrong options.
class AlignBatch : public ::testing::Test {
protected:
    void SetUp() override {
        dir = testScratchDir();
        inputs = dir + "/inputs";
    }

    // Standard output of a single run, the reference for a batch output file. EXPECT is used
    // because ASSERT cannot return from a function with a value; after a failure the text is still
    // returned and compared.
    static std::string single(const std::vector<std::string> &args) {
        const ToolResult r = runTool(args);
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        return r.out;
    }

    std::string input(const std::string &name) const { return inputPath(inputs, name); }

    std::string inputs;
    std::string dir;
};

}

TEST_F(AlignBatch, ThreePairsOneBadTheOthersStillWritten)
{
    // Paths with spaces, quoted, and relative to the list's folder.
    fs::create_directories(dir + "/sub dir");
    fs::copy_file(input(inputA), dir + "/sub dir/a copy.wav");
    writeTextFile(dir + "/list.txt",
        "# A B OUTPUT\n"
        + input(inputA) + " " + input(slowFlac().file) + " slow.csv\n"
        + input(inputA) + "\t" + dir + "/missing.wav\tmissing.csv\n"
        "\n"
        "\"sub dir/a copy.wav\" \"" + input(lateStart().file) + "\" \"out \\\"3\\\".csv\"\n");

    const ToolResult r = runTool({ "--batch", dir + "/list.txt", "--jobs", "3" });
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, "");
    // Sorted so that the comparison does not depend on the order in which the messages were
    // written.
    std::vector<std::string> errLines = lines(r.err);
    std::sort(errLines.begin(), errLines.end());
    EXPECT_EQ(errLines, (std::vector<std::string> {
        "duetto-align: 1 of 3 pairs failed",
        "duetto-align: line 3: cannot open B '" + dir + "/missing.wav': No such file or directory",
    }));

    EXPECT_EQ(readFile(dir + "/slow.csv"), single({ input(inputA), input(slowFlac().file) }));
    EXPECT_EQ(readFile(dir + "/out \"3\".csv"), single({ input(inputA), input(lateStart().file) }));
    EXPECT_FALSE(fs::exists(dir + "/missing.csv"));
}

TEST_F(AlignBatch, ListOnStdinInJsonWithSerialisedRuns)
{
    writeTextFile(dir + "/list.txt",
        input(inputA) + " " + input(fastStereo().file) + " fast.json\n" +
        input(inputA) + " " + input(inputA) + " same.json\n");
    RunSpec spec;
    spec.args = { "--batch", "-", "--format", "json", "--serialise" };
    spec.stdinPath = dir + "/list.txt";
    // A list read from standard input has no folder of its own to the tool, so the working
    // directory is set to where the relative output names are expected.
    spec.workingDir = dir;
    const ToolResult r = runTool(spec);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");

    for (const char *name : { "fast.json", "same.json" }) {
        SCOPED_TRACE(name);
        const nlohmann::json j = nlohmann::json::parse(readFile(dir + "/" + name));
        EXPECT_EQ(j.at("a"), input(inputA));
        EXPECT_EQ(j.at("parameters").at("serialise"), 1);
        EXPECT_GT(j.at("path").at("time_a_sec").size(), 100u);
    }
    const nlohmann::json same = nlohmann::json::parse(readFile(dir + "/same.json"));
    // A recording aligned with itself must give the diagonal, so both time columns are equal.
    EXPECT_EQ(same.at("path").at("time_a_sec"), same.at("path").at("time_b_sec"));
}

TEST_F(AlignBatch, ReverseAndParametersApplyToEveryPair)
{
    writeTextFile(dir + "/list.txt",
        input(inputA) + " " + input(slowFlac().file) + " one.csv\n" +
        input(inputA) + " " + input(lateStart().file) + " two.csv\n");
    const ToolResult r = runTool({ "--batch", dir + "/list.txt", "--reverse", "--no-smooth" });
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(dir + "/one.csv"),
              single({ "--reverse", "--no-smooth", input(inputA), input(slowFlac().file) }));
    EXPECT_EQ(readFile(dir + "/two.csv"),
              single({ "--reverse", "--no-smooth", input(inputA), input(lateStart().file) }));
}

TEST_F(AlignBatch, ShardsSplitTheListAndResumeSkipsWhatIsDone)
{
    // Five pairs; the third fails.
    std::string list;
    for (int i = 1; i <= 5; ++i) {
        // Odd pairs use the late start and even ones the reference itself, except pair 3, whose B
        // does not exist.
        const std::string b = i == 3 ? dir + "/missing.wav" : input(i % 2 ? lateStart().file : inputA);
        list += input(inputA) + " " + b + " out" + std::to_string(i) + ".csv\n";
        if (i == 2) list += "# a comment is not a pair\n";
    }
    writeTextFile(dir + "/list.txt", list);
    const std::string report = dir + "/report.jsonl";

    // Shard 2 of 2 takes the 2nd and 4th pairs, shard 1 the others.
    const ToolResult second = runTool({ "--batch", dir + "/list.txt", "--shard", "2/2", "--report", report });
    // The failing pair is the third and belongs to shard 1, so this shard succeeds.
    EXPECT_EQ(second.exitStatus, 0) << second.err;
    EXPECT_TRUE(fs::exists(dir + "/out2.csv"));
    EXPECT_TRUE(fs::exists(dir + "/out4.csv"));
    for (const char *other : { "out1.csv", "out5.csv" }) EXPECT_FALSE(fs::exists(dir + "/" + other));

    // Both shards and the resumed run name the same report, which has to grow with each run; the
    // row count below relies on it.
    const ToolResult first = runTool({ "--batch", dir + "/list.txt", "--shard", "1/2", "--report", report,
                                       "--jobs", "3" });
    EXPECT_EQ(first.exitStatus, 1);
    EXPECT_EQ(readFile(dir + "/out5.csv"), single({ input(inputA), input(lateStart().file) }));

    // Run again whole with --resume: only the failed pair is tried.
    writeTextFile(dir + "/out1.csv", "kept\n");
    const ToolResult resumed = runTool({ "--batch", dir + "/list.txt", "--resume", "--report", report });
    EXPECT_EQ(resumed.exitStatus, 1);
    // One line for the failed pair and one for the summary; skipped pairs print nothing.
    EXPECT_EQ(lines(resumed.err).size(), 2u) << resumed.err;
    // The placeholder replaced a finished output before this run. Aligning pair 1 again would have
    // overwritten it.
    EXPECT_EQ(readFile(dir + "/out1.csv"), "kept\n");

    // One JSON line per pair and run, each run's in list order.
    std::vector<nlohmann::json> rows;
    for (const std::string &line : lines(readFile(report))) rows.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(rows.size(), 2u + 3u + 5u);
    const std::vector<int> lineNumbers = { 2, 5, 1, 4, 6, 1, 2, 4, 5, 6 };
    const std::vector<std::string> statuses = { "aligned", "aligned", "aligned", "failed", "aligned",
                                                "skipped", "skipped", "failed", "skipped", "skipped" };
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        const nlohmann::json &row = rows[i];
        EXPECT_EQ(row.at("line"), lineNumbers[i]);
        EXPECT_EQ(row.at("status"), statuses[i]);
        EXPECT_EQ(row.at("a"), input(inputA));
        // rfind from position 0 is a prefix test: the report holds the output's full path though
        // the list names it relatively.
        EXPECT_EQ(row.at("output").get<std::string>().rfind(dir + "/out", 0), 0u);
        EXPECT_GE(row.at("seconds").get<double>(), 0.0);
        EXPECT_GT(row.at("peak_memory_mib").get<double>(), 0.0);
        if (statuses[i] == "aligned") {
            EXPECT_TRUE(row.at("error").is_null());
            EXPECT_NEAR(row.at("duration_a_sec").get<double>(), 6.0, 1e-6);
            EXPECT_GT(row.at("duration_b_sec").get<double>(), 5.9);
        } else if (statuses[i] == "failed") {
            EXPECT_EQ(row.at("error"), "cannot open B '" + dir + "/missing.wav': No such file or directory");
            // The duration of A is null even though only B is at fault.
            EXPECT_TRUE(row.at("duration_a_sec").is_null());
        }
    }
}

TEST_F(AlignBatch, BatchOnlyOptionsAndShardValues)
{
    struct Case { std::vector<std::string> args; std::string message; };
    // The three shard values each break one part of the rule: 3/2 has K above N, 0/2 has K below
    // 1, and 2 has no slash.
    const std::vector<Case> cases = {
        { { "--resume", "a.wav", "b.wav" }, "--resume needs --batch" },
        { { "--shard", "1/2", "a.wav", "b.wav" }, "--shard needs --batch" },
        { { "--report", "r.jsonl", "a.wav", "b.wav" }, "--report needs --batch" },
        { { "--batch", "l.txt", "--shard", "3/2" }, "--shard: '3/2' is not K/N with 1 <= K <= N" },
        { { "--batch", "l.txt", "--shard", "0/2" }, "--shard: '0/2' is not K/N with 1 <= K <= N" },
        { { "--batch", "l.txt", "--shard", "2" }, "--shard: '2' is not K/N with 1 <= K <= N" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        const ToolResult r = runTool(c.args);
        // Usage errors exit with 2, apart from the 1 that a batch with failed pairs returns.
        EXPECT_EQ(r.exitStatus, 2);
        EXPECT_EQ(r.err, "duetto-align: " + c.message + "\n");
    }
}

TEST_F(AlignBatch, ListLinesEndWithLfCrlfOrCrAlone)
{
    // The same list with each kind of line end: a comment, a pair, a blank
    // line and a failing pair on line 4, which counts each end once.
    const std::string expected = single({ input(inputA), input(lateStart().file) });
    for (const char *end : { "\n", "\r\n", "\r" }) {
        // For a lone CR, end[1] is the string's terminator and so false, which tells it from CRLF.
        const std::string name = end[0] == '\n' ? "lf" : end[1] ? "crlf" : "cr";
        SCOPED_TRACE(name);
        const std::string folder = dir + "/" + name;
        fs::create_directories(folder);
        writeTextFile(folder + "/list.txt",
            "# A B OUTPUT" + std::string(end) +
            input(inputA) + " " + input(lateStart().file) + " out.csv" + end +
            " \t" + end +
            input(inputA) + " missing.wav missing.csv" + end);

        const ToolResult r = runTool({ "--batch", folder + "/list.txt" });
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_EQ(lines(r.err), (std::vector<std::string> {
            "duetto-align: line 4: cannot open B '" + folder + "/missing.wav': No such file or directory",
            "duetto-align: 1 of 2 pairs failed",
        }));
        EXPECT_EQ(readFile(folder + "/out.csv"), expected);
    }
}
