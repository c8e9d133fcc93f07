// duetto-align aligning real files end to end, through the built binary and
// the built plug-in. The inputs are performances of one synthesized tune
// whose time maps from A are known exactly (TestInputs.h); the tool's
// answers are checked against those maps at the notes' onsets, where the
// audio pins the alignment down.

#include "AudioFiles.h"
#include "HostRun.h"
#include "TestInputs.h"
#include "ToolRun.h"
#include "WavFile.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <nlohmann/json.hpp>

#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

using namespace tooltest;

namespace {

// How far, in seconds, the tool's time in B may be from the true one at a
// note onset of A: three of the plug-in's 20 ms frames.
const double onsetTolerance = 0.06;

// Gives each test a scratch folder and wraps the common runs. pathOf, mapped and
// expectOnsetsFollow take bare input names and apply in() themselves; tests that call succeed or
// runTool directly must apply in() to each input.
class AlignEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        dir = testScratchDir();
    }
    std::string in(const std::string &name) const { return inputPath(dir, name); }

    // Takes the options by value so that it can append the two files after them, A before B. The
    // header passed to parseCsv is the forward one, so --reverse does not belong in extra.
    std::vector<CsvRow> pathOf(const std::string &a, const std::string &b,
                                      std::vector<std::string> extra = {}) const {
        extra.push_back(in(a));
        extra.push_back(in(b));
        return parseCsv(succeed(extra), "time_a_sec,time_b_sec");
    }

    // The tool's time in B for each time in A (one run, many --at).
    std::vector<double> mapped(const std::string &a, const std::string &b,
                                      const std::vector<double> &times, bool reverse = false) const {
        std::vector<std::string> args;
        for (double t : times) {
            args.push_back("--at");
            // to_string writes six decimals, so a time reaches the tool rounded to the
            // microsecond, far below the tolerances used here.
            args.push_back(std::to_string(t));
        }
        // With --reverse the given times are in B and the answers are in A, though the files are
        // still passed in the order A, B.
        if (reverse) args.push_back("--reverse");
        args.push_back(in(a));
        args.push_back(in(b));
        std::vector<double> out;
        for (const std::string &line : lines(succeed(args))) out.push_back(std::stod(line));
        // ASSERT cannot be used in a function that returns a value, so a wrong count is only
        // recorded here. Callers must check the size again before they index the result.
        EXPECT_EQ(out.size(), times.size());
        return out;
    }

    // Asks the tool for all pinned onsets in one run and compares each answer with the
    // performance's own map. The ASSERT leaves only this helper, so a caller's loop goes on with
    // its next performance.
    void expectOnsetsFollow(const std::string &a, const Performance &b) const {
        const std::vector<double> onsets = pinnedOnsets();
        const std::vector<double> got = mapped(a, b.file, onsets);
        ASSERT_EQ(got.size(), onsets.size());
        for (size_t i = 0; i < onsets.size(); ++i) {
            EXPECT_NEAR(got[i], b.fromA(onsets[i]), onsetTolerance)
                << b.what << ": note " << i << " at " << onsets[i] << " s in A";
        }
    }

    std::string dir;
};


}

// The same file as A and B: whatever shift the host SDK's input-domain
// adapter puts on the plug-in's timestamps (B's times) but not on its
// values (A's times) must have been taken out, so every point lies on the
// diagonal.
TEST_F(AlignEndToEnd, SameFileGivesTheDiagonalToTheMillisecond)
{
    const std::vector<CsvRow> rows = pathOf(inputA, inputA);
    // Six seconds in 20 ms steps make about 300 rows; the floor of 200 stops the loop from passing
    // on an empty or cut-off path.
    ASSERT_GT(rows.size(), 200u);
    for (const CsvRow &row : rows) {
        // ASSERT rather than EXPECT, since a constant shift would otherwise report a failure for
        // every row.
        ASSERT_NEAR(row.first, row.second, 0.0005) << "at " << row.first << " s";
    }
    // The path has to reach the last note but must not run past the end of the file.
    EXPECT_GE(rows.back().first, onsetsA().back());
    EXPECT_LE(rows.back().first, testTuneSec);
}

TEST_F(AlignEndToEnd, OtherRateFormatTempoChannelsAndLeadingSilenceFollowTheirMaps)
{
    for (const Performance *p : { &slowFlac(), &fastStereo(), &lateStart() }) {
        SCOPED_TRACE(p->what);
        expectOnsetsFollow(inputA, *p);
    }
    SCOPED_TRACE(highRate().what);
    // This performance is compared with inputA96k instead of inputA, so it cannot join the loop
    // above.
    expectOnsetsFollow(inputA96k, highRate());
}

TEST_F(AlignEndToEnd, PathRowsFollowTheMapWhileTheTunePlays)
{
    const Performance &b = slowFlac();
    const std::vector<CsvRow> rows = pathOf(inputA, b.file);
    const double first = pinnedOnsets().front();
    const double last = pinnedOnsets().back();
    size_t checked = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) {
            // Order is checked on every row, before the filter below, and equal neighbours are
            // allowed: a step may advance only one of the two files.
            EXPECT_GE(rows[i].first, rows[i - 1].first);
            EXPECT_GE(rows[i].second, rows[i - 1].second);
        }
        // Outside the pinned onsets the audio does not fix the alignment, so those rows are not
        // held to the map.
        if (rows[i].first < first || rows[i].first > last) continue;
        ++checked;
        // Rows between onsets get twice the onset tolerance, 0.12 s, because a held note says less
        // about the exact position than its start does.
        EXPECT_NEAR(rows[i].second, b.fromA(rows[i].first), 2 * onsetTolerance)
            << "at " << rows[i].first << " s in A";
    }
    // Keeps the test from passing because the filter skipped nearly everything.
    EXPECT_GT(checked, 200u);
}

TEST_F(AlignEndToEnd, ReverseSwapsTheColumnsAndMapsBToA)
{
    const Performance &b = slowFlac();
    const std::string forward = succeed({ in(inputA), in(b.file) });
    const std::string reverse = succeed({ "--reverse", in(inputA), in(b.file) });
    const std::vector<CsvRow> f = parseCsv(forward, "time_a_sec,time_b_sec");
    const std::vector<CsvRow> r = parseCsv(reverse, "time_b_sec,time_a_sec");
    ASSERT_EQ(f.size(), r.size());
    for (size_t i = 0; i < f.size(); ++i) {
        // Exact equality is intended: both runs should print the same numbers, only in swapped
        // columns, and equal text parses to equal doubles.
        EXPECT_EQ(f[i].first, r[i].second);
        EXPECT_EQ(f[i].second, r[i].first);
    }

    const std::vector<double> onsets = pinnedOnsets();
    std::vector<double> onsetsB;
    // Carries the known onsets into B's time, so that the reverse run should lead back to the
    // times it started from.
    for (double t : onsets) onsetsB.push_back(b.fromA(t));
    const std::vector<double> back = mapped(inputA, b.file, onsetsB, true);
    ASSERT_EQ(back.size(), onsetsB.size());
    for (size_t i = 0; i < back.size(); ++i) {
        EXPECT_NEAR(back[i], onsets[i], onsetTolerance) << "note " << i;
    }
}

TEST_F(AlignEndToEnd, JsonHoldsPathTimelinesDivergenceAndTempoRatio)
{
    const Performance &b = slowFlac();
    const std::string text = succeed({ "--format", "json", in(inputA), in(b.file) });
    const nlohmann::json j = nlohmann::json::parse(text);
    // A separate CSV run with the same inputs, used below as the reference for the JSON path.
    const std::vector<CsvRow> csv = pathOf(inputA, b.file);

    EXPECT_EQ(j.at("a"), in(inputA));
    EXPECT_EQ(j.at("b"), in(b.file));
    EXPECT_NEAR(j.at("duration_a_sec").get<double>(), testTuneSec, 1e-6);
    // Looser than A's margin; 0.0001 s leaves room for a length rounded to whole samples at any
    // rate above 10 kHz.
    EXPECT_NEAR(j.at("duration_b_sec").get<double>(), b.fromA(testTuneSec), 1e-4);
    EXPECT_EQ(j.at("analysis_rate_hz"), 44100);
    // 882 samples at 44100 Hz are 0.02 s, the plug-in's frame step.
    EXPECT_EQ(j.at("step_samples"), 882);
    for (const char *id : { "framenorm", "distnorm", "usespecdiff", "usechroma", "gradientlimit",
                            "zonewidth", "diagonalweight", "smooth", "serialise" }) {
        // Only the presence of each identifier is checked, not its value.
        EXPECT_TRUE(j.at("parameters").contains(id)) << id;
    }

    // The path is the CSV's.
    const auto &pathA = j.at("path").at("time_a_sec");
    const auto &pathB = j.at("path").at("time_b_sec");
    ASSERT_EQ(pathA.size(), csv.size());
    ASSERT_EQ(pathB.size(), csv.size());
    for (size_t i = 0; i < csv.size(); ++i) {
        // The margin is far below any printed digit of interest, so the two formats have to agree
        // on the numbers themselves.
        EXPECT_NEAR(pathA[i].get<double>(), csv[i].first, 1e-9);
        EXPECT_NEAR(pathB[i].get<double>(), csv[i].second, 1e-9);
    }

    // The A-B timeline has one point per step of B, the B-A one per step of A.
    const auto &abB = j.at("a_b").at("time_b_sec");
    const auto &abA = j.at("a_b").at("time_a_sec");
    const auto &baA = j.at("b_a").at("time_a_sec");
    const auto &baB = j.at("b_a").at("time_b_sec");
    ASSERT_EQ(abB.size(), abA.size());
    ASSERT_EQ(baA.size(), baB.size());
    // Strictly rising, unlike the path: each timeline moves on by a step of its own file at every
    // point, so no time may repeat on that axis.
    for (size_t i = 1; i < abB.size(); ++i) EXPECT_GT(abB[i].get<double>(), abB[i - 1].get<double>());
    for (size_t i = 1; i < baA.size(); ++i) EXPECT_GT(baA[i].get<double>(), baA[i - 1].get<double>());
    EXPECT_GT(abB.size(), baA.size()) << "B is the longer, so it takes more steps";
    for (size_t i = 0; i < baA.size(); ++i) {
        const double t = baA[i].get<double>();
        if (t < pinnedOnsets().front() || t > pinnedOnsets().back()) continue;
        EXPECT_NEAR(baB[i].get<double>(), b.fromA(t), 2 * onsetTolerance) << "b_a at " << t;
    }

    // Divergence: time in A less time in B, at the A-B timeline's points.
    const auto &divB = j.at("divergence").at("time_b_sec");
    const auto &div = j.at("divergence").at("a_minus_b_sec");
    ASSERT_EQ(divB.size(), abB.size());
    ASSERT_EQ(div.size(), abB.size());
    for (size_t i = 0; i < div.size(); ++i) {
        EXPECT_DOUBLE_EQ(divB[i].get<double>(), abB[i].get<double>());
        // Three values are involved, two subtracted and one reported. If each is rounded to a
        // millisecond they can be off by 3 x 0.0005 = 0.0015 s together.
        EXPECT_NEAR(div[i].get<double>(), abA[i].get<double>() - abB[i].get<double>(), 0.0015);
    }

    // A's frames over B's: about 1 / 1.25 once the path has settled.
    const auto &ratioB = j.at("tempo_ratio").at("time_b_sec");
    const auto &ratio = j.at("tempo_ratio").at("ratio");
    ASSERT_EQ(ratioB.size(), ratio.size());
    std::vector<double> settled;
    for (size_t i = 0; i < ratio.size(); ++i) {
        const double t = ratioB[i].get<double>();
        // Starts after A's fifth onset, carried over to B's time, to leave out the unsettled
        // beginning, and stops at the last pinned onset.
        if (t > b.fromA(onsetsA()[4]) && t < b.fromA(pinnedOnsets().back())) settled.push_back(ratio[i]);
    }
    ASSERT_GT(settled.size(), 50u);
    std::sort(settled.begin(), settled.end());
    // The median, so that a few stray ratios do not matter: 1 / 1.25 = 0.8, and anything from 0.75
    // to 0.85 passes.
    EXPECT_NEAR(settled[settled.size() / 2], 0.8, 0.05);
}

TEST_F(AlignEndToEnd, OutputFileMatchesStdoutAndIsRenamedIntoPlace)
{
    const Performance &b = lateStart();
    const std::string out = dir + "/written.csv";
    // Existing contents must be replaced completely; anything left of them would break the
    // comparison with the printed path.
    writeTextFile(out, "stale\n");
    const std::string printed = succeed({ in(inputA), in(b.file) });
    // With -o the path goes to the file alone, so stdout has to be empty.
    EXPECT_EQ(succeed({ "-o", out, in(inputA), in(b.file) }), "");
    EXPECT_EQ(readFile(out), printed);

    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    // umask can be read only by setting it, hence the second call to put it back at once. With a
    // mask of 022 the expected mode is 0644, whereas a file made by mkstemp starts as 0600.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << "the temporary file's mode was kept";
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
}

TEST_F(AlignEndToEnd, ParametersReachThePluginByOptionAndByIdentifier)
{
    const Performance &b = slowFlac();
    // All three runs pass --no-refine, so they differ only in smoothing and zone width.
    const std::string smoothed = succeed({ "--no-refine", "--smooth", in(inputA), in(b.file) });
    const std::string byOption = succeed({ "--no-refine", "--no-smooth", "--zone-width", "20", in(inputA), in(b.file) });
    const std::string byIdentifier = succeed({ "--no-refine", "--param", "smooth=0", "--param", "zonewidth=20",
                                               in(inputA), in(b.file) });
    EXPECT_EQ(byOption, byIdentifier);
    // Without this, the equality above would also hold if both spellings were silently ignored.
    EXPECT_NE(byOption, smoothed);
    // Unsmoothed, the path is made of single steps: each row moves A, B or both by one frame.
    const std::vector<CsvRow> rows = parseCsv(byOption, "time_a_sec,time_b_sec");
    for (size_t i = 1; i < rows.size(); ++i) {
        // One frame is 0.02 s; the extra 0.0001 absorbs rounding in the printed times.
        EXPECT_LE(rows[i].first - rows[i - 1].first, 0.0201);
        EXPECT_LE(rows[i].second - rows[i - 1].second, 0.0201);
    }
}

TEST_F(AlignEndToEnd, HelpListsEveryPluginParameterWithThePluginsRange)
{
    const std::string help = succeed({ "--help" });
    // The ranges come from the plug-in itself, so a parameter added or changed there makes this
    // test fail until the help agrees.
    const auto plugin = testhost::loadDuetto(44100);
    for (const auto &d : plugin->getParameterDescriptors()) {
        SCOPED_TRACE(d.identifier);
        // "IDENTIFIER: RANGE; default VALUE", wrapped across lines.
        std::string flat = help;
        // Joins wrapped lines by turning each newline and the indent after it into one space. A
        // line that starts in the first column keeps its newline, which is what ends an entry
        // below. Each pass removes a newline, so the loop ends.
        for (size_t p = flat.find("\n "); p != std::string::npos; p = flat.find("\n ")) {
            const size_t end = flat.find_first_not_of(' ', p + 1);
            flat.replace(p, end - p, " ");
        }
        // The leading space and the colon keep an identifier from matching inside a longer word or
        // in running text.
        const size_t at = flat.find(" " + d.identifier + ": ");
        ASSERT_NE(at, std::string::npos);
        // Skips the space, the identifier, the colon and the next space: for "smooth" that is 6 +
        // 3 = 9 characters. The entry then runs to the next remaining newline.
        const std::string entry = flat.substr(at + d.identifier.size() + 3,
                                              flat.find('\n', at) - at - d.identifier.size() - 3);
        char range[64];
        if (!d.valueNames.empty()) {
            // For a parameter with named values this gives the minimum and one space, such as "0
            // ", which the entry must start with.
            std::snprintf(range, sizeof range, "%g %s", d.minValue, "");
            EXPECT_EQ(entry.rfind(std::string(range), 0), 0u) << entry;
            // Named values are separated by commas before the first semicolon, so three names need
            // two commas.
            EXPECT_EQ(std::count(entry.begin(), entry.begin() + long(entry.find(';')), ','),
                      long(d.valueNames.size()) - 1) << entry;
        } else if (d.minValue == 0 && d.maxValue == 1 && d.isQuantized) {
            EXPECT_EQ(entry.rfind("0 or 1;", 0), 0u) << entry;
        } else {
            // %g drops needless zeros, so a range prints as "1 to 60", without decimals.
            std::snprintf(range, sizeof range, "%g to %g", d.minValue, d.maxValue);
            EXPECT_EQ(entry.rfind(range, 0), 0u) << entry;
        }
        EXPECT_NE(entry.find("; default "), std::string::npos) << entry;
    }
}

TEST_F(AlignEndToEnd, FailuresAfterTheAlignmentWriteNothing)
{
    const Performance &b = lateStart();
    struct Case { std::vector<std::string> args; std::string message; };
    // In the first case --at 1 is valid and only 6.5 is not, yet stdout must stay empty: no answer
    // may be printed before all are known to be good. With --reverse the limit is B's 7.5 s
    // instead of A's 6 s. A plot that cannot be written must hold back the path on stdout as well.
    const std::vector<Case> cases = {
        { { "--at", "1", "--at", "6.5", in(inputA), in(b.file) },
          "--at 6.5 is past the end of A (6.000 s)" },
        { { "--reverse", "--at", "7.6", in(inputA), in(b.file) },
          "--at 7.6 is past the end of B (7.500 s)" },
        { { "-o", dir + "/no-folder/out.csv", in(inputA), in(b.file) },
          "cannot write '" + dir + "/no-folder/out.csv': No such file or directory" },
        { { "--plot", dir + "/no-folder/out.svg", in(inputA), in(b.file) },
          "cannot write '" + dir + "/no-folder/out.svg': No such file or directory" },
        { { "-o", dir, in(inputA), in(b.file) }, "cannot write '" + dir + "': it is a folder" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        const ToolResult r = runTool(c.args);
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_EQ(r.out, "");
        // Compares all of stderr, so a second message or a missing newline fails too.
        EXPECT_EQ(r.err, "duetto-align: " + c.message + "\n");
    }
}

TEST_F(AlignEndToEnd, EveryFormatTheDebianLibsndfileReads)
{
    // B: A's tune at A's tempo after 0.5 s of silence, in each format.
    struct Format { const char *file; int sfFormat; int rate; };
    // The rates differ as well as the formats. Opus is written at 48000 Hz because it does not
    // accept 44100.
    const std::vector<Format> formats = {
        { "b.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 44100 },
        { "b.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 32000 },
        { "b.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100 },
        { "b.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000 },
        { "b.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100 },
    };
    const auto tune = testTune();
    const std::vector<double> onsets = pinnedOnsets();
    for (const Format &f : formats) {
        SCOPED_TRACE(f.file);
        writeAudioFile(in(f.file),
                       { testaudio::delayed(render(tune, f.rate, testTuneSec, testaudio::Timbre::Bright),
                                            f.rate, 0.5) }, f.rate, f.sfFormat);
        const std::vector<double> got = mapped(inputA, f.file, onsets);
        ASSERT_EQ(got.size(), onsets.size());
        for (size_t i = 0; i < onsets.size(); ++i) {
            // The tempo is unchanged, so the true map is a constant shift: an onset at 2 s in A
            // belongs at 2.5 s in B. The lossy formats get the same tolerance as the others.
            EXPECT_NEAR(got[i], onsets[i] + 0.5, onsetTolerance) << "note " << i;
        }
    }
}

TEST_F(AlignEndToEnd, FindsThePluginBesideItselfInstalledAndInTheBuildTree)
{
    // The installed layout: PREFIX/bin/duetto-align and PREFIX/lib/vamp/duetto-vamp.so.
    namespace fs = std::filesystem;
    const std::string prefix = dir + "/prefix";
    fs::create_directories(prefix + "/bin");
    fs::create_directories(prefix + "/lib/vamp");
    // Left empty on purpose. It serves as HOME below, since the Vamp search path includes folders
    // under the user's home.
    fs::create_directories(prefix + "/home");
    fs::copy_file(alignBinary(), prefix + "/bin/duetto-align");
    // The build tree's plug-in lies in the same folder as the binary, which is the second layout
    // tested.
    const std::string buildDir = fs::path(alignBinary()).parent_path().string();
    for (const char *f : { "duetto-vamp.so", "duetto-vamp.cat", "duetto-vamp.n3" }) {
        fs::copy_file(buildDir + "/" + f, prefix + "/lib/vamp/" + f);
    }

    // The reference run uses the suite's normal environment; both layouts must reproduce its
    // output exactly.
    const std::string expected = succeed({ in(inputA), in(lateStart().file) });
    for (const std::string &binary : { prefix + "/bin/duetto-align", alignBinary() }) {
        SCOPED_TRACE(binary);
        RunSpec spec;
        spec.binary = binary;
        spec.args = { in(inputA), in(lateStart().file) };
        // VAMP_PATH would replace the default search path, so it is removed to make the tool find
        // the plug-in from its own location.
        spec.unsetEnv = { "VAMP_PATH" };
        spec.setEnv = { { "HOME", prefix + "/home" } };
        const ToolResult r = runTool(spec);
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_EQ(r.out, expected);
    }
}

TEST_F(AlignEndToEnd, ProgressBarOnlyForLongInputsOnATerminal)
{
    // 32 s of the tune repeated, at a low rate and with a narrow search zone
    // to keep the runs short.
    std::vector<testaudio::Note> longTune;
    // The copies start at 0, 6, 12, 18, 24 and 30 s, so the sixth still has notes when the 32 s
    // end.
    for (int r = 0; r < 6; ++r) {
        for (auto n : testTune()) {
            n.onsetSec += r * testTuneSec;
            longTune.push_back(n);
        }
    }
    const std::string longFile = in("long-8k.wav");
    ASSERT_TRUE(testaudio::writeWav(longFile, { render(longTune, 8000, 32.0, testaudio::Timbre::Bright) }, 8000));

    RunSpec spec;
    spec.args = { "--zone-width", "3", longFile, longFile };
    spec.stderrOnTerminal = true;
    // The same spec is used for all four runs, changed a little each time, so a new case has to
    // account for what the earlier ones left in it.
    const ToolResult onTerminal = runTool(spec);
    EXPECT_EQ(onTerminal.exitStatus, 0);
    EXPECT_NE(onTerminal.err.find("aligning ["), std::string::npos) << onTerminal.err;
    EXPECT_NE(onTerminal.err.find("] 100%"), std::string::npos) << onTerminal.err;
    // The bar is wiped at the end, leaving the terminal line clean.
    EXPECT_EQ(onTerminal.err.substr(onTerminal.err.size() - 4), "\r\033[K");

    spec.stderrOnTerminal = false;
    const ToolResult toFile = runTool(spec);
    EXPECT_EQ(toFile.exitStatus, 0);
    EXPECT_EQ(toFile.err, "");
    // Drawing the bar must not alter the result on stdout.
    EXPECT_EQ(toFile.out, onTerminal.out);

    spec.stderrOnTerminal = true;
    // Still on a terminal, but the input is only 6 s long, so its length alone has to suppress the
    // bar.
    spec.args = { in(inputA), in(inputA) };
    const ToolResult shortInput = runTool(spec);
    EXPECT_EQ(shortInput.exitStatus, 0);
    EXPECT_EQ(shortInput.err, "");

    // The long input that drew a bar in the first run, again on a terminal, so only --no-progress
    // can explain the silence.
    spec.args = { "--no-progress", "--zone-width", "3", longFile, longFile };
    const ToolResult declined = runTool(spec);
    EXPECT_EQ(declined.exitStatus, 0);
    EXPECT_EQ(declined.err, "");
}

TEST_F(AlignEndToEnd, VerbosePassesThePluginsDiagnosticsOn)
{
    const ToolResult r = runTool({ "--verbose", in(inputA), in(lateStart().file) });
    EXPECT_EQ(r.exitStatus, 0);
    const std::vector<std::string> errLines = lines(r.err);
    // With no lines at all the loop below would check nothing and pass.
    ASSERT_FALSE(errLines.empty());
    for (const std::string &line : errLines) {
        EXPECT_EQ(line.rfind("duetto-align: plug-in: ", 0), 0u) << line;
    }
}

namespace {

// Searches node, its later siblings and everything below them, depth first, and returns the first
// match or null. It compares the attribute itself because libxml2's own ID lookup does not know a
// plain "id" without a DTD. The result belongs to the document and is valid only until that is
// freed.
xmlNode *elementById(xmlNode *node, const std::string &id)
{
    for (xmlNode *n = node; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        xmlChar *value = xmlGetProp(n, BAD_CAST "id");
        // Compared before the free below: xmlGetProp returns a copy that the caller owns, or null
        // if the attribute is absent.
        const bool match = value && id == reinterpret_cast<const char *>(value);
        xmlFree(value);
        if (match) return n;
        if (xmlNode *found = elementById(n->children, id)) return found;
    }
    return nullptr;
}

// A missing attribute and an empty one both give an empty string. Where a number is expected, stod
// then throws, which fails the test.
std::string attribute(xmlNode *node, const char *name)
{
    xmlChar *value = xmlGetProp(node, BAD_CAST name);
    std::string text = value ? reinterpret_cast<const char *>(value) : "";
    xmlFree(value);
    return text;
}

// Collects the text of all descendants, so for an axis group it holds the title and the tick
// labels run together.
std::string textOf(xmlNode *node)
{
    xmlChar *value = xmlNodeGetContent(node);
    std::string text = value ? reinterpret_cast<const char *>(value) : "";
    xmlFree(value);
    return text;
}

}

TEST_F(AlignEndToEnd, PlotIsAnSvgWithThePathAxesAndDiagonal)
{
    const Performance &b = slowFlac();
    const std::string svg = dir + "/plot.svg";
    const std::vector<CsvRow> rows = parseCsv(succeed({ "--plot", svg, in(inputA), in(b.file) }),
                                              "time_a_sec,time_b_sec");

    // The flags forbid network access and silence the parser's own messages, so a malformed file
    // shows only as a null result.
    xmlDoc *doc = xmlReadFile(svg.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    ASSERT_NE(doc, nullptr) << "not well-formed XML";
    xmlNode *root = xmlDocGetRootElement(doc);
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char *>(root->name), "svg");
    ASSERT_NE(root->ns, nullptr);
    // Without this namespace a viewer would treat the file as plain XML and draw nothing.
    EXPECT_STREQ(reinterpret_cast<const char *>(root->ns->href), "http://www.w3.org/2000/svg");

    xmlNode *area = elementById(root, "plot-area");
    xmlNode *xAxis = elementById(root, "x-axis");
    xmlNode *yAxis = elementById(root, "y-axis");
    xmlNode *diagonal = elementById(root, "diagonal");
    xmlNode *path = elementById(root, "path");
    ASSERT_TRUE(area && xAxis && yAxis && diagonal && path);
    EXPECT_NE(textOf(xAxis).find("Time in A (s)"), std::string::npos);
    EXPECT_NE(textOf(yAxis).find("Time in B (s)"), std::string::npos);
    // Tick labels in seconds up to each file's length.
    EXPECT_NE(textOf(xAxis).find("6"), std::string::npos);
    EXPECT_NE(textOf(yAxis).find("7"), std::string::npos);

    const double left = std::stod(attribute(area, "x"));
    const double top = std::stod(attribute(area, "y"));
    const double right = left + std::stod(attribute(area, "width"));
    // SVG's y grows downwards, so the bottom edge has the larger value and time zero in B lies
    // there.
    const double bottom = top + std::stod(attribute(area, "height"));

    // The diagonal runs from the origin (bottom left) up and to the right.
    EXPECT_DOUBLE_EQ(std::stod(attribute(diagonal, "x1")), left);
    EXPECT_DOUBLE_EQ(std::stod(attribute(diagonal, "y1")), bottom);
    EXPECT_GT(std::stod(attribute(diagonal, "x2")), left);
    EXPECT_LT(std::stod(attribute(diagonal, "y2")), bottom);

    // One vertex per path point, inside the plot, rising to the right.
    std::vector<std::pair<double, double>> points;
    const std::string list = attribute(path, "points");
    for (size_t pos = 0; pos < list.size();) {
        double x = 0, y = 0;
        int used = 0;
        // %n stores how many characters were read but is not counted in the result, so a full
        // vertex gives 2. For "40,300 42,298" the first pass reads 6 characters, and after the
        // space the next starts at index 7.
        ASSERT_EQ(std::sscanf(list.c_str() + pos, "%lf,%lf%n", &x, &y, &used), 2);
        points.emplace_back(x, y);
        pos += size_t(used);
        while (pos < list.size() && list[pos] == ' ') ++pos;
    }
    // Needed before the loop, which uses one index for both the vertices and the CSV rows.
    ASSERT_EQ(points.size(), rows.size());
    for (size_t i = 0; i < points.size(); ++i) {
        EXPECT_GE(points[i].first, left);
        EXPECT_LE(points[i].first, right);
        EXPECT_GE(points[i].second, top);
        EXPECT_LE(points[i].second, bottom);
        if (i > 0) {
            EXPECT_GE(points[i].first, points[i - 1].first);
            // Later times in B lie higher up, so y may only fall or stay the same.
            EXPECT_LE(points[i].second, points[i - 1].second);
        }
        // Back to seconds: the plot's scales are the files' lengths.
        EXPECT_NEAR((points[i].first - left) / (right - left) * testTuneSec, rows[i].first, 0.01);
        // Measured upwards from the bottom edge. In a plot 400 units high, a point 100 above the
        // bottom stands for a quarter of B's length.
        EXPECT_NEAR((bottom - points[i].second) / (bottom - top) * b.fromA(testTuneSec),
                    rows[i].second, 0.01);
    }
    // Frees the whole tree, so root, area and the other node pointers must not be used after this.
    xmlFreeDoc(doc);
}
