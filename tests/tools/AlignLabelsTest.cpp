// duetto-align --labels through the built binary: annotations of one
// performance carried into another's time, in every format it reads, on the
// synthesized tune whose time maps are known exactly (TestInputs.h).

#include "AudioFiles.h"
#include "MidiFile.h"
#include "TestInputs.h"
#include "ToolRun.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <regex>

using namespace tooltest;
namespace fs = std::filesystem;

namespace {

// How far a carried label may land from the true time: three of the
// plug-in's 20 ms frames, as for --at, which maps every label. On the
// accuracy benchmark's corpus (bench/accuracy, seed 1) labels carried from
// the true onsets of A land with a median error of 11 ms and 87% within
// 100 ms of B's, as the path itself predicts; this clean tune aligns closer.
const double labelTolerance = 0.06;

std::string sixDecimals(double t)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", t);
    return text;
}

// A MIDI file: two tracks at 480 ticks a quarter, a tempo change, a time
// signature, a marker and notes written with running status.
midi::MidiFile sampleMidi()
{
    midi::MidiFile file;
    file.format = 1;
    file.division = 480;
    midi::MidiTrack conductor;
    conductor.events = {
        { 0, { 0xff, 0x51, 0x03, 0x07, 0xa1, 0x20 } },          // 120 beats a minute
        { 0, { 0xff, 0x58, 0x04, 0x04, 0x02, 0x18, 0x08 } },    // 4/4
        { 1920, { 0xff, 0x06, 0x04, 'b', 'a', 'r', '2' } },
        { 3840, { 0xff, 0x51, 0x03, 0x06, 0x1a, 0x80 } },       // 150 beats a minute
        { 4800, { 0xff, 0x2f, 0x00 } },
    };
    midi::MidiTrack notes;
    notes.events.push_back({ 0, { 0xc0, 0x00 } });
    for (int i = 0; i < 8; ++i) {
        const unsigned long on = 300 + 480ul * unsigned(i);
        notes.events.push_back({ on, { 0x90, uint8_t(60 + i), 100 }, i > 0 });
        notes.events.push_back({ on + 200, { 0x90, uint8_t(60 + i), 0 }, true });
    }
    notes.events.push_back({ 4500, { 0xff, 0x2f, 0x00 } });
    file.tracks = { conductor, notes };
    return file;
}

std::string bytesOf(const midi::MidiFile &file)
{
    const std::vector<uint8_t> b = file.bytes();
    return std::string(b.begin(), b.end());
}

midi::MidiFile readMidi(const std::string &path)
{
    const std::string text = readFile(path);
    return midi::MidiFile::parse(std::vector<uint8_t>(text.begin(), text.end()));
}

class AlignLabels : public ::testing::Test {
protected:
    void SetUp() override { dir = testScratchDir(); }

    std::string in(const std::string &name) const { return inputPath(dir, name); }

    std::string file(const std::string &name, const std::string &content) const {
        const std::string path = dir + "/" + name;
        writeTextFile(path, content);
        return path;
    }

    std::string dir;
};

// What duetto-align --at gives for times, A to B.
std::vector<double> atTimes(const std::string &a, const std::string &b, const std::vector<double> &times,
                            const std::vector<std::string> &options = {})
{
    std::vector<std::string> args = options;
    for (double t : times) args.insert(args.end(), { "--at", sixDecimals(t) });
    args.insert(args.end(), { a, b });
    const ToolResult r = runTool(args);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    std::vector<double> out;
    for (const std::string &line : lines(r.out)) out.push_back(std::stod(line));
    return out;
}

// The times in text where layout has "@" (a time) or "#" (a duration),
// everything else matching it byte for byte; empty when it does not match.
std::vector<double> timesIn(const std::string &text, const std::string &layout)
{
    std::string pattern;
    for (const char c : layout) {
        if (c == '@' || c == '#') pattern += "([0-9]+\\.[0-9]{6,})";
        else if (std::strchr(".^$|()[]{}*+?\\", c)) pattern += std::string("\\") + c;
        else pattern += c;
    }
    std::smatch match;
    std::vector<double> times;
    if (!std::regex_match(text, match, std::regex(pattern))) return times;
    for (size_t i = 1; i < match.size(); ++i) times.push_back(std::stod(match[i].str()));
    return times;
}

// layout with its "@" replaced by times, in turn, and its "#" by the time
// from the one before (a duration).
std::string filledIn(const std::string &layout, const std::vector<double> &times)
{
    std::string out;
    size_t next = 0;
    for (const char c : layout) {
        if (c == '@') out += sixDecimals(times.at(next++));
        else if (c == '#') out += sixDecimals(times.at(next) - times.at(next - 1)), ++next;
        else out += c;
    }
    return out;
}

// A copy of a file's bytes with the length field of its track chunk
// `track` (from 0) changed by change.
std::string withLength(std::string bytes, int track, long change)
{
    size_t chunk = bytes.find("MTrk");
    for (int i = 0; i < track; ++i) chunk = bytes.find("MTrk", chunk + 1);
    const size_t length = chunk + 4;
    unsigned long n = 0;
    for (int i = 0; i < 4; ++i) n = n << 8 | (unsigned char)bytes[length + size_t(i)];
    n = (unsigned long)(long(n) + change);
    for (int i = 0; i < 4; ++i) bytes[length + size_t(i)] = char((n >> (24 - 8 * i)) & 0xff);
    return bytes;
}

// A copy of a file's bytes with more bytes put at the end of its last
// track chunk, whose length grows to match.
std::string withBytesInLastTrack(const std::string &bytes, const std::string &more)
{
    size_t tracks = 0;
    for (size_t at = bytes.find("MTrk"); at != std::string::npos; at = bytes.find("MTrk", at + 1)) ++tracks;
    return withLength(bytes, int(tracks) - 1, long(more.size())) + more;
}

// The times of an Audacity label track, starts and ends.
std::vector<std::pair<double, double>> audacityTimes(const std::string &text)
{
    std::vector<std::pair<double, double>> times;
    for (const std::string &line : lines(text)) {
        times.emplace_back(std::stod(line), std::stod(line.substr(line.find('\t') + 1)));
    }
    return times;
}

}

// Carried from A to A, every format comes back byte for byte: the times to
// the microsecond (the tool writes at least six decimals, or as many as the
// file has), everything else as it was.
TEST_F(AlignLabels, EveryFormatComesBackUnchangedFromAToA)
{
    const struct {
        const char *name;
        std::string content;
    } cases[] = {
        { "audacity.txt",
          "0.300000\t0.300000\tfirst\n"
          "1.100000\t2.300000\tr\xc3\xa9gion \xe2\x99\xab, with a comma\n"
          "\\\t220.500000\t880.000000\n"
          "2.700000\t2.700000\t\r\n"
          "3.500000\t3.500000\n"
          "4.300000\t4.700000\tno line break at the end" },
        { "instants.csv", "0.500000000,one\n1.250000000,\"two, quoted\"\n3.000000000,\n" },
        { "values.csv", "TIME,VALUE,LABEL\n0.400000,1.5,beat 1\n0.800000,-2,beat 2\n4.200000,7,\n" },
        { "regions.csv", "0.300000000,60,0.400000000,C4\n2.700000000,62,1.100000000,\"D4, long\"\n" },
        { "times.txt", "0.300000\n\n1.900000  \n4.999999\n" },
        { "utf8-bom.txt", "\xef\xbb\xbf" "0.700000\t0.900000\tx\n" },
    };
    const std::string a = in(inputA);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(succeed({ "--labels", file(c.name, c.content), a, a }), c.content);
    }

    const std::string mid = dir + "/score.mid";
    const std::string midBytes = bytesOf(sampleMidi());
    writeTextFile(mid, midBytes);
    succeed({ "--labels", mid, a, a, "-o", dir + "/out.mid" });
    EXPECT_EQ(readFile(dir + "/out.mid"), midBytes);

    // Running status carried over a meta event, as some writers do, is read
    // as meant and written out with the status byte, as the standard has it.
    midi::MidiFile overMeta = sampleMidi();
    std::vector<midi::MidiEvent> &notes = overMeta.tracks[1].events;
    notes.insert(notes.begin() + 2, { notes[1].tick, { 0xff, 0x06, 0x01, 'x' } });
    notes[3].runningStatus = false;
    const std::string standard = bytesOf(overMeta);
    // The note-off after the marker (200 ticks later) without its status byte.
    std::string carriedOver = standard;
    const size_t status = carriedOver.find(std::string("\xff\x06\x01x\x81\x48\x90", 7)) + 6;
    ASSERT_LT(status, carriedOver.size());
    carriedOver.erase(status, 1);
    const size_t length = carriedOver.rfind("MTrk") + 7;
    carriedOver[length] = char(carriedOver[length] - 1);
    writeTextFile(mid, carriedOver);
    succeed({ "--labels", mid, a, a, "-o", dir + "/out.mid" });
    EXPECT_EQ(readFile(dir + "/out.mid"), standard);
}

// Labels at A's true onsets land at the performance's true onsets, points
// and regions alike, and with --reverse labels of B land at A's onsets.
TEST_F(AlignLabels, OnsetsOfALandOnTheOnsetsOfB)
{
    const std::vector<double> onsets = pinnedOnsets();
    std::string track;
    for (size_t i = 0; i + 1 < onsets.size(); ++i) {
        track += sixDecimals(onsets[i]) + "\t" + (i % 2 ? sixDecimals(onsets[i + 1]) : sixDecimals(onsets[i])) +
                 "\tnote " + std::to_string(i) + "\n";
    }
    const std::string labels = file("onsets.txt", track);
    for (const Performance *p : { &slowFlac(), &fastStereo(), &lateStart() }) {
        SCOPED_TRACE(p->what);
        const std::string out = succeed({ "--labels", labels, in(inputA), in(p->file) });
        const auto times = audacityTimes(out);
        ASSERT_EQ(times.size(), onsets.size() - 1);
        for (size_t i = 0; i < times.size(); ++i) {
            EXPECT_NEAR(times[i].first, p->fromA(onsets[i]), labelTolerance) << "label " << i;
            EXPECT_NEAR(times[i].second, p->fromA(onsets[i + (i % 2)]), labelTolerance) << "label " << i;
            EXPECT_NE(lines(out)[i].find("\tnote " + std::to_string(i)), std::string::npos);
        }
    }

    std::string inB;
    for (double t : onsets) inB += sixDecimals(slowFlac().fromA(t)) + "\n";
    const std::vector<std::string> back =
        lines(succeed({ "--labels", file("b.txt", inB), "--reverse", in(inputA), in(slowFlac().file) }));
    ASSERT_EQ(back.size(), onsets.size());
    for (size_t i = 0; i < onsets.size(); ++i) EXPECT_NEAR(std::stod(back[i]), onsets[i], labelTolerance);
}

// Notes placed at A's onsets sound at B's onsets in the carried file, read
// through its own tempo map; the tempo and time-signature events are there.
TEST_F(AlignLabels, MidiNotesPlayInTimeWithB)
{
    const std::vector<double> onsets = pinnedOnsets();
    midi::MidiFile score;
    score.format = 0;
    score.division = 96;
    midi::MidiTrack track;
    track.events.push_back({ 0, { 0xff, 0x51, 0x03, 0x07, 0xa1, 0x20 } });   // 0.5 s a quarter
    track.events.push_back({ 0, { 0xff, 0x58, 0x04, 0x03, 0x02, 0x18, 0x08 } });
    for (double t : onsets) {
        const unsigned long tick = (unsigned long)std::lround(t / 0.5 * 96);
        track.events.push_back({ tick, { 0x90, 64, 90 } });
        track.events.push_back({ tick + 10, { 0x80, 64, 0 } });
    }
    score.tracks = { track };
    const std::string mid = dir + "/tune.mid";
    writeTextFile(mid, bytesOf(score));

    const Performance &b = slowFlac();
    succeed({ "--labels", mid, in(inputA), in(b.file), "-o", dir + "/carried.mid" });
    const midi::MidiFile carried = readMidi(dir + "/carried.mid");
    ASSERT_EQ(carried.tracks.size(), 1u);
    const midi::TempoMap clock(carried);
    std::vector<double> noteOns;
    int tempi = 0, signatures = 0;
    for (const midi::MidiEvent &e : carried.tracks[0].events) {
        if (e.isNoteOn()) noteOns.push_back(clock.secondsAt(double(e.tick)));
        tempi += e.isTempo() && e.tempoMicroseconds() == 500000;
        signatures += e.isMeta(0x58);
    }
    EXPECT_EQ(tempi, 1);
    EXPECT_EQ(signatures, 1);
    ASSERT_EQ(noteOns.size(), onsets.size());
    for (size_t i = 0; i < onsets.size(); ++i) {
        EXPECT_NEAR(noteOns[i], b.fromA(onsets[i]), labelTolerance + 0.5 / 96) << "note " << i;
    }
}

// Labels after the last time the alignment matches all go to its match,
// keep their order, text and count, and one warning line says how many.
TEST_F(AlignLabels, LabelsPastTheMatchedSpanAreClampedWithOneWarning)
{
    const std::string labels = file("late.txt",
        "1.000000\t1.000000\tin\n"
        "5.000000\t40.000000\tregion running out\n"
        "60.000000\t60.000000\tout\n"
        "90.000000\t95.000000\tout too\n");
    const ToolResult r = runTool({ "--labels", labels, in(inputA), in(slowFlac().file) });
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    const std::vector<std::string> err = lines(r.err);
    ASSERT_EQ(err.size(), 1u) << r.err;
    EXPECT_EQ(err[0].rfind("duetto-align: warning: '" + labels + "': 3 of 4 labels lie after ", 0), 0u) << err[0];

    const auto times = audacityTimes(r.out);
    ASSERT_EQ(times.size(), 4u);
    const double last = times[3].first;
    EXPECT_NEAR(times[0].first, slowFlac().fromA(1.0), labelTolerance);
    EXPECT_EQ(times[1].second, last);
    EXPECT_GE(times[1].second, times[1].first);
    EXPECT_EQ(times[2], std::make_pair(last, last));
    EXPECT_EQ(times[3], std::make_pair(last, last));
    EXPECT_LE(last, slowFlac().fromA(testTuneSec));
    EXPECT_NE(r.out.find("\tout too\n"), std::string::npos);
}

// A file that cannot be carried stops the tool before anything is written:
// one line naming the file (and the line), exit status 1, an existing -o
// file left as it was.
TEST_F(AlignLabels, BadInputsGiveOneLineAndNoOutput)
{
    const struct {
        const char *name;
        std::string content;
        std::vector<std::string> extra;
        std::string says;
    } cases[] = {
        { "word.txt", "0.5\t0.5\tok\nsoon\t1.0\tx\n", {}, "line 2: the start 'soon' is not a number of seconds" },
        { "negative.txt", "0.5\n-1.25\n", {}, "line 2: the time '-1.25' is negative" },
        { "comma.txt", "0,5\t1,0\tx\n", {}, "line 1: the start '0,5' has a decimal comma" },
        { "commas.txt", "0,5\n1,25\n", {}, "line 1: the time '0,5' has a decimal comma" },
        { "notab.txt", "0.5\t0.5\ta\n1.0 2.0 b\n", {}, "line 2: expected start<TAB>end<TAB>label" },
        { "backwards.txt", "2.0\t1.0\tx\n", {}, "line 1: the label ends before it starts" },
        { "duration.csv", "1.0,5,-0.5,x\n", {}, "line 1: the duration '-0.5' is negative" },
        { "overflow.csv", "1.0,5,0.5,x\n1e308,5,1.7e308,y\n", {},
          "line 2: the time plus the duration is too large a number of seconds" },
        { "hex.txt", "0x10\n", {}, "line 1: the time '0x10' is not a number of seconds" },
        { "text.mid", "0.5\t0.5\tnot MIDI\n", {}, "is not a MIDI file" },
        { "forced.txt", "0.5\n", { "--labels-format", "midi" }, "is not a MIDI file" },
        { "short.mid", std::string("MThd\0\0\0\6\0\0\0\1\1\xe0MTrk\0\0\0\x10\0\x90", 24), {},
          "is not a MIDI file: track 1 is cut short" },
        { "binary.txt", std::string("0.5\0\1\2", 6), {}, "holds binary data" },
        { "header.mid", "MThd", {}, "is not a MIDI file: its header chunk is cut short (4 of 14 bytes)" },
        { "empty.mid", "", {}, "is not a MIDI file: it is empty" },
        // The first track's length field short of its end-of-track event
        // and the delta before it (two bytes for 960 ticks), which then stand
        // where the next chunk should.
        { "short-length.mid", withLength(bytesOf(sampleMidi()), 0, -5), {},
          "is not a MIDI file: track 1 has no end-of-track event and is followed by bytes that are not a chunk" },
    };
    const std::string out = file("out.txt", "what was there\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string labels = file(c.name, c.content);
        std::vector<std::string> args = { "--labels", labels, "-o", out };
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.insert(args.end(), { in(inputA), in(slowFlac().file) });
        const ToolResult r = runTool(args);
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_EQ(r.out, "");
        ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
        EXPECT_NE(r.err.find("'" + labels + "'"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(readFile(out), "what was there\n");
    }

    // A folder, on the command line or as a batch pair's fourth field.
    fs::create_directories(dir + "/folder.txt");
    const ToolResult folder = runTool({ "--labels", dir + "/folder.txt", in(inputA), in(slowFlac().file) });
    EXPECT_EQ(folder.exitStatus, 1);
    EXPECT_EQ(folder.err, "duetto-align: cannot read '" + dir + "/folder.txt': it is a folder\n");
    writeTextFile(dir + "/list", std::string(inputA) + " " + slowFlac().file + " out.csv folder.txt\n");
    const ToolResult batch = runTool({ "--batch", dir + "/list", "--no-progress" });
    EXPECT_EQ(batch.exitStatus, 1);
    EXPECT_NE(batch.err.find("duetto-align: line 1: cannot read '" + dir + "/folder.txt': it is a folder\n"),
              std::string::npos) << batch.err;

    // An empty text file carries to an empty file.
    EXPECT_EQ(succeed({ "--labels", file("empty.txt", ""), in(inputA), in(slowFlac().file) }), "");
}

// A track cut anywhere, its chunk length made to match, is refused with
// one line; the reader never reads past the end of the chunk.
TEST_F(AlignLabels, MidiTracksCutShortAreRefused)
{
    const std::string whole = bytesOf(sampleMidi());
    const size_t trackStart = 14 + 8;   // the header chunk, then the first track's header
    int refused = 0;
    for (size_t cut = trackStart + 1; cut < trackStart + 40; cut += 3) {
        std::string bytes = whole.substr(0, cut);
        const size_t length = cut - trackStart;
        for (int i = 0; i < 4; ++i) bytes[trackStart - 4 + size_t(i)] = char((length >> (24 - 8 * i)) & 0xff);
        bytes[10] = 0;   // one track
        bytes[11] = 1;
        try {
            midi::MidiFile::parse(std::vector<uint8_t>(bytes.begin(), bytes.end()));
            continue;   // cut between two events: a valid file
        } catch (const midi::MidiError &) {
        }
        ++refused;
        const std::string path = dir + "/cut.mid";
        writeTextFile(path, bytes);
        const ToolResult r = runTool({ "--labels", path, in(inputA), in(inputA) });
        EXPECT_EQ(r.exitStatus, 1) << "cut at " << cut;
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
        EXPECT_NE(r.err.find("is not a MIDI file: track 1 ends in the middle of an event"), std::string::npos)
            << r.err;
    }
    EXPECT_GT(refused, 5);
}

// Several files at once go into the folder -o names, each under its own
// name and each as a run of its own writes it; a batch list's fourth field
// does the same for its pair. A file can come from stdin.
TEST_F(AlignLabels, SeveralFilesGoIntoAFolderAndBatchCarriesAFourthField)
{
    const std::string a = in(inputA), b = in(slowFlac().file);
    const std::string list = file("beats.txt", "0.700000\n2.300000\n");
    const std::string csv = file("marks.csv", "1.100000,intro\n3.900000,end\n");
    const std::string expectList = succeed({ "--labels", list, a, b });
    const std::string expectCsv = succeed({ "--labels", csv, a, b });
    EXPECT_NE(expectList, readFile(list));

    succeed({ "--labels", list, "--labels", csv, "-o", dir + "/carried", a, b });
    EXPECT_EQ(readFile(dir + "/carried/beats.txt"), expectList);
    EXPECT_EQ(readFile(dir + "/carried/marks.csv"), expectCsv);
    succeed({ "--labels", csv, "-o", dir + "/one/", a, b });
    EXPECT_EQ(readFile(dir + "/one/marks.csv"), expectCsv);

    RunSpec fromStdin;
    fromStdin.args = { "--labels", "-", a, b };
    fromStdin.stdinPath = csv;
    const ToolResult piped = runTool(fromStdin);
    EXPECT_EQ(piped.exitStatus, 0) << piped.err;
    EXPECT_EQ(piped.out, expectCsv);

    writeTextFile(dir + "/list", "\"" + a + "\" \"" + b + "\" batch-out.csv marks.csv\n");
    succeed({ "--batch", dir + "/list", "--no-progress" });
    EXPECT_EQ(readFile(dir + "/batch-out.csv"), expectCsv);

    fs::create_directories(dir + "/other");
    const std::string sameName = dir + "/other/beats.txt";
    writeTextFile(sameName, "1.0\n");
    const ToolResult clash = runTool({ "--labels", list, "--labels", sameName, "-o", dir + "/x", a, b });
    EXPECT_EQ(clash.exitStatus, 2);
    EXPECT_NE(clash.err.find("two --labels files are named 'beats.txt'"), std::string::npos) << clash.err;
    EXPECT_FALSE(fs::exists(dir + "/x"));
}

TEST_F(AlignLabels, CommandLineMistakesAreUsageErrors)
{
    const std::string labels = file("l.txt", "1.0\n");
    const struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        { { "--labels", labels, "--at", "1", "A", "B" }, "--labels cannot be combined with --at" },
        { { "--labels", labels, "-f", "json", "A", "B" }, "cannot be combined with --format" },
        { { "--labels", labels, "--labels", labels, "A", "B" }, "several --labels files need -o FOLDER" },
        { { "--labels", labels, "--batch", "list" }, "--labels cannot be used with --batch" },
        { { "--labels-format", "midi", "A", "B" }, "--labels-format needs --labels" },
        { { "--labels", labels, "--labels-format", "xml", "A", "B" }, "unknown labels format 'xml'" },
    };
    for (const auto &c : cases) {
        const ToolResult r = runTool(c.args);
        EXPECT_EQ(r.exitStatus, 2) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

// Every kind of line end (LF, CRLF, a CR alone, mixed), blanks around the
// times and a tab inside a CSV label: each time is carried as --at maps it,
// and every other byte comes back as it was.
TEST_F(AlignLabels, EveryLineEndAndLayoutCarriesEachTime)
{
    // "@" stands for the times, in turn, "#" for a duration up to the next.
    const struct {
        const char *name;
        std::string layout;
    } cases[] = {
        { "lf.txt", "@\t@\tone\n@\t@\ttwo\n@\t@\tthree\n" },
        { "crlf.txt", "@\t@\tone\r\n@\t@\ttwo\r\n@\t@\tthree\r\n" },
        { "cr.txt", "@\t@\tone\r@\t@\ttwo\r@\t@\tthree\r" },
        { "cr-list.txt", "@\r@\r\r@" },
        { "mixed.txt", "@\n@\r\n@\r@\n" },
        { "cr.csv", "@,one\r@,two\r@,three\r" },
        { "trailing-tab.txt", "@\t\n@\t\n@ \t\n" },
        { "indented.txt", "  @\n\t@\n \t@  \n" },
        { "indented-audacity.txt", "  @\t@\tone\n\t@\t@\ttwo\n" },
        { "tab-in-label.csv", "@,intro\tpart one\n@,verse\n@,\"a\tb\"\n" },
        { "spaced.csv", "@, 60, # ,C4\n @ ,62,#,D4\n" },
    };
    const std::string a = in(inputA), b = in(slowFlac().file);
    const std::vector<double> times = { 0.5, 0.9, 1.25, 1.6, 3.0, 3.4 };
    const std::vector<double> expected = atTimes(a, b, times);
    ASSERT_EQ(expected.size(), times.size());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = succeed({ "--labels", file(c.name, filledIn(c.layout, times)), a, b });
        const std::vector<double> got = timesIn(out, c.layout);
        ASSERT_FALSE(got.empty()) << out;
        std::vector<char> kinds;
        for (const char k : c.layout) {
            if (k == '@' || k == '#') kinds.push_back(k);
        }
        for (size_t i = 0; i < got.size(); ++i) {
            const double want = kinds[i] == '#' ? expected[i] - expected[i - 1] : expected[i];
            EXPECT_NEAR(got[i], want, 1.5e-6) << "time " << i;
        }
    }
}

// What a file holds that cannot be carried, or that is read past, is told
// in one warning with its count; the rest is carried.
TEST_F(AlignLabels, WhatIsLeftOutGetsOneWarningWithACount)
{
    const std::string whole = bytesOf(sampleMidi());
    std::string oneTrackCounted = whole;
    oneTrackCounted[11] = 1;
    const struct {
        const char *name;
        std::string content;
        std::string says;
    } cases[] = {
        { "columns.csv", "0.500000,60,0.250000,C4\n1.250000,intro\n3.000000,62,0.500000,D4\n",
          "2 of 3 labels have a duration column that other lines lack; it is kept as label text and not carried" },
        { "after-end.mid", withBytesInLastTrack(whole, std::string("\x00\x90\x40\x64\x10\x80\x40\x00", 8)),
          "left out 2 events after the end-of-track event of 1 track" },
        { "extra-track.mid", oneTrackCounted, "left out 1 track chunk beyond the header's count of tracks" },
        { "trailing.mid", whole + "junk!", "left out 5 bytes after the last chunk" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = file(c.name, c.content);
        const ToolResult r = runTool({ "--labels", path, "-o", dir + "/out", in(inputA), in(inputA) });
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_EQ(r.err, "duetto-align: warning: '" + path + "': " + c.says + "\n");
        const std::string out = readFile(dir + "/out");
        if (std::string(c.name).find(".mid") == std::string::npos) {
            EXPECT_EQ(out, c.content);
        } else {
            EXPECT_NO_THROW(readMidi(dir + "/out"));
        }
    }
}

// A legal file whose carried gaps are longer than a delta's four bytes
// hold: the output is a valid file (the gaps split by events that change
// nothing) whose notes sound where --at puts them. 32767 ticks a quarter
// at a microsecond a quarter make 0x0fffffff ticks 8.2 ms.
TEST_F(AlignLabels, MidiGapsLongerThanADeltaHoldsAreSplit)
{
    const struct {
        const char *name;
        unsigned long gap;   // ticks between notes
    } cases[] = {
        { "longest delta", 0x0ffffffful },
        { "three quarters of it", 0x0c000000ul },
        { "a tenth of it", 0x0199999aul },
    };
    const std::string a = in(inputA), b = in(slowFlac().file);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        midi::MidiFile score;
        score.format = 0;
        score.division = 32767;
        midi::MidiTrack track;
        track.events.push_back({ 0, { 0xff, 0x51, 0x03, 0x00, 0x00, 0x01 } });
        std::vector<double> onSec;
        for (unsigned long k = 1; k <= 6; ++k) {
            track.events.push_back({ k * c.gap, { 0x90, 60, 100 } });
            track.events.push_back({ k * c.gap + 1, { 0x80, 60, 0 } });
            onSec.push_back(double(k * c.gap) * 1e-6 / 32767);
        }
        score.tracks = { track };
        const std::string mid = dir + "/gaps.mid";
        writeTextFile(mid, bytesOf(score));
        // On the plug-in's path, whose steps the carried tempi hold to the
        // microsecond; a refined path's finer steps round further.
        succeed({ "--no-refine", "--labels", mid, "-o", dir + "/carried.mid", a, b });
        const midi::MidiFile carried = readMidi(dir + "/carried.mid");
        const midi::TempoMap clock(carried);
        std::vector<double> got;
        for (const midi::MidiEvent &e : carried.tracks.at(0).events) {
            if (e.isNoteOn()) got.push_back(clock.secondsAt(double(e.tick)));
        }
        const std::vector<double> expected = atTimes(a, b, onSec, { "--no-refine" });
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1.5e-6) << "note " << i;
    }
}

// Format 2 tracks are patterns of their own, each timed by its own tempo
// events; in formats 0 and 1 one tempo map times every track (here the
// later track's tempo holds, as both change at tick 0).
TEST_F(AlignLabels, EachTrackOfFormat2KeepsItsOwnTempo)
{
    const struct {
        int format;
        std::vector<double> onSec;   // the notes of both tracks, in file order
    } cases[] = {
        { 2, { 1.0, 2.0, 3.0, 0.5, 1.0, 1.5 } },
        { 1, { 0.5, 1.0, 1.5, 0.5, 1.0, 1.5 } },
    };
    const std::string a = in(inputA), b = in(slowFlac().file);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        midi::MidiFile score;
        score.format = c.format;
        score.division = 480;
        for (const unsigned long microseconds : { 1000000ul, 500000ul }) {
            midi::MidiTrack track;
            track.events.push_back({ 0, { 0xff, 0x51, 0x03, uint8_t(microseconds >> 16), uint8_t(microseconds >> 8),
                                          uint8_t(microseconds) } });
            for (unsigned long beat = 1; beat <= 3; ++beat) {
                track.events.push_back({ 480 * beat, { 0x90, 64, 90 } });
                track.events.push_back({ 480 * beat + 100, { 0x80, 64, 0 } });
            }
            score.tracks.push_back(track);
        }
        const std::string mid = dir + "/patterns.mid";
        writeTextFile(mid, bytesOf(score));
        succeed({ "--labels", mid, "-o", dir + "/carried.mid", a, b });
        const midi::MidiFile carried = readMidi(dir + "/carried.mid");
        std::vector<double> got;
        for (size_t t = 0; t < carried.tracks.size(); ++t) {
            const midi::TempoMap clock(carried, t);
            for (const midi::MidiEvent &e : carried.tracks[t].events) {
                if (e.isNoteOn()) got.push_back(clock.secondsAt(double(e.tick)));
            }
        }
        const std::vector<double> expected = atTimes(a, b, c.onSec);
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-3) << "note " << i;
    }
}
