// duetto-align's messages through the built binary: one line each, file
// names with control characters or bytes that are not UTF-8 shown escaped
// while JSON and SVG output stay valid, one error for a list that is not
// text, and batch messages in the order of the list.

#include "TestInputs.h"
#include "ToolRun.h"
#include "WavFile.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <nlohmann/json.hpp>

#include <filesystem>

using namespace tooltest;
namespace fs = std::filesystem;

TEST(AlignMessages, OptionsThatTakeNoValueSaySo)
{
    for (const char *option : { "--help=x", "--version=1", "--resume=yes", "--allow-truncated=1" }) {
        SCOPED_TRACE(option);
        const ToolResult r = runTool({ option });
        EXPECT_EQ(r.exitStatus, 2);
        EXPECT_EQ(r.out, "");
        const std::string name = std::string(option).substr(0, std::string(option).find('='));
        EXPECT_EQ(r.err, "duetto-align: " + name + " takes no value\n");
    }
}

TEST(AlignMessages, OddFileNamesAreEscapedInMessagesAndValidInJsonAndSvg)
{
    const std::string dir = testScratchDir();
    // A terminal escape, a line break and a byte that is not UTF-8.
    const std::string odd = dir + "/odd\x1b[31m\nname\xff.wav";
    fs::copy_file(inputPath(dir, inputA), odd);

    const ToolResult missing = runTool({ odd, dir + "/none\x07.wav" });
    EXPECT_EQ(missing.exitStatus, 1);
    EXPECT_EQ(missing.err, "duetto-align: cannot open B '" + dir + "/none\\x07.wav': No such file or directory\n");

    const ToolResult truncatedList = runTool({ "--batch", odd + ".list" });
    EXPECT_EQ(truncatedList.err, "duetto-align: cannot read the batch list '" + dir +
                                 "/odd\\x1b[31m\\x0aname\\xff.wav.list': No such file or directory\n");

    const std::string svg = dir + "/plot.svg";
    const ToolResult json = runTool({ "--format", "json", "--plot", svg, odd, odd });
    ASSERT_EQ(json.exitStatus, 0) << json.err;
    const nlohmann::json j = nlohmann::json::parse(json.out);   // throws on invalid UTF-8
    EXPECT_EQ(j.at("a").get<std::string>(), dir + "/odd\x1b[31m\nname\xEF\xBF\xBD.wav");
    xmlDoc *doc = xmlReadFile(svg.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    EXPECT_NE(doc, nullptr) << "not well-formed XML";
    xmlFreeDoc(doc);
}

TEST(AlignMessages, ABinaryBatchListIsOneError)
{
    const std::string dir = testScratchDir();
    const std::string list = inputPath(dir, inputA);   // an audio file given as the list
    const ToolResult r = runTool({ "--batch", list });
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "duetto-align: the batch list '" + list + "' is not a text file (it holds NUL bytes)\n");
}

TEST(AlignMessages, BatchMessagesComeInTheOrderOfTheList)
{
    const std::string dir = testScratchDir();
    inputPath(dir, inputA);
    inputPath(dir, slowFlac().file);
    // Slow pairs first, so that the quick failures after them finish first.
    writeTextFile(dir + "/list.txt",
        std::string(inputA) + " " + slowFlac().file + " 1.csv\n" +
        inputA + " " + slowFlac().file + " 2.csv\n" +
        inputA + " missing-3.wav 3.csv\n" +
        "only-two fields\n" +
        inputA + " missing-5.wav 5.csv\n" +
        inputA + " " + slowFlac().file + " 6.csv\n" +
        inputA + " missing-7.wav 7.csv\n");
    const ToolResult r = runTool({ "--batch", dir + "/list.txt", "--jobs", "4" });
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(lines(r.err), (std::vector<std::string> {
        "duetto-align: line 3: cannot open B '" + dir + "/missing-3.wav': No such file or directory",
        "duetto-align: line 4: expected three or four fields (A B OUTPUT [LABELS]), found 2",
        "duetto-align: line 5: cannot open B '" + dir + "/missing-5.wav': No such file or directory",
        "duetto-align: line 7: cannot open B '" + dir + "/missing-7.wav': No such file or directory",
        "duetto-align: 4 of 7 pairs failed",
    }));
}
