// duetto-align with a MIDI score as one of its inputs, through the built
// binary: the score is rendered with the default General MIDI SoundFont and
// aligned with a performance synthesized from the same notes on a known
// time map, so that every beat's time in the performance is known.

#include "AudioFiles.h"
#include "MidiFile.h"
#include "ScoreInputs.h"
#include "ToolRun.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>

using namespace tooltest;
namespace fs = std::filesystem;

namespace {

// Where an aligned beat may be from its true time: three 20 ms frames.
const double beatTolerance = 0.06;

class AlignScore : public ::testing::Test {
protected:
    void SetUp() override {
        dir = testScratchDir();
        score = dir + "/score.mid";
        performance = dir + "/performance.wav";
        writeScoreAndPerformance(score, performance);
    }

    std::string dir;
    std::string score;
    std::string performance;
};

struct Beat {
    long bar;
    int beat;
    double scoreSec;
    double performanceSec;
    double bpm;   // NaN where none was given
};

// Every beat of the score, bar and beat counted in 3/4 from 1, at its score
// time and at its true time in the performance; the tempo in the
// performance, where the beats either side lie in one tempo of the score.
void expectBeatsFollow(const std::vector<Beat> &beats)
{
    ASSERT_EQ(beats.size(), size_t(scoreNoteCount + 1));
    for (size_t i = 0; i < beats.size(); ++i) {
        const Beat &b = beats[i];
        EXPECT_EQ(b.bar, long(i / 3 + 1)) << "beat " << i;
        EXPECT_EQ(b.beat, int(i % 3 + 1)) << "beat " << i;
        EXPECT_NEAR(b.scoreSec, scoreSecAt(scoreDivision * i), 1e-6) << "beat " << i;
        // Beat 0 has no note, and the path's end pulls the last two off.
        if (i == 0 || i + 2 >= beats.size()) continue;
        EXPECT_NEAR(b.performanceSec, performanceSec(b.scoreSec), beatTolerance) << "beat " << i;
        const double expectedBpm = i + 1 <= 8 ? 150 / 1.25 : i >= 9 ? 100 / 1.25 : 0;
        if (expectedBpm > 0 && i >= 2) {
            EXPECT_NEAR(b.bpm, expectedBpm, expectedBpm * 0.08) << "beat " << i;
        }
    }
}

std::vector<Beat> parseBeatsCsv(const std::string &text)
{
    std::vector<Beat> beats;
    const std::vector<std::string> rows = lines(text);
    EXPECT_FALSE(rows.empty());
    if (rows.empty()) return beats;
    EXPECT_EQ(rows[0], "bar,beat,score_sec,performance_sec,bpm");
    for (size_t i = 1; i < rows.size(); ++i) {
        std::istringstream row(rows[i]);
        std::string field[5];
        for (std::string &f : field) std::getline(row, f, ',');
        beats.push_back({ std::stol(field[0]), std::stoi(field[1]), std::stod(field[2]), std::stod(field[3]),
                          field[4].empty() ? NAN : std::stod(field[4]) });
    }
    return beats;
}

// The score as A in CSV, and as B in JSON: the same beats either way.
TEST_F(AlignScore, BeatsOfTheScoreFallOnThePerformance)
{
    const std::string path = succeed({ "--beats", dir + "/beats.csv", score, performance });
    EXPECT_GT(parseCsv(path, "time_a_sec,time_b_sec").size(), 100u);
    expectBeatsFollow(parseBeatsCsv(readFile(dir + "/beats.csv")));

    const nlohmann::json json =
        nlohmann::json::parse(succeed({ "--format", "json", "--beats", "-", "-o", dir + "/path.json",
                                        performance, score }));
    std::vector<Beat> beats;
    for (const nlohmann::json &b : json.at("beats")) {
        beats.push_back({ b.at("bar").get<long>(), b.at("beat").get<int>(), b.at("score_sec").get<double>(),
                          b.at("performance_sec").get<double>(),
                          b.at("bpm").is_null() ? NAN : b.at("bpm").get<double>() });
    }
    expectBeatsFollow(beats);
    EXPECT_TRUE(nlohmann::json::parse(readFile(dir + "/path.json")).contains("path"));
}

// --labels with the score itself: the score re-timed, every note sounding
// at its time in the performance when played through its new tempo map.
TEST_F(AlignScore, LabelsRetimeTheScoreToThePerformance)
{
    // The last note's end lies past the last time the alignment matches,
    // which a warning says.
    const ToolResult r = runTool({ "--labels", score, score, performance, "-o", dir + "/retimed.mid" });
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.err.find("1 of 32 events lie after"), std::string::npos) << r.err;
    const std::string bytes = readFile(dir + "/retimed.mid");
    const midi::MidiFile retimed = midi::MidiFile::parse(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    const midi::TempoMap clock(retimed);
    std::vector<double> onsets;
    for (const midi::MidiTrack &t : retimed.tracks) {
        for (const midi::MidiEvent &e : t.events) {
            if (e.isNoteOn()) onsets.push_back(clock.secondsAt(double(e.tick)));
        }
    }
    ASSERT_EQ(onsets.size(), size_t(scoreNoteCount));
    for (size_t i = 0; i + 2 < onsets.size(); ++i) {
        EXPECT_NEAR(onsets[i], performanceSec(scoreSecAt(scoreDivision * (i + 1))), beatTolerance) << "note " << i;
    }
}

// A score goes wherever a recording goes: on the listening page, whose row
// plays the rendering written beside it, and on a batch line.
TEST_F(AlignScore, ScoresOnThePageAndInABatch)
{
    const std::string page = dir + "/listen.html";
    const ToolResult r = runTool({ "--html", page, score, performance });
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    const std::string rendering = dir + "/listen.score.flac";
    EXPECT_EQ(r.err, "duetto-align: '" + score + "' is a MIDI score: the page plays its rendering, '" +
                     rendering + "'\n");
    const std::string text = readFile(page);
    EXPECT_NE(text.find("\"listen.score.flac\""), std::string::npos);
    // The score's beats and the performance's tempo at each, for the chart over bars.
    const std::string open = "id=\"duetto-data\">";
    const size_t start = text.find(open) + open.size();
    const nlohmann::json data = nlohmann::json::parse(text.substr(start, text.find("</script>", start) - start));
    const nlohmann::json &beats = data.at("beats");
    ASSERT_EQ(beats.at("sec").size(), size_t(scoreNoteCount + 1));
    for (size_t i = 0; i <= size_t(scoreNoteCount); ++i) {
        EXPECT_NEAR(beats.at("sec")[i].get<double>(), scoreSecAt(scoreDivision * i), 1e-6);
        EXPECT_EQ(beats.at("bar")[i].get<long>(), long(i / 3 + 1));
        EXPECT_EQ(beats.at("beat")[i].get<int>(), int(i % 3 + 1));
    }
    for (size_t i : { 3, 6, 10, 12 }) {
        const double expected = i <= 7 ? 150 / 1.25 : 100 / 1.25;
        EXPECT_NEAR(beats.at("bpm")[1][i].get<double>(), expected, expected * 0.08) << "beat " << i;
    }
    SF_INFO info {};
    SNDFILE *flac = sf_open(rendering.c_str(), SFM_READ, &info);
    ASSERT_NE(flac, nullptr);
    std::vector<float> samples(size_t(info.frames));
    sf_readf_float(flac, samples.data(), info.frames);
    sf_close(flac);
    EXPECT_EQ(info.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    // The score's notes end at beat 15 and 400 ticks, and a second of release follows.
    const double lastNoteEnd = scoreSecAt(scoreDivision * scoreNoteCount + 400);
    EXPECT_NEAR(double(info.frames) / info.samplerate, lastNoteEnd + 1.0, 0.001);
    // Sound from the first note (beat 2) on, none before it.
    float before = 0, after = 0;
    const size_t firstNote = size_t(scoreSecAt(scoreDivision) * info.samplerate);
    for (size_t i = 0; i < samples.size(); ++i) {
        (i < firstNote ? before : after) = std::max(i < firstNote ? before : after, std::fabs(samples[i]));
    }
    EXPECT_EQ(before, 0.0f);
    EXPECT_GT(after, 0.05f);

    writeTextFile(dir + "/list.txt", "score.mid performance.wav out.csv\n");
    const ToolResult batch = runTool({ "--batch", dir + "/list.txt" });
    EXPECT_EQ(batch.exitStatus, 0) << batch.err;
    EXPECT_GT(parseCsv(readFile(dir + "/out.csv"), "time_a_sec,time_b_sec").size(), 100u);
}

// A score is analysed after a lead-in of silence, yet every time given is
// the score's own: against its own rendering (a recording whose times are
// the score's), on either side, and against itself, the path, timelines,
// divergence, tempo ratio, --at and the lengths are those of two identical
// recordings. The path starts at the score's first frame.
TEST_F(AlignScore, EveryTimeIsTheScoresOwn)
{
    const std::string rendering = dir + "/rendering.wav";
    const double length = writeRendering(score, rendering);
    // Where both are silent, before the first note, the path may wander.
    const double firstNote = scoreSecAt(scoreDivision);
    const double tolerance = 0.03;

    // Series of (time, time) or (time, value), as the JSON output gives them.
    auto series = [](const nlohmann::json &j, const char *name, const char *first, const char *second) {
        std::vector<std::pair<double, double>> out;
        const nlohmann::json &x = j.at(name).at(first), &y = j.at(name).at(second);
        for (size_t i = 0; i < x.size() && i < y.size(); ++i) out.emplace_back(x[i].get<double>(), y[i].get<double>());
        return out;
    };
    struct Case {
        const char *name;
        std::string a, b;
    };
    for (const Case &c : { Case { "score as A", score, rendering }, Case { "score as B", rendering, score },
                           Case { "two scores", score, score } }) {
        SCOPED_TRACE(c.name);
        const nlohmann::json j = nlohmann::json::parse(succeed({ "--format", "json", c.a, c.b }));
        EXPECT_NEAR(j.at("duration_a_sec").get<double>(), length, 1e-6);
        EXPECT_NEAR(j.at("duration_b_sec").get<double>(), length, 1e-6);
        for (const auto &s : { std::make_pair("path", series(j, "path", "time_a_sec", "time_b_sec")),
                               std::make_pair("a_b", series(j, "a_b", "time_a_sec", "time_b_sec")),
                               std::make_pair("b_a", series(j, "b_a", "time_a_sec", "time_b_sec")) }) {
            ASSERT_GT(s.second.size(), 100u) << s.first;
            // The path starts at the first frame, within the first step.
            if (std::string(s.first) == "path") {
                EXPECT_LT(std::min(s.second[0].first, s.second[0].second), 0.05);
            }
            for (const auto &p : s.second) {
                EXPECT_GE(std::min(p.first, p.second), 0) << s.first;
                EXPECT_LE(std::max(p.first, p.second), length) << s.first;
                if (std::max(p.first, p.second) > firstNote) {
                    EXPECT_NEAR(p.first, p.second, tolerance) << s.first << " at " << p.first;
                }
            }
        }
        for (const auto &s : { std::make_pair("divergence", series(j, "divergence", "time_b_sec", "a_minus_b_sec")),
                               std::make_pair("tempo_ratio", series(j, "tempo_ratio", "time_b_sec", "ratio")) }) {
            ASSERT_GT(s.second.size(), 100u) << s.first;
            for (const auto &d : s.second) {
                EXPECT_GE(d.first, 0) << s.first;
                EXPECT_LE(d.first, length) << s.first;
                if (d.first <= firstNote + 2) continue;
                EXPECT_NEAR(d.second, std::string(s.first) == "divergence" ? 0 : 1, tolerance) << s.first << " at " << d.first;
            }
        }
        const std::vector<std::string> at = lines(succeed({ "--at", "1", "--at", "4.5", c.a, c.b }));
        ASSERT_EQ(at.size(), 2u);
        EXPECT_NEAR(std::stod(at[0]), 1, tolerance);
        EXPECT_NEAR(std::stod(at[1]), 4.5, tolerance);
    }
}

// A performance whose notes rise slowly to their peak (bowed strings in a
// room) against the score, as B and as A: each note is placed where it
// starts, not where its energy has built up, as late as the path finds it
// without the score's onsets. The first and last notes, which the path's
// ends place, are left out.
TEST_F(AlignScore, SlowAttacksAreFoundWhereTheNotesStart)
{
    writeScoreAndSlowPerformance(score, performance, 0.25);
    for (const bool scoreFirst : { true, false }) {
        std::vector<std::string> args;
        std::vector<double> expected;
        for (int i = 1; i + 1 < scoreNoteCount; ++i) {
            const double sec = scoreSecAt(scoreDivision * unsigned(i + 1));
            args.insert(args.end(), { "--at", std::to_string(scoreFirst ? sec : performanceSec(sec)) });
            expected.push_back(scoreFirst ? performanceSec(sec) : sec);
        }
        args.insert(args.end(), { scoreFirst ? score : performance, scoreFirst ? performance : score });
        const std::vector<std::string> found = lines(succeed(args));
        ASSERT_EQ(found.size(), expected.size());
        std::vector<double> errors;
        for (size_t i = 0; i < found.size(); ++i) errors.push_back(std::stod(found[i]) - expected[i]);
        std::sort(errors.begin(), errors.end());
        const double median = errors[errors.size() / 2];
        // Matched where the energy has built up, the notes come a frame
        // late in the performance (a frame early in the score).
        EXPECT_LE(std::fabs(median), 0.01) << (scoreFirst ? "score as A" : "score as B") << ": median error "
                                           << median << " s";
    }
}

// A drum track alone is rendered with the percussion kit and aligned.
TEST_F(AlignScore, DrumsAloneAreAligned)
{
    midi::MidiFile drums;
    drums.division = uint16_t(scoreDivision);
    midi::MidiTrack track;
    for (int i = 0; i < scoreNoteCount; ++i) {
        track.events.push_back(midiEvent(scoreDivision * unsigned(i + 1), { 0x99, 38, 100 }));
        track.events.push_back(midiEvent(scoreDivision * unsigned(i + 1) + 100, { 0x89, 38, 0 }));
    }
    drums.tracks = { track };
    writeBytes(dir + "/drums.mid", drums.bytes());
    const std::string out = succeed({ dir + "/drums.mid", performance });
    EXPECT_GT(parseCsv(out, "time_a_sec,time_b_sec").size(), 100u);
}

struct BadScore {
    const char *name;
    std::function<std::vector<uint8_t>()> bytes;   // the score, as A
    std::vector<std::string> options;
    int status;
    std::string message;   // what the one line says, after "duetto-align: "
};

std::vector<uint8_t> withNotes(int format, uint16_t divisionValue, std::vector<midi::MidiEvent> extra = {})
{
    midi::MidiFile file = scoreFile();
    file.format = format;
    file.division = divisionValue;
    for (midi::MidiEvent &e : extra) file.tracks[1].events.insert(file.tracks[1].events.begin(), e);
    return file.bytes();
}

// Scores that cannot be played, or lack what an option needs, are one line
// naming the input and the problem, and nothing is written.
TEST_F(AlignScore, BadScoresAreOneLineAndWriteNothing)
{
    const std::vector<BadScore> cases = {
        { "NoSoundFont", [] { return scoreFile().bytes(); }, { "--soundfont", "@/none.sf2" }, 1,
          "no SoundFont '@/none.sf2' to render A '@/bad.mid' with: name one with --soundfont FILE, or install "
          "fluid-soundfont-gm or timgm6mb-soundfont" },
        { "NotASoundFont", [] { return scoreFile().bytes(); }, { "--soundfont", "@/bad.mid" }, 1,
          "cannot load the SoundFont '@/bad.mid' to render A '@/bad.mid': it is not a SoundFont the "
          "synthesizer reads (--soundfont FILE names another)" },
        { "NoNotes", [] {
              midi::MidiFile f = scoreFile();
              f.tracks.pop_back();
              return f.bytes();
          }, {}, 1, "A '@/bad.mid' has no notes to play" },
        { "FormatTwo", [] { return withNotes(2, scoreDivision); }, {}, 1,
          "A '@/bad.mid' is a format 2 MIDI file (independent patterns), not one piece to play" },
        { "TempoZero", [] { return withNotes(1, scoreDivision, { midiEvent(0, { 0xff, 0x51, 0x03, 0, 0, 0 }) }); }, {}, 1,
          "A '@/bad.mid' sets a tempo of 0 microseconds a quarter note (track 2, tick 0)" },
        { "NotesPastAnySensibleEnd", [] {
              return withNotes(1, scoreDivision, { midiEvent(0, { 0xff, 0x51, 0x03, 0xff, 0xff, 0xff }),
                                              midiEvent(0x0fffffff, { 0x90, 60, 100 }) });
          }, {}, 1, "A '@/bad.mid''s notes run to 93.2 hours, past any sensible end" },
        { "TrackCutShort", [] {
              std::vector<uint8_t> b = scoreFile().bytes();
              b.resize(b.size() - 5);
              return b;
          }, {}, 1, "cannot read A '@/bad.mid': track 2 is cut short" },
        { "ChunkLengthTooShort", [] {
              // The second track's length, two bytes short of what it holds.
              std::vector<uint8_t> b = scoreFile().bytes();
              const size_t first = 14;
              const size_t second = first + 8 + (size_t(b[first + 6]) << 8 | b[first + 7]);
              b[second + 7] = uint8_t(b[second + 7] - 2);
              return b;
          }, {}, 1, "cannot read A '@/bad.mid': track 2 ends in the middle of an event (byte 189)" },
        { "SmpteHasNoBeats", [] { return withNotes(1, 0xe728); }, { "--beats", "@/beats.csv" }, 1,
          "A '@/bad.mid' counts time in SMPTE frames, which have no bars or beats" },
    };
    for (const BadScore &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sub = dir + "/" + c.name;
        fs::create_directory(sub);
        writeBytes(sub + "/bad.mid", c.bytes());
        const auto inSub = [&sub](std::string text) {
            for (size_t at; (at = text.find("@/")) != std::string::npos;) text.replace(at, 1, sub);
            return text;
        };
        std::vector<std::string> args;
        for (const std::string &o : c.options) args.push_back(inSub(o));
        for (const std::string &a : { sub + "/bad.mid", performance, std::string("-o"), sub + "/out.csv" }) {
            args.push_back(a);
        }
        const ToolResult r = runTool(args);
        const std::string expected = inSub(c.message);
        EXPECT_EQ(r.exitStatus, c.status);
        EXPECT_EQ(r.err, "duetto-align: " + expected + "\n");
        EXPECT_FALSE(fs::exists(sub + "/out.csv"));
        EXPECT_FALSE(fs::exists(sub + "/beats.csv"));
    }
    const ToolResult none = runTool({ "--beats", dir + "/beats.csv", performance, performance });
    EXPECT_EQ(none.exitStatus, 2);
    EXPECT_NE(none.err.find("--beats needs a MIDI score as A or B"), std::string::npos) << none.err;
}

}
