// The position duetto-follow prints, through the built program: it does
// not wander back unless asked for the raw estimate, it finds the
// performer again after they go back or skip ahead, and it goes on
// through held chords, and it keeps up with a performer far faster or
// slower than the reference.

#include "AudioFiles.h"
#include "FollowRuns.h"
#include "ScoreInputs.h"
#include "Synth.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace tooltest;
using testaudio::Note;

class FollowPositionTest : public FollowFixture {
protected:
    // Renders notes on a General MIDI instrument and follows them against
    // the rendering piano.wav in the scratch folder: the lines written.
    std::vector<Line> followOnInstrument(const std::vector<Note> &notes, int program);
};

struct Position {
    double liveSec, referenceSec, tempo;
};

std::vector<Position> parseJsonLines(const std::string &out)
{
    std::vector<Position> positions;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const nlohmann::json j = nlohmann::json::parse(line);
        if (!j.contains("live_sec")) continue;
        positions.push_back({ j["live_sec"].get<double>(), j["reference_sec"].get<double>(),
                              j["tempo_ratio"].get<double>() });
    }
    return positions;
}

// The largest step back from one line to the next, and the lowest tempo.
std::pair<double, double> backAndLowest(const std::vector<Position> &positions)
{
    double back = 0;
    double lowest = 1e9;
    for (size_t k = 0; k < positions.size(); ++k) {
        if (k > 0) back = std::max(back, positions[k - 1].referenceSec - positions[k].referenceSec);
        lowest = std::min(lowest, positions[k].tempo);
    }
    return { back, lowest };
}

// A performance in another timbre over loud noise, where the estimate
// flickers between rival places: the printed position never steps back
// and the tempo ratio is never negative, while --raw-position shows the
// estimate's own steps back; both follow the performance.
TEST_F(FollowPositionTest, PrintsAPositionThatDoesNotWanderBack)
{
    auto map = [](double t) { return 0.3 + 1.3 * (t - 0.3) - 0.02 * (t - 0.3) * (t - 0.3); };
    const double totalSec = map(referenceTuneSec) + 0.5;
    std::vector<float> samples = testaudio::render(testaudio::retime(referenceTune(), map), followRateHz,
                                                   totalSec, testaudio::Timbre::Mellow);
    const std::vector<float> hiss = testaudio::noise(9, samples.size(), 0.08f);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] += hiss[i];
    writeFloatWav(m_dir + "/mellow.wav", samples);

    const ToolResult steady = follow({ "--format", "jsonl", m_reference, m_dir + "/mellow.wav" });
    const ToolResult raw = follow({ "--format", "jsonl", "--raw-position", m_reference, m_dir + "/mellow.wav" });
    ASSERT_EQ(0, steady.exitStatus) << steady.err;
    ASSERT_EQ(0, raw.exitStatus) << raw.err;
    const std::vector<Position> printed = parseJsonLines(steady.out);
    const std::vector<Position> estimates = parseJsonLines(raw.out);
    ASSERT_EQ(printed.size(), estimates.size());

    const auto rawFigures = backAndLowest(estimates);
    ASSERT_GT(rawFigures.first, 0.1) << "the estimate itself never stepped back: the case shows nothing";
    const auto steadyFigures = backAndLowest(printed);
    EXPECT_EQ(0.0, steadyFigures.first);
    EXPECT_GE(steadyFigures.second, 0.0);

    std::vector<Line> lines;
    for (const Position &p : printed) lines.push_back({ p.liveSec, p.referenceSec });
    EXPECT_GE(shareWithin(lines, map, 0.2), 0.7);
}

// Pauses of 12 and 20 s over low room noise: the estimate stays where the
// performer stopped through the whole pause, and follows again after it.
TEST_F(FollowPositionTest, HoldsThroughALongPauseOverRoomNoise)
{
    const double stopSec = 5.0;
    for (const double pauseSec : { 12.0, 20.0 }) {
        SCOPED_TRACE(pauseSec);
        auto map = [&](double t) { return t < stopSec ? t : t + pauseSec; };
        std::vector<Note> notes = referenceTune();
        for (Note &n : notes) n.onsetSec = map(n.onsetSec);
        const double totalSec = referenceTuneSec + pauseSec + 0.5;
        const std::string file = live("pause.wav", map, totalSec,
                                      testaudio::noise(3, size_t(totalSec * followRateHz), 0.002f), notes);
        const ToolResult r = follow({ m_reference, file });
        ASSERT_EQ(0, r.exitStatus) << r.err;
        const std::vector<Line> lines = parseLines(r.out);
        for (const Line &l : lines) {
            if (l.liveSec < stopSec + 0.7 || l.liveSec > stopSec + pauseSec - 0.2) continue;
            ASSERT_LE(l.referenceSec, stopSec + 0.5) << "ran on at live " << l.liveSec;
            ASSERT_GE(l.referenceSec, stopSec - 1.0) << "fell back at live " << l.liveSec;
        }
        EXPECT_GE(shareWithin(lines, map, 0.2, stopSec + 1.0), 0.8);
    }
}

// A performer who goes back 10 s and plays on, and one who skips 10 s:
// within 4 s of the jump the position is at the notes again, and stays
// there; the final path follows them across the jump. In a tune whose
// opening comes back in its second half, a performer who goes back 5 s
// within that second half is found there, not at the opening, which
// sounds the same but lies 25 s away.
TEST_F(FollowPositionTest, FindsThePerformerAgainAfterARepeatOrASkip)
{
    // 80 notes, one every 0.4 s from 0.3 s: 32 s.
    const std::vector<Note> tune = testaudio::makeTune(31, 80, 0.4, 0.3);
    std::vector<Note> recurring = tune;
    for (size_t k = 50; k < recurring.size(); ++k) {
        recurring[k].midiPitch = tune[k - 50].midiPitch;
        recurring[k].durationSec = tune[k - 50].durationSec;
        recurring[k].velocity = tune[k - 50].velocity;
    }
    const double tuneSec = 32.5;
    writeFloatWav(m_dir + "/long.wav", renderFollow(tune, tuneSec));
    writeFloatWav(m_dir + "/recurring.wav", renderFollow(recurring, tuneSec));
    struct Case {
        const char *name;
        const std::vector<Note> *reference;
        const char *file;
        double leaveSec;    // the reference time the performer leaves at
        double resumeSec;   // ... and the one they go on from
    };
    for (const Case &c : { Case { "repeat", &tune, "long.wav", 16.0, 6.0 },
                           Case { "skip", &tune, "long.wav", 6.0, 16.0 },
                           Case { "repeat-recurring", &recurring, "recurring.wav", 26.0, 21.0 } }) {
        SCOPED_TRACE(c.name);
        // (live onset, reference onset) of every note played.
        std::vector<std::pair<double, double>> played;
        std::vector<Note> notes;
        for (const Note &n : *c.reference) {
            if (n.onsetSec < c.leaveSec) played.emplace_back(n.onsetSec, n.onsetSec);
        }
        for (const Note &n : *c.reference) {
            if (n.onsetSec >= c.resumeSec) played.emplace_back(c.leaveSec + n.onsetSec - c.resumeSec, n.onsetSec);
        }
        for (const auto &p : played) {
            Note n = c.reference->front();
            for (const Note &m : *c.reference) {
                if (m.onsetSec == p.second) n = m;
            }
            n.onsetSec = p.first;
            notes.push_back(n);
        }
        const double liveSec = c.leaveSec + tuneSec - c.resumeSec;
        const std::string file = m_dir + "/" + c.name + ".wav";
        writeFloatWav(file, renderFollow(notes, liveSec));
        const std::string final = m_dir + "/" + c.name + ".csv";
        const ToolResult r = follow({ "--final", final, m_dir + "/" + c.file, file });
        ASSERT_EQ(0, r.exitStatus) << r.err;
        const std::vector<Line> lines = parseLines(r.out);
        const std::vector<CsvRow> path = parseCsv(readFile(final), "time_a_sec,time_b_sec");

        int near = 0;
        int onPath = 0;
        int all = 0;
        for (const auto &p : played) {
            if (p.first < c.leaveSec + 4.0) continue;
            ++all;
            near += std::fabs(estimateAt(lines, p.first) - p.second) <= 0.2;
            // The path's reference time at the note's live time.
            const auto at = std::lower_bound(path.begin(), path.end(), p.first,
                [](const CsvRow &q, double t) { return q.second < t; });
            onPath += at != path.end() && std::fabs(at->first - p.second) <= 0.2;
        }
        ASSERT_GT(all, 10);
        EXPECT_GE(near, 0.8 * all) << near << " of " << all << " notes placed after the jump";
        EXPECT_GE(onPath, 0.8 * all) << onPath << " of " << all << " notes on the final path after the jump";
    }
}

// The notes as a MIDI file on one General MIDI program, at 0.5 s a beat.
void writeMidi(const std::string &path, const std::vector<Note> &notes, int program)
{
    const double ticksPerSec = 960;
    midi::MidiFile file;
    file.format = 1;
    file.division = 480;
    midi::MidiTrack conductor;
    conductor.events = { midiEvent(0, { 0xff, 0x51, 0x03, 0x07, 0xa1, 0x20 }),   // 500000 us
                         midiEvent(0, { 0xff, 0x2f, 0x00 }) };
    std::vector<midi::MidiEvent> events;
    for (const Note &n : notes) {
        const uint8_t pitch = uint8_t(n.midiPitch);
        const uint8_t velocity = uint8_t(std::min(127.0f, n.velocity * 400.0f));
        events.push_back(midiEvent(std::lround(n.onsetSec * ticksPerSec), { 0x90, pitch, velocity }));
        events.push_back(midiEvent(std::lround((n.onsetSec + n.durationSec) * ticksPerSec), { 0x80, pitch, 0 }));
    }
    std::stable_sort(events.begin(), events.end(),
                     [](const midi::MidiEvent &a, const midi::MidiEvent &b) { return a.tick < b.tick; });
    midi::MidiTrack track;
    track.events.push_back(midiEvent(0, { 0xc0, uint8_t(program) }));
    track.events.insert(track.events.end(), events.begin(), events.end());
    track.events.push_back(midiEvent(track.events.back().tick + 480, { 0xff, 0x2f, 0x00 }));
    file.tracks = { conductor, track };
    writeBytes(path, file.bytes());
}

std::vector<Line> FollowPositionTest::followOnInstrument(const std::vector<Note> &notes, int program)
{
    writeMidi(m_dir + "/live.mid", notes, program);
    writeRendering(m_dir + "/live.mid", m_dir + "/live.wav");
    const ToolResult r = follow({ m_dir + "/piano.wav", m_dir + "/live.wav" });
    EXPECT_EQ(0, r.exitStatus) << r.err;
    return parseLines(r.out);
}

// A reference on a piano and a performer on a guitar, both from the
// General MIDI sound font, 1.2 times slower and drifting: played straight
// through, the position stays at the notes and never jumps away; after the
// performer goes back 10 s, the guitar's notes fit the band's wrong place
// nearly as well as its usual level, and it is the true place coming back
// in search after search that finds them again. On a vibraphone, faster,
// skipping 10 s ahead: the band, lost, flickers between rival places, one
// of them within 3 s of the true place though not on it, while the true
// place, tracked, stays clearly cheaper; it is found again sooner when it
// is not dropped as the band merely comes near it (12 of 30 notes placed
// when it was).
TEST_F(FollowPositionTest, FindsAPerformerInAnotherTimbreAgainAfterARepeatOrASkip)
{
    const std::vector<Note> tune = testaudio::makeTune(31, 80, 0.4, 0.3);
    writeMidi(m_dir + "/piano.mid", tune, 0);
    writeRendering(m_dir + "/piano.mid", m_dir + "/piano.wav");
    struct Case {
        const char *name;
        int program;        // the performer's General MIDI program
        double stretch;     // the performer's seconds a second of the tune, before the drift
        double leaveSec;    // the tune's time the performer leaves at (none: past the end)
        double resumeSec;   // ... and the one they go on from
        int notesAfter;     // more notes than this from 4 s after the jump
        double placedShare; // ... and of them, at least this share within 0.2 s
    };
    for (const Case &c : { Case { "guitar-straight", 24, 1.2, 1e9, 0.0, 0, 0.0 },
                           Case { "guitar-repeat", 24, 1.2, 16.0, 6.0, 40, 0.4 },
                           Case { "vibraphone-straight", 11, 0.85, 1e9, 0.0, 0, 0.0 },
                           Case { "vibraphone-skip", 11, 0.85, 6.0, 16.0, 25, 0.6 } }) {
        SCOPED_TRACE(c.name);
        auto map = [&](double t) { return 0.3 + c.stretch * (t - 0.3) + 0.3 * std::sin(t / 3.0); };
        // (time played, the tune's time) of every note, before the map.
        std::vector<std::pair<double, double>> played;
        std::vector<Note> notes;
        for (const Note &n : tune) {
            if (n.onsetSec < c.leaveSec) played.emplace_back(n.onsetSec, n.onsetSec);
        }
        for (const Note &n : tune) {
            if (n.onsetSec >= c.resumeSec && c.leaveSec < 1e9) {
                played.emplace_back(c.leaveSec + n.onsetSec - c.resumeSec, n.onsetSec);
            }
        }
        for (const auto &p : played) {
            Note n = *std::find_if(tune.begin(), tune.end(), [&](const Note &m) { return m.onsetSec == p.second; });
            n.onsetSec = p.first;
            notes.push_back(n);
        }
        const std::vector<Line> lines = followOnInstrument(testaudio::retime(notes, map), c.program);

        int near = 0;
        int all = 0;
        for (const auto &p : played) {
            const double error = std::fabs(estimateAt(lines, map(p.first)) - p.second);
            if (p.first < c.leaveSec) {
                EXPECT_LE(error, 2.0) << "jumped away at live " << map(p.first);
                continue;
            }
            if (p.first < c.leaveSec + 4.0) continue;
            ++all;
            near += error <= 0.2;
        }
        if (c.leaveSec < 1e9) {
            ASSERT_GT(all, c.notesAfter);
            EXPECT_GE(near, c.placedShare * all) << near << " of " << all << " notes placed after the jump";
        }
    }
}

// A performer at a tempo far from the reference's, in another timbre: 1.8
// times as fast on nylon guitar or flute, and 1.7 times as slow on guitar,
// the tempo drifting, against the same tune on piano. The band's steps
// favour its diagonal, so a band whose rows are the reference's frames one
// for one fell behind the fast performer and ran ahead of the slow one (56,
// 53 and 68 of the 85 notes after the first 6 s within 0.2 s); with its
// rows at the tempo the positions have had, the notes are placed.
TEST_F(FollowPositionTest, FollowsAPerformerMuchFasterOrSlowerInAnotherTimbre)
{
    const std::vector<Note> tune = testaudio::makeTune(31, 100, 0.4, 0.3);
    writeMidi(m_dir + "/piano.mid", tune, 0);
    writeRendering(m_dir + "/piano.mid", m_dir + "/piano.wav");
    struct Case {
        double stretch;   // the performance's length over the reference's
        int program;      // its General MIDI instrument
        double share;     // of the notes after the first 6 s placed within 0.2 s, at least
    };
    for (const Case &c : { Case { 0.55, 24, 0.78 }, Case { 0.55, 73, 0.72 }, Case { 1.7, 24, 0.85 } }) {
        SCOPED_TRACE(std::to_string(c.stretch) + " times as long, program " + std::to_string(c.program));
        auto map = [&](double t) { return 0.3 + c.stretch * (t - 0.3) + 0.2 * std::sin(t / 3.0); };
        const std::vector<Line> lines = followOnInstrument(testaudio::retime(tune, map), c.program);
        int near = 0;
        int all = 0;
        for (const Note &n : tune) {
            if (n.onsetSec < 6.0) continue;
            ++all;
            near += std::fabs(estimateAt(lines, map(n.onsetSec)) - n.onsetSec) <= 0.2;
        }
        EXPECT_GE(near, c.share * all) << near << " of " << all << " notes placed";

        // The final path goes on in both times at every step, never standing
        // still in both: rows that hold the same reference frame give one
        // point, not two alike.
        const ToolResult f = follow({ "--final", m_dir + "/final.csv", m_dir + "/piano.wav", m_dir + "/live.wav" });
        ASSERT_EQ(0, f.exitStatus) << f.err;
        const std::vector<CsvRow> path = parseCsv(readFile(m_dir + "/final.csv"), "time_a_sec,time_b_sec");
        ASSERT_GT(path.size(), 100u);
        int still = 0;
        for (size_t k = 1; k < path.size(); ++k) {
            EXPECT_GE(path[k].first, path[k - 1].first) << "point " << k;
            EXPECT_GE(path[k].second, path[k - 1].second) << "point " << k;
            still += path[k].first == path[k - 1].first && path[k].second == path[k - 1].second;
        }
        EXPECT_EQ(0, still) << "points repeated";
    }
}

}

// Chords of three notes held 0.8 to 1.1 s, plucked in the reference and
// played in another timbre, faster or slower, or on an organ (held at one
// level where the reference decays), faster: just before each chord is
// played, the position is within 0.2 s of the reference's chord, and it
// never runs on into a chord the performer has not yet played. Within a
// held chord the band's cells are alike and its own estimate stalls
// behind (3 of the 9 chords near when played faster); against the organ,
// whose held chord looks alike at every place, where the notes start
// tells the places apart (4 of 9 without). The first chords are passed
// before the tempo is known.
TEST_F(FollowPositionTest, GoesOnThroughHeldChordsAndWaitsAtTheNextOne)
{
    std::vector<Note> chords;
    double onsetSec = 0.3;
    for (int k = 0; k < 10; ++k) {
        const double heldSec = 0.8 + 0.3 * double((k * 5) % 4) / 3.0;
        for (int pitch : { 48 + (k * 7) % 12, 55 + (k * 5) % 12, 64 + (k * 3) % 12 }) {
            chords.push_back({ onsetSec, heldSec, pitch, 0.25f });
        }
        onsetSec += heldSec;
    }
    const double referenceSec = onsetSec + 0.5;
    writeFloatWav(m_dir + "/chords.wav",
                  testaudio::render(chords, followRateHz, referenceSec, testaudio::Timbre::Bright));

    struct Case {
        testaudio::Timbre timbre;
        double stretch;   // the performance's length over the reference's
    };
    for (const Case &c : { Case { testaudio::Timbre::Mellow, 0.8 }, Case { testaudio::Timbre::Mellow, 1.25 },
                           Case { testaudio::Timbre::Organ, 0.8 } }) {
        SCOPED_TRACE("timbre " + std::to_string(int(c.timbre)) + ", " + std::to_string(c.stretch) +
                     " times as long");
        auto map = [&](double t) { return 0.5 + c.stretch * (t - 0.3); };
        const std::string live = m_dir + "/live.wav";
        writeFloatWav(live, testaudio::render(testaudio::retime(chords, map), followRateHz,
                                              map(referenceSec), c.timbre));
        const ToolResult r = follow({ m_dir + "/chords.wav", live });
        ASSERT_EQ(0, r.exitStatus) << r.err;
        const std::vector<Line> lines = parseLines(r.out);
        int near = 0;
        int chordsAfterTheFirst = 0;
        for (size_t n = 3; n < chords.size(); n += 3) {
            const double refSec = chords[n].onsetSec;
            const double before = estimateAt(lines, map(refSec) - 0.01);
            ++chordsAfterTheFirst;
            near += std::fabs(before - refSec) <= 0.2;
            EXPECT_LE(before, refSec + 0.05) << "ran on into the chord at " << refSec;
        }
        EXPECT_GE(near, chordsAfterTheFirst - 2);
    }
}

// A performer far faster than the reference: the band has to take the
// reference in at well over two frames a live frame, and the position
// keeps up with the notes: two and a half times as fast, and 2.7 times as
// fast in another timbre, where a path that steep costs more per step than
// one along the diagonal and the estimate used to stay behind (14 of the 28
// notes within 0.2 s).
TEST_F(FollowPositionTest, KeepsUpWithAPerformerFarFasterThanTheReference)
{
    struct Case {
        double stretch;   // the performance's length over the reference's
        testaudio::Timbre timbre;
        double share;     // of the notes placed within 0.2 s, at least
    };
    for (const Case &c : { Case { 0.4, testaudio::Timbre::Bright, 0.8 },
                           Case { 0.37, testaudio::Timbre::Mellow, 0.6 } }) {
        SCOPED_TRACE(std::to_string(c.stretch) + " times as long, timbre " + std::to_string(int(c.timbre)));
        auto map = [&](double t) { return 0.3 + c.stretch * t; };
        const std::string path = m_dir + "/fast.wav";
        writeFloatWav(path, testaudio::render(testaudio::retime(referenceTune(), map), followRateHz,
                                              map(referenceTuneSec) + 0.5, c.timbre));
        const ToolResult r = follow({ m_reference, path });
        ASSERT_EQ(0, r.exitStatus) << r.err;
        const std::vector<Line> lines = parseLines(r.out);
        EXPECT_GE(shareWithin(lines, map, 0.2), c.share);
    }
}
