// duetto-follow in a live session: standard input taken in while the
// reference is still being read (a named pipe holds the reference back),
// SIGINT, SIGTERM and SIGHUP ending a session with its lines and --final,
// a second signal ending it at once, and standard input that holds an audio
// file, or nothing, instead of raw PCM.

#include "AudioFiles.h"
#include "FollowRuns.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace tooltest;

// A named pipe the test writes to, held open for reading and writing so
// that opening it never waits and its reader sees the end only at close().
class Fifo {
public:
    explicit Fifo(const std::string &path) : m_path(path) {
        if (::mkfifo(path.c_str(), 0666) != 0) throw std::runtime_error("mkfifo " + path);
        m_fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (m_fd < 0) throw std::runtime_error("open " + path);
    }
    ~Fifo() { close(); }

    // Writes all of bytes; false if the reader takes none for timeoutSec.
    bool write(const std::string &bytes, double timeoutSec = 10.0) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += size_t(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN) return false;
            pollfd p { m_fd, POLLOUT, 0 };
            if (::poll(&p, 1, int(timeoutSec * 1000)) <= 0) return false;
        }
        return true;
    }

    void close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    std::string m_path;
    int m_fd = -1;
};

std::string withoutCarriageReturns(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

size_t linesFor(size_t samples) { return (samples + followHopSamples - 1) / followHopSamples; }

class FollowSessionTest : public FollowFixture {
protected:
    // The follower on raw 16-bit PCM from the named pipe live.fifo, its
    // stderr on a terminal to watch for the ready line.
    RunSpec liveSpec(std::vector<std::string> args) {
        RunSpec spec = followSpec(std::move(args));
        spec.stdinPath = m_dir + "/live.fifo";
        spec.stderrOnTerminal = true;
        return spec;
    }

    // The folder's entries, to find anything left behind.
    std::string listing() { return shell("ls -a \"$D\"").out; }
};

// The reference comes through a named pipe and is held back half way:
// meanwhile the follower takes in more live audio than a pipe holds, so a
// source that cannot wait (a sound card) loses none of it. Once the
// reference is complete, the follower says it is ready and gives the same
// lines as for the whole performance read from a file.
TEST_F(FollowSessionTest, TakesTheLiveInputInWhileTheReferenceIsRead)
{
    const std::string take = live("take.wav", [](double t) { return 1.1 * t; }, 13.0);
    const ToolResult fromFile = follow({ m_reference, take });
    ASSERT_EQ(0, fromFile.exitStatus) << fromFile.err;

    Fifo reference(m_dir + "/reference.fifo");
    Fifo input(m_dir + "/live.fifo");
    // The take's own float samples, so that the lines can be the file's.
    RunningTool tool(liveSpec({ "--raw-format", "f32", m_dir + "/reference.fifo", "-" }));
    const std::string referenceBytes = readFile(m_reference);
    const std::string raw = rawBytes(m_samples, false);
    // 1.5 s of audio, four times what a pipe holds.
    const size_t early = size_t(1.5 * followRateHz) * 4;
    ASSERT_GT(early, size_t(2 * 65536));
    ASSERT_TRUE(reference.write(referenceBytes.substr(0, referenceBytes.size() / 2)));
    EXPECT_TRUE(input.write(raw.substr(0, early), 5.0))
        << "the live input was not read while the reference was";
    ASSERT_TRUE(reference.write(referenceBytes.substr(referenceBytes.size() / 2)));
    reference.close();
    ASSERT_TRUE(tool.waitForTerminalText("ready"));
    ASSERT_TRUE(input.write(raw.substr(early)));
    input.close();
    const ToolResult r = tool.finish();
    ASSERT_EQ(0, r.exitStatus) << r.err;
    EXPECT_EQ(fromFile.out, r.out);
    EXPECT_EQ("duetto-follow: ready: following standard input against reference '" + m_dir +
              "/reference.fifo' (12.500 s)\n", withoutCarriageReturns(r.err));
}

// The first SIGINT, SIGTERM or SIGHUP ends a session: the lines of all the
// audio that came, the last one among them even with --every, --final
// written, one line saying how it ended, exit status 0, nothing left behind.
TEST_F(FollowSessionTest, ASignalEndsFollowingAndKeepsTheLinesAndTheFinalPath)
{
    live("take.wav", [](double t) { return t; }, 3.0);
    const std::string raw = rawBytes(m_samples, true);
    struct Case {
        int signalNumber;
        const char *name;
        std::vector<std::string> options;
    };
    const Case cases[] = {
        { SIGINT, "SIGINT", {} },
        { SIGTERM, "SIGTERM", { "--every", "1" } },
        { SIGHUP, "SIGHUP", {} },
    };
    for (const Case &c : cases) {
        const std::string before = listing();
        Fifo input(m_dir + "/live.fifo");
        std::vector<std::string> args = c.options;
        for (const std::string &a : { std::string("--final"), m_dir + "/final.csv", m_reference, std::string("-") }) {
            args.push_back(a);
        }
        RunningTool tool(liveSpec(args));
        ASSERT_TRUE(tool.waitForTerminalText("ready")) << c.name;
        ASSERT_TRUE(input.write(raw)) << c.name;
        // Time to follow it; the checks below hold for whatever was followed.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        tool.sendSignal(c.signalNumber);
        const ToolResult r = tool.finish();
        ::unlink((m_dir + "/live.fifo").c_str());
        EXPECT_EQ(0, r.exitStatus) << c.name << ": " << r.err;

        const std::vector<std::string> err = lines(withoutCarriageReturns(r.err));
        ASSERT_EQ(2u, err.size()) << c.name << ": " << r.err;
        const std::string ended = std::string("duetto-follow: ") + c.name + ": following ended at ";
        ASSERT_EQ(0u, err[1].rfind(ended, 0)) << err[1];
        const double followedSec = std::stod(err[1].substr(ended.size()));
        EXPECT_GT(followedSec, 0.5) << c.name;
        EXPECT_LE(followedSec, 3.0) << c.name;
        const size_t frames = linesFor(size_t(std::lround(followedSec * followRateHz)));

        const std::vector<Line> got = parseLines(r.out);
        ASSERT_FALSE(got.empty()) << c.name;
        const double lastFrameSec = double(frames - 1) * followHopSec + 1024.0 / followRateHz;
        EXPECT_NEAR(lastFrameSec, got.back().liveSec, 1e-5) << c.name << ": the last line";
        if (c.options.empty()) {
            EXPECT_EQ(frames, got.size()) << c.name;
        }

        const std::vector<CsvRow> path = parseCsv(readFile(m_dir + "/final.csv"), "time_a_sec,time_b_sec");
        ASSERT_GT(path.size(), 20u) << c.name;
        // The back-tracked path ends within a step of the last frame.
        EXPECT_NEAR(lastFrameSec, path.back().second, followHopSec + 1e-5) << c.name << ": the path's end";
        ::unlink((m_dir + "/final.csv").c_str());
        EXPECT_EQ(before, listing()) << c.name;
    }
}

// A second signal ends the session at once, by that signal, without
// --final and without its temporary file. The follower is stopped while
// both signals are sent, so that the second is waiting as the first is taken.
TEST_F(FollowSessionTest, ASecondSignalEndsAtOnce)
{
    live("take.wav", [](double t) { return t; }, 2.0);
    const std::string before = listing();
    Fifo input(m_dir + "/live.fifo");
    RunningTool tool(liveSpec({ "--final", m_dir + "/final.csv", m_reference, "-" }));
    ASSERT_TRUE(tool.waitForTerminalText("ready"));
    ASSERT_TRUE(input.write(rawBytes(m_samples, true)));
    tool.sendSignal(SIGSTOP);
    tool.sendSignal(SIGINT);
    tool.sendSignal(SIGTERM);
    tool.sendSignal(SIGCONT);
    const ToolResult r = tool.finish();
    ::unlink((m_dir + "/live.fifo").c_str());
    EXPECT_EQ(-1, r.exitStatus) << r.err;
    EXPECT_TRUE(r.signal == SIGINT || r.signal == SIGTERM) << "ended by signal " << r.signal;
    EXPECT_EQ(before, listing());
}

// Standard input that holds an audio file: a WAV is read as the file it is
// (its format, rate and channels from its header); other files, and an
// input with nothing in it, are one line and exit status 1.
TEST_F(FollowSessionTest, StandardInputHoldingAFileOrNothing)
{
    const std::string take = live("take.wav", [](double t) { return 0.9 * t; }, 11.0);
    const ToolResult fromFile = follow({ m_reference, take });
    ASSERT_EQ(0, fromFile.exitStatus) << fromFile.err;
    const std::vector<float> at48k = testaudio::render(
        testaudio::retime(referenceTune(), [](double t) { return 0.9 * t; }), 48000, 11.0,
        testaudio::Timbre::Bright);
    writeAudioFile(m_dir + "/take48.wav", { at48k, at48k }, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    writeAudioFile(m_dir + "/take.flac", { m_samples }, followRateHz, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    writeAudioFile(m_dir + "/take.ogg", { m_samples }, followRateHz, SF_FORMAT_OGG | SF_FORMAT_VORBIS);
    writeAudioFile(m_dir + "/take.aiff", { m_samples }, followRateHz, SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
    const std::string ready = readyLine(m_reference);
    struct Case {
        const char *command;
        int status;
        std::string err;      // all of stderr; empty: the ready line alone
    };
    const std::string notRaw = ", not raw PCM: give the file's name as LIVE, or decode it to raw samples first\n";
    const Case cases[] = {
        { "cat \"$D/take.wav\" | \"$F\" \"$D/reference.wav\" -", 0, "" },
        { "cat \"$D/take48.wav\" | \"$F\" \"$D/reference.wav\" -", 0, "" },
        { "cat \"$D/take.flac\" | \"$F\" \"$D/reference.wav\" -", 1,
          ready + "duetto-follow: standard input holds a FLAC file" + notRaw },
        { "cat \"$D/take.ogg\" | \"$F\" \"$D/reference.wav\" -", 1,
          ready + "duetto-follow: standard input holds an Ogg file" + notRaw },
        { "cat \"$D/take.aiff\" | \"$F\" \"$D/reference.wav\" -", 1,
          ready + "duetto-follow: standard input holds an AIFF file" + notRaw },
        { "\"$F\" \"$D/reference.wav\" - < /dev/null", 1,
          ready + "duetto-follow: standard input ended before any audio arrived\n" },
        { "\"$F\" \"$D/reference.wav\" - <&-", 1, "duetto-follow: standard input is closed\n" },
    };
    for (const Case &c : cases) {
        const ToolResult r = shell(c.command);
        EXPECT_EQ(c.status, r.exitStatus) << c.command;
        EXPECT_EQ(c.err.empty() ? ready : c.err, r.err) << c.command;
        if (c.status != 0) {
            EXPECT_LE(lines(r.out).size(), 1u) << c.command << ": a position line";
            continue;
        }
        const std::vector<Line> got = parseLines(r.out);
        if (std::string(c.command).find("take.wav") != std::string::npos) {
            EXPECT_EQ(fromFile.out, r.out);
        } else {
            // Resampled from 48 kHz and mixed down: the same number of
            // lines, and the performance followed.
            EXPECT_EQ(parseLines(fromFile.out).size(), got.size());
            EXPECT_GE(shareWithin(got, [](double t) { return 0.9 * t; }, 0.2), 0.8);
        }
    }
}

}
