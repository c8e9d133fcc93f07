// duetto-follow --jack against a real JACK server (jackd's dummy driver,
// which needs no sound card, at 48 kHz) fed by jack-play: the lines match
// those of the same performance read from a file; a server that goes away
// mid-piece ends the run with one line and --final written; a port that
// does not exist, or no server at all, is one error before any work; a
// MIDI score as the reference gives its bars and beats through JACK too.
// Skipped, with a message, where jackd or jack-play is missing or the
// server does not start.

#include "AudioFiles.h"
#include "AudioInput.h"
#include "FollowRuns.h"
#include "ScoreInputs.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace tooltest;

const char *const jackd = "/usr/bin/jackd";
const char *const jackPlay = "/usr/bin/jack-play";
const char *const jackLsp = "/usr/bin/jack_lsp";

std::string withoutCarriageReturns(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

class FollowJackTest : public FollowFixture {
protected:
    void SetUp() override {
        FollowFixture::SetUp();
        for (const char *program : { jackd, jackPlay, jackLsp }) {
            if (::access(program, X_OK) != 0) GTEST_SKIP() << program << " is not installed (jackd2, jack-tools)";
        }
        const std::string failure = startServer();
        if (!failure.empty()) GTEST_SKIP() << "jackd --no-realtime -d dummy did not start here: " << failure;
    }

    void TearDown() override {
        if (m_jackd) stopServer(SIGTERM);
        // libjack leaves the semaphore files of clients whose server went
        // away; the servers' names are the test's own.
        for (const std::string &server : m_servers) {
            RunSpec spec;
            spec.binary = "/bin/sh";
            spec.args = { "-c", "rm -f /dev/shm/jack_sem.*_\"$S\"_* /dev/shm/jack_\"$S\"_*" };
            spec.setEnv["S"] = server;
            runTool(spec);
        }
    }

    // Starts a server; what it said if it did not start.
    std::string startServer() {
        // A server of the test's own, so that tests (of other builds too)
        // run side by side. Its name is the same on every run: JACK keeps a
        // machine-wide table of eight servers, and frees the entry of one
        // that died without stopping only when a server of that name starts.
        static int servers = 0;
        char name[32];
        std::snprintf(name, sizeof name, "duetto-%08zx-%d",
                      std::hash<std::string>()(m_dir) & 0xffffffffu, ++servers);
        m_server = name;
        m_servers.push_back(m_server);
        RunSpec spec;
        spec.binary = jackd;
        // Few ports: the server's shared memory grows with how many it may
        // have. A long period (43 ms), so that a busy machine (the suite
        // runs in parallel) does not make the server miss cycles.
        spec.args = { "--no-realtime", "-n", m_server, "--port-max", "16", "-d", "dummy", "-r", "48000", "-p", "2048" };
        m_jackd.reset(new RunningTool(spec));
        for (int tries = 0; tries < 100; ++tries) {
            if (jackRun(jackLsp, {}).exitStatus == 0) return std::string();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const ToolResult failed = stopServer(SIGTERM);
        return failed.err.empty() ? "no answer within 5 s" : failed.err;
    }

    ToolResult stopServer(int signalNumber) {
        m_jackd->sendSignal(signalNumber);
        const ToolResult r = m_jackd->finish();
        m_jackd.reset();
        return r;
    }

    RunSpec jackSpec(const std::string &binary, std::vector<std::string> args) const {
        RunSpec spec;
        spec.binary = binary;
        spec.args = std::move(args);
        spec.setEnv["JACK_DEFAULT_SERVER"] = m_server;
        spec.setEnv["JACK_PLAY_CONNECT_TO"] = "duetto-follow:in_%d";
        return spec;
    }

    ToolResult jackRun(const std::string &binary, std::vector<std::string> args) const {
        return runTool(jackSpec(binary, std::move(args)));
    }

    // The follower as a JACK client, its stderr on a terminal to watch
    // for the ready line.
    RunSpec followerSpec(std::vector<std::string> args) const {
        RunSpec spec = jackSpec(followBinary(), std::move(args));
        spec.stderrOnTerminal = true;
        return spec;
    }

    // The follower as a JACK client once it is ready, while jack-play plays
    // the take into it; ended by SIGINT once the take has been played.
    ToolResult followThroughJack(std::vector<std::string> args, const std::string &take) const {
        RunningTool follower(followerSpec(std::move(args)));
        if (!follower.waitForTerminalText("ready")) {
            ADD_FAILURE() << "no ready line: " << follower.finish().err;
            return ToolResult();
        }
        // A disk buffer of 0.34 s, so that a busy machine does not starve
        // the player into a gap.
        const ToolResult played = jackRun(jackPlay, { "-b", "16384", take });
        EXPECT_EQ(0, played.exitStatus) << played.err;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        follower.sendSignal(SIGINT);
        return follower.finish();
    }

    // A performance that starts sounding at its first sample (faint
    // noise under it): the live time through JACK starts at the first
    // sample that is not zero, the file's at its first sample.
    std::string sounding(const std::string &name, double sec) {
        const std::vector<float> floor =
            testaudio::noise(3, size_t(sec * followRateHz), 0.001f);
        return live(name, [](double t) { return 1.1 * t; }, sec, floor);
    }

    std::string m_server;
    std::vector<std::string> m_servers;   // every server started
    std::unique_ptr<RunningTool> m_jackd;
};

// The same performance through JACK (resampled to 48 kHz by jack-play and
// back by the follower) and from the file: a line of the file's run is
// matched within one hop in live time by a line within a hop in the
// reference, or for some, where the estimate turns on the small difference
// the resampling makes (and on a busy machine a cycle JACK missed), within
// a quarter of a second. (jack-play passes no sample through unchanged,
// even at the file's rate.)
TEST_F(FollowJackTest, LinesThroughJackMatchTheLinesFromTheFile)
{
    const std::string take = sounding("take.wav", 8.0);
    const ToolResult fromFile = follow({ m_reference, take });
    ASSERT_EQ(0, fromFile.exitStatus) << fromFile.err;
    // jack-play may end before the last of its buffer is played.
    std::vector<Line> expected = parseLines(fromFile.out);
    while (!expected.empty() && expected.back().liveSec > 8.0 - 0.5) expected.pop_back();

    const ToolResult r = followThroughJack({ "--jack", m_reference }, take);
    ASSERT_EQ(0, r.exitStatus) << r.err;
    EXPECT_EQ(0u, withoutCarriageReturns(r.err).find(
        "duetto-follow: ready: following JACK port duetto-follow:in_1 against reference '"));

    const std::vector<Line> got = parseLines(r.out);
    ASSERT_GE(got.size(), expected.size());
    if (r.err.find("JACK missed ") != std::string::npos) {
        GTEST_SKIP() << "the machine was too busy for the JACK server, which lost audio: " << r.err;
    }
    size_t withinOne = 0;
    for (const Line &e : expected) {
        double nearest = 1e9;
        for (const Line &g : got) {
            if (std::fabs(g.liveSec - e.liveSec) <= followHopSec + 1e-6) {
                nearest = std::min(nearest, std::fabs(g.referenceSec - e.referenceSec));
            }
        }
        withinOne += nearest <= followHopSec + 1e-6;
        EXPECT_LE(nearest, 0.25) << "at live " << e.liveSec;
    }
    EXPECT_GE(double(withinOne), 0.8 * double(expected.size()))
        << withinOne << " of " << expected.size() << " lines within a hop";
}

// A MIDI score as the reference, the performance through JACK: the score
// is rendered and followed as from a file, and every JSON line carries the
// bar and the beat of its position; positions match the file's run within a
// quarter of a second at the same live time.
TEST_F(FollowJackTest, AScoreIsFollowedThroughJackWithItsBarsAndBeats)
{
    const std::string score = m_dir + "/score.mid";
    const std::string take = m_dir + "/performance.wav";
    writeScoreAndPerformance(score, take);
    // Faint noise from the first sample, so that the live time through JACK
    // (from the first sample that is not zero) starts where the file's does.
    duetto::AudioInput played(take, "performance");
    played.setOutputRate(44100);
    std::vector<float> samples(size_t(played.expectedOutputFrames()));
    samples.resize(played.read(samples.data(), samples.size()));
    const std::vector<float> floor = testaudio::noise(3, samples.size(), 0.001f);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] += floor[i];
    writeAudioFile(take, { samples }, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const double lengthSec = double(samples.size()) / 44100;

    struct JsonLine { double liveSec, referenceSec; };
    const auto parse = [](const std::string &out) {
        std::vector<JsonLine> got;
        for (const std::string &line : lines(out)) {
            const nlohmann::json j = nlohmann::json::parse(line);
            if (j.contains("ready")) continue;
            EXPECT_TRUE(j.contains("bar") && j.contains("beat")) << line;
            got.push_back({ j.at("live_sec").get<double>(), j.at("reference_sec").get<double>() });
        }
        return got;
    };

    const ToolResult fromFile = follow({ "--format", "jsonl", score, take });
    ASSERT_EQ(0, fromFile.exitStatus) << fromFile.err;
    std::vector<JsonLine> expected = parse(fromFile.out);
    while (!expected.empty() && expected.back().liveSec > lengthSec - 0.5) expected.pop_back();
    ASSERT_GT(expected.size(), 100u);

    const ToolResult r = followThroughJack({ "--jack", "--format", "jsonl", score }, take);
    ASSERT_EQ(0, r.exitStatus) << r.err;
    if (r.err.find("JACK missed ") != std::string::npos) {
        GTEST_SKIP() << "the machine was too busy for the JACK server, which lost audio: " << r.err;
    }
    const std::vector<JsonLine> got = parse(r.out);
    ASSERT_GE(got.size(), expected.size());
    for (const JsonLine &e : expected) {
        double nearest = 1e9;
        for (const JsonLine &g : got) {
            if (std::fabs(g.liveSec - e.liveSec) <= followHopSec + 1e-6) {
                nearest = std::min(nearest, std::fabs(g.referenceSec - e.referenceSec));
            }
        }
        EXPECT_LE(nearest, 0.25) << "at live " << e.liveSec;
    }
}

// The server stopped mid-piece (as by its user, Ctrl-C, or by the system
// shutting down): the follower ends with the lines so far, --final
// written, one line saying so, exit status 1. (A server killed outright
// ends a client the same way, but leaves its shared memory behind, so the
// suite does not do that.)
TEST_F(FollowJackTest, AServerThatGoesAwayEndsTheRunWithTheFinalPath)
{
    const std::string take = sounding("take.wav", 8.0);
    for (const int signalNumber : { SIGINT, SIGTERM }) {
        if (!m_jackd) {
            ASSERT_EQ("", startServer());
        }
        RunningTool follower(followerSpec({ "--jack", "--final", m_dir + "/final.csv", m_reference }));
        if (!follower.waitForTerminalText("ready")) {
            FAIL() << "no ready line: " << follower.finish().err;
        }
        RunningTool player(jackSpec(jackPlay, { take }));
        std::this_thread::sleep_for(std::chrono::seconds(2));
        stopServer(signalNumber);
        player.finish();
        const ToolResult r = follower.finish();
        EXPECT_EQ(1, r.exitStatus) << r.err;
        // The ready line, the failure last, and between them at most a
        // warning of cycles the server missed on a busy machine.
        const std::vector<std::string> err = lines(withoutCarriageReturns(r.err));
        ASSERT_GE(err.size(), 2u) << r.err;
        ASSERT_LE(err.size(), 3u) << r.err;
        if (err.size() == 3) {
            EXPECT_EQ(0u, err[1].rfind("duetto-follow: warning: JACK missed ", 0)) << err[1];
        }
        EXPECT_EQ(0u, err.back().rfind("duetto-follow: the JACK server went away", 0)) << err.back();
        EXPECT_NE(std::string::npos, err.back().find(": following ended at ")) << err.back();
        EXPECT_GT(parseLines(r.out).size(), 20u) << "signal " << signalNumber;
        const std::vector<CsvRow> path = parseCsv(readFile(m_dir + "/final.csv"), "time_a_sec,time_b_sec");
        EXPECT_GT(path.size(), 20u) << "signal " << signalNumber;
        ::unlink((m_dir + "/final.csv").c_str());
    }
}

// Refused before any work: a port that does not exist or takes no audio
// out, a server that is not running; nothing is written.
TEST_F(FollowJackTest, RefusesPortsAndServersThatAreNotThere)
{
    struct Case {
        std::vector<std::string> args;
        std::string server;   // empty: the test's own
        const char *message;
    };
    const Case cases[] = {
        { { "--connect", "nowhere:out" }, "",
          "duetto-follow: --connect 'nowhere:out': the JACK server has no such port (jack_lsp lists them)" },
        { { "--connect", "system:capture_1", "--connect", "system:playback_1" }, "",
          "duetto-follow: --connect 'system:playback_1': not an output port, nothing comes from it" },
        { {}, "duetto-test-no-such-server",
          "duetto-follow: --jack: no JACK server is running (start one: jackd, or PipeWire's JACK service)" },
    };
    const std::string before = shell("ls -a \"$D\"").out;
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        for (const std::string &a : { std::string("--jack"), std::string("--final"), m_dir + "/final.csv", m_reference }) {
            args.push_back(a);
        }
        RunSpec spec = jackSpec(followBinary(), args);
        if (!c.server.empty()) spec.setEnv["JACK_DEFAULT_SERVER"] = c.server;
        const ToolResult r = runTool(spec);
        EXPECT_EQ(1, r.exitStatus) << c.message;
        EXPECT_EQ(std::string(c.message) + "\n", r.err);
        EXPECT_EQ("", r.out) << c.message;
    }
    EXPECT_EQ(before, shell("ls -a \"$D\"").out);
}

}
