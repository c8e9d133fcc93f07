// duetto-align --html, through the built binary, for what needs no browser:
// the command line and inputs it refuses (one line, no page), the page
// replaced whole or not at all, the audio it points at from its folder, the
// playable copy it writes for a format browsers may not play, the audio it
// carries with --embed-audio, and file names that must not break out of the
// page's markup. tests/page checks the page itself in a browser.

#include "AudioFiles.h"
#include "TestInputs.h"
#include "ToolRun.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sndfile.h>

#include <cstring>
#include <filesystem>

using namespace tooltest;
namespace fs = std::filesystem;

namespace {

// The page's data: the JSON in its script element #duetto-data.
nlohmann::json pageData(const std::string &page)
{
    const std::string open = "<script type=\"application/json\" id=\"duetto-data\">";
    const size_t start = page.find(open);
    if (start == std::string::npos) throw std::runtime_error("the page has no data element");
    const size_t end = page.find("</script>", start);
    return nlohmann::json::parse(page.substr(start + open.size(), end - start - open.size()));
}

// The base64 text inside the page's audio element for version v, decoded.
std::string embeddedAudio(const std::string &page, int v)
{
    const std::string id = "id=\"duetto-audio-" + std::to_string(v) + "\"";
    const size_t at = page.find(id);
    if (at == std::string::npos) return "";
    const size_t start = page.find('>', at) + 1;
    const std::string text = page.substr(start, page.find('<', start) - start);
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    unsigned value = 0;
    int bits = 0;
    for (const char c : text) {
        if (c == '=') break;
        value = value << 6 | unsigned(alphabet.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += char((value >> bits) & 0xff);
        }
    }
    return bytes;
}

struct SoundInfo {
    int format = 0;
    int channels = 0;
    int rate = 0;
    long frames = 0;
};

// What libsndfile finds in an encoded file held in memory.
SoundInfo soundInfoOf(const std::string &bytes)
{
    struct Memory { const std::string *bytes; sf_count_t pos; } memory { &bytes, 0 };
    SF_VIRTUAL_IO io;
    io.get_filelen = [](void *m) { return sf_count_t(static_cast<Memory *>(m)->bytes->size()); };
    io.seek = [](sf_count_t offset, int whence, void *p) {
        Memory &m = *static_cast<Memory *>(p);
        m.pos = (whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m.pos : sf_count_t(m.bytes->size())) + offset;
        return m.pos;
    };
    io.read = [](void *out, sf_count_t count, void *p) {
        Memory &m = *static_cast<Memory *>(p);
        const sf_count_t n = std::max<sf_count_t>(0, std::min(count, sf_count_t(m.bytes->size()) - m.pos));
        std::memcpy(out, m.bytes->data() + m.pos, size_t(n));
        m.pos += n;
        return n;
    };
    io.write = [](const void *, sf_count_t, void *) { return sf_count_t(0); };
    io.tell = [](void *p) { return static_cast<Memory *>(p)->pos; };
    SF_INFO info {};
    SNDFILE *file = sf_open_virtual(&io, SFM_READ, &info, &memory);
    if (!file) return {};
    SoundInfo result { info.format, info.channels, info.samplerate, long(info.frames) };
    sf_close(file);
    return result;
}

// Writes the audio of from again as to, in format; what it wrote.
SoundInfo recode(const std::string &from, const std::string &to, int format)
{
    SF_INFO info {};
    SNDFILE *in = sf_open(from.c_str(), SFM_READ, &info);
    if (!in) throw std::runtime_error("cannot read " + from);
    std::vector<float> interleaved(size_t(info.frames * info.channels));
    sf_readf_float(in, interleaved.data(), info.frames);
    sf_close(in);
    std::vector<std::vector<float>> channels(size_t(info.channels));
    for (size_t i = 0; i < interleaved.size(); ++i) channels[i % channels.size()].push_back(interleaved[i]);
    writeAudioFile(to, channels, info.samplerate, format);
    return { format, info.channels, info.samplerate, long(info.frames) };
}

std::vector<std::string> filesIn(const std::string &folder)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class AlignPage : public ::testing::Test {
protected:
    void SetUp() override {
        dir = testScratchDir();
        ref = inputPath(dir + "/in", inputA);
        slow = inputPath(dir + "/in", slowFlac().file);
        fs::create_directory(dir + "/out");
    }
    std::string dir;
    std::string ref;
    std::string slow;
};

struct PageErrorCase {
    const char *name;
    std::vector<std::string> args;   // "@" stands for the scratch folder
    int exitStatus;
    std::string message;             // the whole line after "duetto-align: "
};

std::ostream &operator<<(std::ostream &os, const PageErrorCase &c) { return os << c.name; }

class AlignPageErrors : public AlignPage, public ::testing::WithParamInterface<PageErrorCase> { };

std::string inScratch(std::string text, const std::string &dir)
{
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + dir.size())) {
        text.replace(at, 1, dir + "/");
    }
    return text;
}

}

TEST_P(AlignPageErrors, OneLineAndNoPage)
{
    PageErrorCase c = GetParam();
    for (std::string &a : c.args) a = inScratch(a, dir);
    const ToolResult r = runTool(c.args);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, c.exitStatus);
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> errLines = lines(r.err);
    ASSERT_EQ(errLines.size(), 1u) << r.err;
    EXPECT_EQ(errLines[0], "duetto-align: " + inScratch(c.message, dir));
    EXPECT_EQ(filesIn(dir + "/out"), std::vector<std::string>()) << "a page or temporary was left";
    EXPECT_EQ(filesIn(dir + "/in"), (std::vector<std::string> { "a.wav", "slow-22k.flac" }));
}

INSTANTIATE_TEST_SUITE_P(Inputs, AlignPageErrors, ::testing::Values(
    PageErrorCase { "UnreadableRef", { "--html", "@out/p.html", "@in/none.wav", "@in/a.wav" }, 1,
                    "cannot open REF '@in/none.wav': No such file or directory" },
    PageErrorCase { "RefIsAFolder", { "--html", "@out/p.html", "@in", "@in/a.wav" }, 1,
                    "cannot read REF '@in': it is a folder" },
    PageErrorCase { "UnreadableOther", { "--html", "@out/p.html", "@in/a.wav", "@in/slow-22k.flac", "@in/b.wav" },
                    1, "cannot open OTHER '@in/b.wav': No such file or directory" },
    PageErrorCase { "UnreadableLabels", { "--html", "@out/p.html", "--labels", "@in/none.txt", "@in/a.wav",
                                          "@in/slow-22k.flac" }, 1,
                    "cannot read '@in/none.txt': No such file or directory" },
    PageErrorCase { "PageInAMissingFolder", { "--html", "@out/no/p.html", "@in/a.wav", "@in/slow-22k.flac" }, 1,
                    "cannot write '@out/no/p.html': No such file or directory" },
    PageErrorCase { "PageIsARecording", { "--html", "@in/a.wav", "@in/a.wav", "@in/slow-22k.flac" }, 2,
                    "--html '@in/a.wav' is the recording '@in/a.wav': refusing to overwrite it" },
    PageErrorCase { "OneRecording", { "--html", "@out/p.html", "@in/a.wav" }, 2,
                    "--html needs a reference recording and at least one other (see --help)" },
    PageErrorCase { "NoRecordings", { "--html", "@out/p.html" }, 2,
                    "--html needs a reference recording and at least one other (see --help)" },
    PageErrorCase { "WithOutput", { "--html", "@out/p.html", "-o", "@out/x.csv", "@in/a.wav", "@in/slow-22k.flac" },
                    2, "--output cannot be used with --html" },
    PageErrorCase { "WithAt", { "--at", "1", "--html", "@out/p.html", "@in/a.wav", "@in/slow-22k.flac" }, 2,
                    "--at cannot be used with --html" },
    PageErrorCase { "WithFormat", { "--html", "@out/p.html", "-f", "json", "@in/a.wav", "@in/slow-22k.flac" }, 2,
                    "--format cannot be used with --html" },
    PageErrorCase { "WithBatch", { "--batch", "@in/list", "--html", "@out/p.html" }, 2,
                    "--html cannot be used with --batch" },
    PageErrorCase { "LabelsFormatWithoutLabels", { "--html", "@out/p.html", "--labels-format", "midi", "@in/a.wav",
                                                   "@in/slow-22k.flac" }, 2, "--labels-format needs --labels" },
    PageErrorCase { "EmbedWithoutPage", { "--embed-audio", "@in/a.wav", "@in/slow-22k.flac" }, 2,
                    "--embed-audio needs --html" }),
    [](const ::testing::TestParamInfo<PageErrorCase> &info) { return std::string(info.param.name); });

TEST_F(AlignPage, ReplacesAPageWholeOrNotAtAll)
{
    const std::string page = dir + "/out/p.html";
    writeTextFile(page, "an older page\n");
    const ToolResult failed = runTool({ "--html", page, ref, slow, dir + "/in/missing.flac" });
    EXPECT_EQ(failed.exitStatus, 1);
    EXPECT_EQ(readFile(page), "an older page\n");

    const ToolResult r = runTool({ "--html", page, ref, slow, "-j", "2" });
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(filesIn(dir + "/out"), std::vector<std::string> { "p.html" });
    const std::string text = readFile(page);
    EXPECT_EQ(text.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(text.find("</html>\n"), std::string::npos);
    // Self-contained: nothing is fetched, no script or style from a file.
    for (const char *outside : { "http:", "https:", "<script src", "<link rel=\"stylesheet\"", "@import", "@TITLE@",
                                 "@STYLE@", "@DATA@", "@AUDIO@", "@SCRIPT@" }) {
        EXPECT_EQ(text.find(outside), std::string::npos) << outside;
    }
    const nlohmann::json data = pageData(text);
    ASSERT_EQ(data["versions"].size(), 2u);
    EXPECT_EQ(data["versions"][0]["name"], "a.wav");
    EXPECT_EQ(data["versions"][1]["name"], "slow-22k.flac");
    EXPECT_NEAR(data["versions"][0]["duration"].get<double>(), testTuneSec, 1e-6);
    EXPECT_NEAR(data["versions"][1]["duration"].get<double>(), slowFlac().fromA(testTuneSec), 1e-4);
}

TEST_F(AlignPage, PointsAtTheAudioFromItsFolderAndCopiesWhatBrowsersMayNotPlay)
{
    // Names with a space, "#", "%" and a non-ASCII letter, in another folder.
    const std::string odd = dir + "/in/take #2 100% é.flac";
    fs::copy_file(slow, odd);
    const std::string aiff = dir + "/in/fast.aiff";
    const SoundInfo info = recode(inputPath(dir + "/wav", fastStereo().file), aiff, SF_FORMAT_AIFF | SF_FORMAT_PCM_24);

    const std::string page = dir + "/out/listen.html";
    const ToolResult r = runTool({ "--html", page, ref, odd, aiff });
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "duetto-align: '" + aiff + "' may not play in a browser: the page plays a FLAC copy, '" +
                     dir + "/out/listen.fast.flac'\n");
    const nlohmann::json data = pageData(readFile(page));
    EXPECT_EQ(data["versions"][0]["audio"], "../in/a.wav");
    EXPECT_EQ(data["versions"][1]["audio"], "../in/take%20%232%20100%25%20%C3%A9.flac");
    EXPECT_EQ(data["versions"][2]["audio"], "listen.fast.flac");
    EXPECT_EQ(data["versions"][2]["name"], "fast.aiff");

    const SoundInfo copy = soundInfoOf(readFile(dir + "/out/listen.fast.flac"));
    EXPECT_EQ(copy.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
    EXPECT_EQ(copy.channels, info.channels);
    EXPECT_EQ(copy.rate, info.rate);
    EXPECT_EQ(copy.frames, info.frames);

    // A page made from another folder points at the same files.
    RunSpec spec;
    spec.args = { "--html", "listen.html", "../in/a.wav", "../in/slow-22k.flac" };
    spec.workingDir = dir + "/out";
    ASSERT_EQ(runTool(spec).exitStatus, 0);
    EXPECT_EQ(pageData(readFile(page))["versions"][1]["audio"], "../in/slow-22k.flac");
}

TEST_F(AlignPage, EmbedsTheAudioCompactlyAndWritesNoCopies)
{
    const std::string aiff = dir + "/in/ref.aiff";
    recode(ref, aiff, SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
    const std::string page = dir + "/out/embedded.html";
    const ToolResult r = runTool({ "--embed-audio", "--html", page, ref, slow, aiff });
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(filesIn(dir + "/out"), std::vector<std::string> { "embedded.html" });
    const std::string text = readFile(page);
    const nlohmann::json data = pageData(text);
    for (const auto &v : data["versions"]) EXPECT_TRUE(v["audio"].is_null()) << v["name"];

    // WAV and AIFF become Ogg Vorbis, a FLAC goes in as it is.
    const std::string refAudio = embeddedAudio(text, 0);
    const SoundInfo refInfo = soundInfoOf(refAudio);
    EXPECT_EQ(refInfo.format, SF_FORMAT_OGG | SF_FORMAT_VORBIS);
    EXPECT_EQ(refInfo.rate, 44100);
    EXPECT_EQ(refInfo.frames, long(testTuneSec * 44100));
    EXPECT_LT(refAudio.size(), fs::file_size(ref) / 4);
    EXPECT_EQ(embeddedAudio(text, 1), readFile(slow));
    EXPECT_EQ(soundInfoOf(embeddedAudio(text, 2)).format, SF_FORMAT_OGG | SF_FORMAT_VORBIS);
}

TEST_F(AlignPage, FileNamesStayTextInTheMarkup)
{
    // "<!--<script>" would turn the rest of a script element into more script.
    const std::string odd = dir + "/in/<!--<script>alert(1)<b>&\"x\".flac";
    fs::copy_file(slow, odd);
    const std::string page = dir + "/out/p.html";
    const ToolResult r = runTool({ "--html", page, ref, odd });
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    const std::string text = readFile(page);
    EXPECT_EQ(pageData(text)["versions"][1]["name"], fs::path(odd).filename().string());
    EXPECT_NE(text.find("<title>Duetto: a.wav and &lt;!--&lt;script&gt;alert(1)&lt;b&gt;&amp;&quot;x&quot;.flac</title>"),
              std::string::npos);
    // The page's own two script elements (data, script) and nothing more.
    size_t scripts = 0;
    for (size_t at = text.find("<script"); at != std::string::npos; at = text.find("<script", at + 1)) ++scripts;
    EXPECT_EQ(scripts, 2u);
}

// Written through a symbolic link (to its folder, or to the page itself),
// the page leads to its audio from the folder it really is in, where a
// browser opening it by its own path looks.
TEST_F(AlignPage, LeadsToItsAudioFromTheFolderItReallyIsIn)
{
    fs::create_directories(dir + "/deep/er");
    fs::create_symlink(dir + "/out", dir + "/deep/er/linked-folder");
    fs::create_symlink("../../out/linked.html", dir + "/deep/er/linked.html");
    const struct {
        std::string page;    // as given
        std::string real;    // where it is written
    } cases[] = {
        { dir + "/deep/er/linked-folder/p.html", dir + "/out/p.html" },
        { dir + "/deep/er/linked.html", dir + "/out/linked.html" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.page);
        const ToolResult r = runTool({ "--html", c.page, ref, slow });
        ASSERT_EQ(r.exitStatus, 0) << r.err;
        const nlohmann::json data = pageData(readFile(c.real));
        EXPECT_EQ(data["versions"][0]["audio"], "../in/a.wav");
        EXPECT_EQ(data["versions"][1]["audio"], "../in/slow-22k.flac");
    }
}

// --allow-truncated holds for the page as for a pair: a cut recording is
// refused with the hint without it, and with it makes a page of what decodes.
TEST_F(AlignPage, AllowTruncatedMakesAPageOfWhatDecodes)
{
    const std::string bytes = readFile(ref);
    const std::string cut = dir + "/in/cut.wav";
    writeTextFile(cut, bytes.substr(0, bytes.size() / 2));
    const std::string page = dir + "/out/p.html";
    const ToolResult refused = runTool({ "--html", page, ref, cut });
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_NE(refused.err.find("; --allow-truncated aligns what was read\n"), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(page));

    const ToolResult allowed = runTool({ "--allow-truncated", "--html", page, ref, cut });
    ASSERT_EQ(allowed.exitStatus, 0) << allowed.err;
    const std::vector<std::string> warnings = lines(allowed.err);
    ASSERT_EQ(warnings.size(), 1u) << allowed.err;
    EXPECT_EQ(warnings[0].rfind("duetto-align: warning: B '" + cut + "' is truncated or corrupt", 0), 0u) << warnings[0];
    EXPECT_EQ(pageData(readFile(page))["versions"][1]["audio"], "../in/cut.wav");
}

// One file given twice, by one path or through a link, makes two rows of
// it, and a warning says so.
TEST_F(AlignPage, OneFileGivenTwiceIsWarnedAbout)
{
    fs::create_symlink(slow, dir + "/in/link.flac");
    const struct {
        std::string again;
    } cases[] = { { slow }, { dir + "/in/link.flac" } };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.again);
        const ToolResult r = runTool({ "--html", dir + "/out/p.html", ref, slow, c.again });
        ASSERT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_EQ(r.err, "duetto-align: warning: '" + c.again + "' is '" + slow +
                         "' again: the page shows one file in two rows\n");
        EXPECT_EQ(pageData(readFile(dir + "/out/p.html"))["versions"].size(), 3u);
    }
}

// A copy beside the page never replaces an input: where its name is taken
// by a labels file (as by a recording), the copy takes the next name.
TEST_F(AlignPage, CopiesBesideThePageLeaveTheLabelsFileAlone)
{
    const std::string aiff = dir + "/in/fast.aiff";
    recode(inputPath(dir + "/wav", fastStereo().file), aiff, SF_FORMAT_AIFF | SF_FORMAT_PCM_24);
    const std::string labels = dir + "/out/listen.fast.flac";
    writeTextFile(labels, "1.5\n");
    const ToolResult r = runTool({ "--html", dir + "/out/listen.html", "--labels", labels, ref, aiff });
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(readFile(labels), "1.5\n");
    EXPECT_EQ(pageData(readFile(dir + "/out/listen.html"))["versions"][1]["audio"], "listen.fast-2.flac");
    EXPECT_TRUE(fs::exists(dir + "/out/listen.fast-2.flac"));
}

// A page grown past 100 MB by its labels says so, not that it holds the audio.
TEST_F(AlignPage, APageGrownByItsLabelsSaysSo)
{
    const std::string labels = dir + "/in/long texts.txt";
    {
        std::string text;
        const std::string words(1050000, 'x');
        for (int i = 0; i < 100; ++i) text += std::to_string(i * 0.05) + "\t" + std::to_string(i * 0.05) + "\t" + words + "\n";
        writeTextFile(labels, text);
    }
    const std::string page = dir + "/out/p.html";
    const ToolResult r = runTool({ "--html", page, "--labels", labels, ref, slow });
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "duetto-align: warning: the page '" + page + "' is 105 MB with 100 labels; browsers may be slow "
                     "to open it\n");
    fs::remove(labels);
    fs::remove(page);
}
