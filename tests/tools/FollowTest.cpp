// duetto-follow run as a user runs it: generated performances of one tune
// followed against a reference rendering, from files and through pipes,
// with the lines it prints checked against the performances' known time
// maps; its refusals; OSC received on a loopback UDP port.

#include "AudioFiles.h"
#include "FollowRuns.h"

#include <gtest/gtest.h>
#include <lo/lo.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace tooltest;
using testaudio::Note;

const int rateHz = followRateHz;
const size_t hopSamples = followHopSamples;
const double referenceSec = referenceTuneSec;

std::vector<float> render(const std::vector<Note> &notes, double sec) { return renderFollow(notes, sec); }

// How many of the reference's onsets from fromSec to toSec the final path
// (reference, live) maps within 0.1 s of their live onset through liveOf.
int onsetsOnPath(const std::vector<CsvRow> &path, const std::function<double(double)> &liveOf,
                 double fromSec, double toSec)
{
    int near = 0;
    for (const Note &n : referenceTune()) {
        if (n.onsetSec < fromSec || n.onsetSec > toSec) continue;
        const auto at = std::lower_bound(path.begin(), path.end(), n.onsetSec,
            [](const CsvRow &p, double t) { return p.first < t; });
        if (at != path.end() && std::fabs(at->second - liveOf(n.onsetSec)) <= 0.1) ++near;
    }
    return near;
}

int onsetsBetween(double fromSec, double toSec)
{
    int count = 0;
    for (const Note &n : referenceTune()) count += n.onsetSec >= fromSec && n.onsetSec <= toSec;
    return count;
}

using FollowTest = FollowFixture;

// A performance that slows down steadily (by a third over the tune) is
// followed note by note, and raw PCM through a pipe gives the lines the
// same performance gives as a file.
TEST_F(FollowTest, FollowsATempoCurveFromAFileAndThroughAPipe)
{
    auto map = [](double t) { return t + 0.025 * t * t; };
    const std::string file = live("curve.wav", map, map(referenceSec) + 0.5);
    const ToolResult fromFile = follow({ m_reference, file });
    ASSERT_EQ(0, fromFile.exitStatus) << fromFile.err;
    const std::vector<Line> lines = parseLines(fromFile.out);
    ASSERT_EQ((m_samples.size() + hopSamples - 1) / hopSamples, lines.size());
    EXPECT_GE(shareWithin(lines, map, 0.2), 0.8);

    writeTextFile(m_dir + "/curve.f32", rawBytes(m_samples, false));
    const ToolResult piped = shell("cat \"$D/curve.f32\" | \"$F\" --raw-format f32 \"$D/reference.wav\" -");
    ASSERT_EQ(0, piped.exitStatus) << piped.err;
    EXPECT_EQ(fromFile.out, piped.out);
    EXPECT_EQ(readyLine(m_reference), piped.err);

    // 16-bit stereo at 48 kHz: mixed down and resampled, and still followed.
    std::vector<float> at48k;
    for (size_t i = 0; i * rateHz < m_samples.size() * 48000; ++i) {
        const double x = double(i) * rateHz / 48000.0;
        const size_t k = size_t(x);
        const double f = x - double(k);
        const float next = k + 1 < m_samples.size() ? m_samples[k + 1] : 0.0f;
        at48k.push_back(float((1 - f) * m_samples[k] + f * next));
    }
    writeTextFile(m_dir + "/curve.s16", rawBytes(at48k, true, 2));
    const ToolResult resampled = shell("cat \"$D/curve.s16\" | \"$F\" --raw-rate 48000 --raw-channels 2 "
                                       "\"$D/reference.wav\" -");
    ASSERT_EQ(0, resampled.exitStatus) << resampled.err;
    EXPECT_GE(shareWithin(parseLines(resampled.out), map, 0.2), 0.8);
}

// The performer stops for 5 s after the note at 4.7 s and then goes on:
// while they are silent the estimate stays where they stopped, and
// afterwards it follows again.
TEST_F(FollowTest, HoldsStillThroughAPauseAndFollowsAfterIt)
{
    const double stopSec = 5.0;
    auto map = [&](double t) { return t < stopSec ? t : t + 5.0; };
    std::vector<Note> notes = referenceTune();
    for (Note &n : notes) n.onsetSec = map(n.onsetSec);
    const ToolResult r = follow({ "--final", m_dir + "/final.csv", m_reference,
                                  live("pause.wav", map, referenceSec + 5.5, {}, notes) });
    ASSERT_EQ(0, r.exitStatus) << r.err;
    const std::vector<Line> lines = parseLines(r.out);
    for (const Line &l : lines) {
        if (l.liveSec < stopSec + 0.7 || l.liveSec > stopSec + 4.8) continue;
        EXPECT_LE(l.referenceSec, stopSec + 0.5) << "ran on at live " << l.liveSec;
        EXPECT_GE(l.referenceSec, stopSec - 1.0) << "fell back at live " << l.liveSec;
    }
    EXPECT_GE(shareWithin(lines, map, 0.15, stopSec + 1.0), 0.8);

    // The pause is kept from the band, but the final path still numbers
    // the live frames as they came, before the pause and after it.
    const std::vector<CsvRow> path = parseCsv(readFile(m_dir + "/final.csv"), "time_a_sec,time_b_sec");
    EXPECT_GE(onsetsOnPath(path, map, 1.0, stopSec - 0.5), 0.8 * onsetsBetween(1.0, stopSec - 0.5));
    EXPECT_GE(onsetsOnPath(path, map, stopSec + 0.5, 1e9), 0.8 * onsetsBetween(stopSec + 0.5, 1e9));
}

// Room noise before the first note, short and white or half a minute of
// it, coloured (its power in the lowest features, where it swings widely
// from frame to frame) or not, loud or barely there, or growing 25 dB
// louder half way, going on under the music: no estimate walks into the
// reference while nothing is played, and the music is followed once it
// starts.
TEST_F(FollowTest, DoesNotRaceAheadThroughNoiseBeforeTheFirstNote)
{
    using testaudio::Colour;
    struct Case {
        const char *name;
        Colour colour;
        double dbfs;
        double leadSec;
        double louderDb;   // from half the lead on
    };
    const Case cases[] = {
        { "white, 4 s", Colour::White, -52, 4, 0 },
        { "white", Colour::White, -50, 30, 0 },
        { "band-passed", Colour::BandPassed, -45, 30, 0 },
        { "pink", Colour::Pink, -40, 30, 0 },
        { "pink, faint", Colour::Pink, -73, 30, 0 },
        { "brown", Colour::Brown, -50, 30, 0 },
        { "low-passed", Colour::LowPassed, -45, 30, 0 },
        { "pink, growing louder", Colour::Pink, -70, 30, 25 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto map = [&](double t) { return t + c.leadSec; };
        const size_t total = size_t((referenceSec + c.leadSec) * rateHz);
        std::vector<float> room = testaudio::colouredNoise(5, total, c.colour, rateHz, c.dbfs);
        const std::vector<float> louder = testaudio::colouredNoise(6, total, c.colour, rateHz, c.dbfs + c.louderDb);
        std::copy(louder.begin() + long(c.leadSec / 2 * rateHz), louder.end(),
                  room.begin() + long(c.leadSec / 2 * rateHz));
        const ToolResult r = follow({ m_reference, live("noise.wav", map, referenceSec + c.leadSec, room) });
        ASSERT_EQ(0, r.exitStatus) << r.err;
        const std::vector<Line> lines = parseLines(r.out);
        double furthest = 0;
        for (const Line &l : lines) {
            if (l.liveSec < c.leadSec) furthest = std::max(furthest, l.referenceSec);
        }
        EXPECT_LE(furthest, 0.3 + 0.5) << "raced ahead before the first note";
        EXPECT_GE(shareWithin(lines, map, 0.15), 0.8);
    }
}

// Quiet playing over loud low noise (a quarter of the reference's level,
// over brown noise at -30 dBFS): each note rises above the room in a few
// features only, and frames that rise that little are kept out of the
// room's measure, so the first notes are still heard as the start.
// Before, they were taken into the room one after another, which grew
// until no note departed from it: nothing of the piece was followed.
TEST_F(FollowTest, FollowsQuietPlayingOverLoudLowNoiseFromTheFirstNotes)
{
    const double leadSec = 1.0;
    auto map = [&](double t) { return t + leadSec; };
    std::vector<Note> notes = testaudio::retime(referenceTune(), map);
    for (Note &n : notes) n.velocity *= 0.25f;
    const size_t total = size_t((referenceSec + leadSec) * rateHz);
    const std::vector<float> room = testaudio::colouredNoise(5, total, testaudio::Colour::Brown, rateHz, -30);
    const ToolResult r = follow({ m_reference, live("quiet.wav", map, referenceSec + leadSec, room, notes) });
    ASSERT_EQ(0, r.exitStatus) << r.err;
    const std::vector<Line> lines = parseLines(r.out);
    EXPECT_GE(shareWithin(lines, map, 0.15, 0.0), 0.8);
}

// A reference that opens with 5 s of silence, and a performer who starts
// at once: the estimate is at the reference's music from the first notes.
TEST_F(FollowTest, FollowsFromTheFirstNoteWhenTheReferenceOpensWithSilence)
{
    const double silenceSec = 5.0;
    const std::string reference = m_dir + "/late.wav";
    writeFloatWav(reference, testaudio::delayed(render(referenceTune(), referenceSec), rateHz, silenceSec));
    const size_t total = size_t(referenceSec * rateHz);
    const ToolResult r = follow({ reference, live("prompt.wav", [](double t) { return t; }, referenceSec,
                                                  testaudio::colouredNoise(7, total, testaudio::Colour::Pink, rateHz, -55)) });
    ASSERT_EQ(0, r.exitStatus) << r.err;
    const std::vector<Line> lines = parseLines(r.out);
    int near = 0;
    int all = 0;
    for (const Note &n : referenceTune()) {
        const double error = estimateAt(lines, n.onsetSec + 0.05) - (n.onsetSec + silenceSec);
        if (n.onsetSec < 3.5) {
            EXPECT_LE(std::fabs(error), 0.25) << "at the note at " << n.onsetSec << " s";
        }
        ++all;
        near += std::fabs(error) <= 0.15;
    }
    EXPECT_GE(near, 0.8 * all);
}

// The live input goes on for 6 s after the reference's last note: the
// estimate stays at the reference's end and every live step still gets
// its line.
TEST_F(FollowTest, StaysAtTheReferenceEndWhenTheLiveInputRunsPast)
{
    std::vector<Note> longer = referenceTune();
    for (const Note &n : testaudio::makeTune(4, 15, 0.4, referenceSec)) longer.push_back(n);
    const std::vector<float> samples = render(longer, referenceSec + 6.0);
    writeFloatWav(m_dir + "/longer.wav", samples);
    const ToolResult r = follow({ m_reference, m_dir + "/longer.wav" });
    ASSERT_EQ(0, r.exitStatus) << r.err;
    const std::vector<Line> lines = parseLines(r.out);
    ASSERT_EQ((samples.size() + hopSamples - 1) / hopSamples, lines.size());
    for (const Line &l : lines) {
        EXPECT_LE(l.referenceSec, referenceSec) << "beyond the reference at live " << l.liveSec;
        if (l.liveSec > referenceSec + 1.0) {
            EXPECT_GE(l.referenceSec, referenceSec - 0.6) << "left the end at live " << l.liveSec;
        }
    }
}

// Standard input that ends inside a sample frame: the lines of the whole
// frames, then one warning; the exit status says the input was followed.
TEST_F(FollowTest, EndsWithAWarningWhenStandardInputStopsInsideASample)
{
    const std::vector<float> samples = render(referenceTune(), 3.0);
    struct Case {
        const char *what;
        std::string bytes;
        const char *options;
        const char *warning;
    };
    const Case cases[] = {
        { "odd byte count", rawBytes(samples, true) + "x", "",
          "duetto-follow: warning: standard input ended inside a sample frame: the last 1 byte was ignored" },
        { "half a stereo frame", rawBytes(samples, true, 2) + "xy", "--raw-channels 2",
          "duetto-follow: warning: standard input ended inside a sample frame: the last 2 bytes were ignored" },
        { "three bytes of a float", rawBytes(samples, false) + "xyz", "--raw-format f32",
          "duetto-follow: warning: standard input ended inside a sample frame: the last 3 bytes were ignored" },
    };
    for (const Case &c : cases) {
        writeTextFile(m_dir + "/cut.raw", c.bytes);
        const ToolResult r = shell(std::string("cat \"$D/cut.raw\" | \"$F\" ") + c.options + " \"$D/reference.wav\" -");
        EXPECT_EQ(0, r.exitStatus) << c.what;
        EXPECT_EQ((samples.size() + hopSamples - 1) / hopSamples, parseLines(r.out).size()) << c.what;
        EXPECT_EQ(readyLine(m_dir + "/reference.wav") + c.warning + "\n", r.err) << c.what;
    }
}

// Refusals: one line naming the problem, before a byte of standard input
// is read (what the follower leaves in the pipe is still there for the
// next reader), and nothing written: no input overwritten by --final
// however it is named, no file left behind.
TEST_F(FollowTest, RefusesBadInputsAndOutputsBeforeReadingTheLiveInput)
{
    writeTextFile(m_dir + "/text.wav", "not audio at all\n");
    const std::string liveFile = live("take.wav", [](double t) { return t; }, 3.0);
    ASSERT_EQ(0, ::symlink("reference.wav", (m_dir + "/link.wav").c_str()));
    ASSERT_EQ(0, ::mkdir((m_dir + "/folder").c_str(), 0777));
    const std::string referenceBytes = readFile(m_reference);
    const std::string liveBytes = readFile(liveFile);
    struct Case {
        const char *command;
        int status;
        const char *message;   // the start of the one line on stderr
    };
    const Case cases[] = {
        { "printf LEFT | { \"$F\" \"$D/missing.wav\" -; cat; }", 1,
          "duetto-follow: cannot open reference '" },
        { "printf LEFT | { \"$F\" \"$D/text.wav\" -; cat; }", 1,
          "duetto-follow: cannot read reference '" },
        { "printf LEFT | { \"$F\" --raw-rate 4999 \"$D/reference.wav\" -; cat; }", 2,
          "duetto-follow: --raw-rate 4999 Hz is below the 5000 Hz the analysis needs" },
        { "printf LEFT | { \"$F\" --raw-format s24 \"$D/reference.wav\" -; cat; }", 2,
          "duetto-follow: unknown raw format 's24' (s16 or f32)" },
        { "printf LEFT | { \"$F\" --osc nowhere \"$D/reference.wav\" -; cat; }", 2,
          "duetto-follow: --osc needs HOST:PORT, not 'nowhere'" },
        { "printf LEFT | { \"$F\" --osc no-such-host.invalid:9000 \"$D/reference.wav\" -; cat; }", 1,
          "duetto-follow: --osc 'no-such-host.invalid:9000': cannot resolve 'no-such-host.invalid' (" },
        { "printf LEFT | { \"$F\" --raw-rate 8000 \"$D/reference.wav\" \"$D/reference.wav\"; cat; }", 2,
          "duetto-follow: --raw-format, --raw-rate and --raw-channels are for LIVE given as -" },
        { "printf LEFT | { \"$F\" \"$D/reference.wav\"; cat; }", 2,
          "duetto-follow: expected two inputs, REFERENCE and LIVE (see --help)" },
        // --final: never an input, and found unwritable before the performance.
        { "printf LEFT | { \"$F\" --final \"$D/reference.wav\" \"$D/reference.wav\" -; cat; }", 2,
          "duetto-follow: --final '" },
        { "printf LEFT | { cd \"$D\" && \"$F\" --final ./reference.wav reference.wav -; cat; }", 2,
          "duetto-follow: --final './reference.wav' is the reference: refusing to overwrite it" },
        { "printf LEFT | { cd \"$D\" && \"$F\" --final \"$D/reference.wav\" reference.wav -; cat; }", 2,
          "duetto-follow: --final '" },
        { "printf LEFT | { \"$F\" --final \"$D/link.wav\" \"$D/reference.wav\" -; cat; }", 2,
          "duetto-follow: --final '" },
        { "printf LEFT | { cd \"$D\" && \"$F\" --final take.wav reference.wav \"$D/take.wav\"; cat; }", 2,
          "duetto-follow: --final 'take.wav' is the live input: refusing to overwrite it" },
        { "printf LEFT | { \"$F\" --final - \"$D/reference.wav\" -; cat; }", 2,
          "duetto-follow: --final needs a file: standard output carries the lines" },
        { "printf LEFT | { \"$F\" --final \"$D/no/such/folder/path.csv\" \"$D/reference.wav\" -; cat; }", 1,
          "duetto-follow: cannot write '" },
        { "printf LEFT | { \"$F\" --final \"$D/folder\" \"$D/reference.wav\" -; cat; }", 1,
          "duetto-follow: cannot write '" },
    };
    const std::string before = shell("ls -a \"$D\" \"$D/folder\"").out;
    for (const Case &c : cases) {
        // The braces' status is cat's; the follower's goes to stderr last.
        const ToolResult r = shell(std::string(c.command).replace(std::string(c.command).find("; cat;"), 6,
                                                                  "; echo \"status $?\" >&2; cat;"));
        EXPECT_EQ("LEFT", r.out) << c.command;
        const std::vector<std::string> err = lines(r.err);
        ASSERT_EQ(2u, err.size()) << c.command << "\n" << r.err;
        EXPECT_EQ(0u, err[0].rfind(c.message, 0)) << err[0];
        EXPECT_EQ("status " + std::to_string(c.status), err[1]) << c.command;
    }
    EXPECT_EQ(referenceBytes, readFile(m_reference));
    EXPECT_EQ(liveBytes, readFile(liveFile));
    EXPECT_EQ(before, shell("ls -a \"$D\" \"$D/folder\"").out);
}

// Warnings about a reference that leaves nothing to follow; a truncated
// one is refused without pointing to an option the follower lacks.
TEST_F(FollowTest, WarnsAboutAReferenceWithNothingToFollow)
{
    const std::string take = live("take.wav", [](double t) { return t; }, 2.0);
    writeFloatWav(m_dir + "/silent.wav", std::vector<float>(size_t(5 * rateHz), 0.0f));
    // 20 ms from the middle of a note.
    writeFloatWav(m_dir + "/short.wav", std::vector<float>(m_samples.begin() + rateHz,
                                                           m_samples.begin() + rateHz + hopSamples));
    writeAudioFile(m_dir + "/whole.wav", { render(referenceTune(), referenceSec) }, rateHz,
                   SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const std::string whole = readFile(m_dir + "/whole.wav");
    writeTextFile(m_dir + "/cut.wav", whole.substr(0, whole.size() / 2));
    struct Case {
        const char *reference;
        int status;
        std::string err;
    };
    const std::string d = m_dir + "/";
    const Case cases[] = {
        { "silent.wav", 0, "duetto-follow: warning: reference '" + d + "silent.wav' is digital silence: "
                           "the positions are meaningless\n" },
        { "short.wav", 0, "duetto-follow: warning: reference '" + d + "short.wav' is only 0.020 s long: "
                          "too short to follow a performance against\n" },
        { "cut.wav", 1, "duetto-follow: reference '" + d + "cut.wav' is truncated or corrupt: "
                        "decoding stopped at 6.250 s of 12.500 s\n" },
        { "reference.wav", 0, "" },
    };
    for (const Case &c : cases) {
        const ToolResult r = follow({ d + c.reference, take });
        EXPECT_EQ(c.status, r.exitStatus) << c.reference;
        EXPECT_EQ(c.err, r.err) << c.reference;
    }
}

// Every line also arrives as /duetto/position with the same two times on a
// liblo server bound to a loopback port; JSON lines carry the same times
// and a tempo ratio; --every thins both; --final writes the whole path.
TEST_F(FollowTest, SendsOscAndWritesJsonLinesAndTheFinalPath)
{
    struct Received {
        std::vector<std::pair<float, float>> positions;
    } received;
    lo_server server = lo_server_new_with_proto(nullptr, LO_UDP, nullptr);
    ASSERT_NE(nullptr, server);
    lo_server_add_method(server, "/duetto/position", "ff",
        [](const char *, const char *, lo_arg **argv, int, lo_message, void *data) {
            // liblo's arguments are only 4-byte aligned: copied out, not
            // read through its 8-byte union.
            float live, reference;
            std::memcpy(&live, argv[0], sizeof live);
            std::memcpy(&reference, argv[1], sizeof reference);
            static_cast<Received *>(data)->positions.emplace_back(live, reference);
            return 0;
        }, &received);
    const std::string port = std::to_string(lo_server_get_port(server));

    auto map = [](double t) { return 0.9 * t; };
    const std::string file = live("fast.wav", map, 0.9 * referenceSec + 0.5);
    const ToolResult r = follow({ "--format", "jsonl", "--every", "0.5", "--osc", "127.0.0.1:" + port,
                                  "--final", m_dir + "/final.csv", m_reference, file });
    ASSERT_EQ(0, r.exitStatus) << r.err;
    // Nothing on stderr: the core's own report of its end-of-run check
    // is not a message for the user.
    EXPECT_EQ("", r.err);
    while (lo_server_recv_noblock(server, 200) > 0) { }
    lo_server_free(server);

    std::vector<nlohmann::json> objects;
    for (const std::string &line : lines(r.out)) objects.push_back(nlohmann::json::parse(line));
    // The first record says following is ready, before any position.
    ASSERT_FALSE(objects.empty());
    EXPECT_EQ(true, objects[0].value("ready", false)) << objects[0];
    EXPECT_NEAR(referenceSec, objects[0].at("reference_sec").get<double>(), 1e-6);
    EXPECT_NEAR(0.02, objects[0].at("hop_sec").get<double>(), 1e-6);
    objects.erase(objects.begin());
    ASSERT_GE(objects.size(), 10u);
    ASSERT_EQ(objects.size(), received.positions.size());
    for (size_t k = 0; k < objects.size(); ++k) {
        const double liveSec = objects[k].at("live_sec").get<double>();
        // The lines print microseconds, the messages carry floats.
        EXPECT_NEAR(liveSec, received.positions[k].first, 2e-6);
        EXPECT_NEAR(objects[k].at("reference_sec").get<double>(), received.positions[k].second, 2e-6);
    }
    // Reference seconds per live second: 1 / 0.9 once 2 s have gone by.
    EXPECT_NEAR(1.0 / 0.9, objects[objects.size() / 2].at("tempo_ratio").get<double>(), 0.15);

    // The final path maps the reference's onsets onto the performance.
    const std::vector<CsvRow> path = parseCsv(readFile(m_dir + "/final.csv"), "time_a_sec,time_b_sec");
    ASSERT_GT(path.size(), 100u);
    EXPECT_GE(onsetsOnPath(path, map, 0.0, 1e9), 25);
}

// --every SEC: a line for the step nearest each multiple of SEC (of all
// the steps a run without it prints), and the last step's, always.
TEST_F(FollowTest, EveryGivesTheStepNearestEachMultipleAndTheLast)
{
    const std::string take = live("take.wav", [](double t) { return 0.9 * t; }, 7.31);
    const ToolResult all = follow({ m_reference, take });
    ASSERT_EQ(0, all.exitStatus) << all.err;
    const std::vector<Line> steps = parseLines(all.out);
    ASSERT_GT(steps.size(), 300u);
    for (const double every : { 0.25, 0.3, 1.0, 0.01 }) {
        std::vector<size_t> expected;
        for (int k = 0; k * every <= steps.back().liveSec; ++k) {
            size_t nearest = 0;
            for (size_t n = 1; n < steps.size(); ++n) {
                if (std::fabs(steps[n].liveSec - k * every) < std::fabs(steps[nearest].liveSec - k * every) - 1e-9) {
                    nearest = n;
                }
            }
            if (expected.empty() || expected.back() != nearest) expected.push_back(nearest);
        }
        if (expected.back() != steps.size() - 1) expected.push_back(steps.size() - 1);
        const ToolResult r = follow({ "--every", std::to_string(every), m_reference, take });
        ASSERT_EQ(0, r.exitStatus) << r.err;
        const std::vector<Line> got = parseLines(r.out);
        ASSERT_EQ(expected.size(), got.size()) << "--every " << every;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(steps[expected[i]].liveSec, got[i].liveSec) << "--every " << every << ", line " << i;
            EXPECT_EQ(steps[expected[i]].referenceSec, got[i].referenceSec) << "--every " << every;
        }
        if (every == 0.25) {
            const long inSecondTwo = std::count_if(got.begin(), got.end(),
                [](const Line &l) { return l.liveSec >= 2.0 && l.liveSec < 3.0; });
            EXPECT_EQ(4, inSecondTwo);
        }
    }
}

TEST_F(FollowTest, PrintsItsVersion)
{
    const ToolResult r = follow({ "--version" });
    EXPECT_EQ(0, r.exitStatus);
    EXPECT_EQ(std::string("duetto-follow ") + DUETTO_PROJECT_VERSION + "\n", r.out);
}

}
