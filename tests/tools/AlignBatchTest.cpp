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

class AlignBatch : public ::testing::Test {
protected:
    void SetUp() override {
        dir = testScratchDir();
        inputs = dir + "/inputs";
    }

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
