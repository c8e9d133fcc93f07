// libFuzzer target for the readers of files that come from outside: the
// MIDI file reader and writer, a MIDI score's events and beats, and the
// label file reader of duetto-align in all its formats, carried through an
// alignment as --labels carries it.
//
// Every input goes to every reader. A reader may refuse the bytes with its
// own error (MidiError, Failure) but must never crash, throw anything else
// or leak, and what it accepts must hold together:
//   - a MIDI file written back from what was read reads again, unchanged:
//     the same format, division and events (an end-of-track event added
//     where a track had none), nothing left out, and the same bytes when
//     written once more; its clock gives finite times that never go back;
//   - a score's events and beats come in time order, with finite times;
//   - labels start at finite times no later than they end, and a label
//     file carried through an alignment reads again in its own format
//     (and is taken for that format again where it was told by its
//     content), with as many items and labels, the same texts and, for
//     text, the mapped times to the microsecond.
//
// Input layout, read from the front (missing bytes read as 0):
//   byte 0: the label format (bits 0-2: detect, audacity, csv, list, midi,
//           then detect again), the name the file is read under (bits 3-4:
//           "labels.txt", "labels.csv", "labels.mid", "-") and the
//           direction of the mapping (bit 5: from B to A);
//   byte 1: the number of points of the alignment's path, 1 to 16;
//   one byte a point: how far A (high four bits) and B (low four bits)
//           move on from the point before, in 50 ms steps;
//   then the file itself, the rest of the input.

#include "Alignment.h"
#include "Failure.h"
#include "LabelFile.h"
#include "MidiFile.h"
#include "ScoreAudio.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace duetto;

[[noreturn]] void fail(const std::string &what)
{
    std::fprintf(stderr, "duetto-readers-fuzz: %s\n", what.c_str());
    std::abort();
}

void require(bool holds, const std::string &what)
{
    if (!holds) fail(what);
}

bool sameEvent(const midi::MidiEvent &x, const midi::MidiEvent &y)
{
    return x.tick == y.tick && x.data == y.data;
}

void checkClock(const midi::MidiFile &file)
{
    for (size_t t = 0; t < file.tracks.size(); ++t) {
        const midi::TempoMap clock(file, t);
        double last = 0;
        unsigned long lastTick = 0;
        for (const midi::MidiEvent &e : file.tracks[t].events) {
            require(e.tick >= lastTick, "a track's ticks go back");
            const double sec = clock.secondsAt(double(e.tick));
            require(std::isfinite(sec) && sec >= last, "the clock gives a time that is not finite or goes back");
            last = sec;
            lastTick = e.tick;
        }
    }
}

void checkMidi(const std::vector<uint8_t> &bytes)
{
    midi::MidiFile file;
    try {
        file = midi::MidiFile::parse(bytes);
    } catch (const midi::MidiError &) {
        return;
    }
    checkClock(file);

    const std::vector<uint8_t> written = file.bytes();
    midi::MidiFile again;
    try {
        again = midi::MidiFile::parse(written);
    } catch (const midi::MidiError &e) {
        fail(std::string("a written MIDI file does not read again: ") + e.what());
    }
    require(again.format == file.format && again.division == file.division, "the header changed");
    require(!again.omitted.any(), "a written MIDI file has parts that reading leaves out");
    require(again.tracks.size() == file.tracks.size(), "the number of tracks changed");
    for (size_t t = 0; t < file.tracks.size(); ++t) {
        const std::vector<midi::MidiEvent> &before = file.tracks[t].events;
        const std::vector<midi::MidiEvent> &after = again.tracks[t].events;
        const bool ended = !before.empty() && before.back().isEndOfTrack();
        require(after.size() == before.size() + (ended ? 0 : 1), "the number of events changed");
        for (size_t i = 0; i < before.size(); ++i) require(sameEvent(before[i], after[i]), "an event changed");
        if (!ended) {
            require(after.back().isEndOfTrack() && after.back().tick == (before.empty() ? 0 : before.back().tick),
                    "the end-of-track event added is not at the last event");
        }
    }
    require(again.bytes() == written, "a MIDI file written twice gives other bytes");
}

void checkScore(const std::vector<uint8_t> &bytes)
{
    const Score score = Score::fromBytes(bytes, "the score");
    double last = 0;
    for (const Score::Event &e : score.events()) {
        require(std::isfinite(e.sec) && e.sec >= last, "a score's events are not in time order");
        last = e.sec;
    }
    require(std::isfinite(score.durationSec()) && score.durationSec() >= score.lastNoteEndSec(),
            "a score's duration is shorter than its notes");
    std::vector<ScoreBeat> beats;
    try {
        beats = score.beats();
    } catch (const Failure &) {
        return;
    }
    double lastSec = -1;
    long lastBar = 1;
    for (const ScoreBeat &b : beats) {
        require(std::isfinite(b.sec) && b.sec > lastSec, "a score's beats are not in time order");
        require(b.bar >= lastBar && b.beat >= 1, "a score's bars go back");
        lastSec = b.sec;
        lastBar = b.bar;
    }
}

struct Header {
    LabelFormat format = LabelFormat::Detect;
    std::string name;
    bool reverse = false;
    Alignment alignment;
};

Header readHeader(const uint8_t *&data, size_t &size)
{
    auto byte = [&]() -> uint8_t {
        if (size == 0) return 0;
        --size;
        return *data++;
    };
    static const LabelFormat formats[] = { LabelFormat::Detect, LabelFormat::Audacity, LabelFormat::SvCsv,
                                           LabelFormat::TimeList, LabelFormat::Midi, LabelFormat::Detect,
                                           LabelFormat::Detect, LabelFormat::Detect };
    static const char *const names[] = { "labels.txt", "labels.csv", "labels.mid", "-" };
    Header h;
    const uint8_t choice = byte();
    h.format = formats[choice & 7];
    h.name = names[(choice >> 3) & 3];
    h.reverse = (choice >> 5) & 1;

    Alignment &a = h.alignment;
    a.analysisRateHz = 44100;
    a.stepSamples = 882;
    a.frameOffsetSec = 1024.0 / 44100;
    const int points = 1 + byte() % 16;
    TimePair at { a.frameOffsetSec, a.frameOffsetSec };
    for (int i = 0; i < points; ++i) {
        const uint8_t step = byte();
        at.timeASec += 0.05 * (step >> 4);
        at.timeBSec += 0.05 * (step & 15);
        a.path.push_back(at);
    }
    a.durationASec = at.timeASec + 0.5;
    a.durationBSec = at.timeBSec + 0.5;
    return h;
}

void checkLabels(const Header &h, const std::string &bytes)
{
    const LabelFile file = LabelFile::fromBytes(h.name, bytes, h.format);
    const std::vector<Label> labels = file.labels();
    for (const Label &l : labels) {
        require(std::isfinite(l.startSec) && l.startSec >= 0 && l.endSec >= l.startSec && std::isfinite(l.endSec),
                "a label's times are not finite or it ends before it starts");
    }
    require(file.itemCount() >= labels.size(), "more labels than items");

    std::string warning;
    const std::string carried = carriedBytes(file, h.alignment, h.reverse, warning);
    const LabelFile again = [&] {
        try {
            return LabelFile::fromBytes(h.name, carried, file.format());
        } catch (const Failure &e) {
            fail(std::string("carried labels do not read again: ") + e.what());
        }
    }();
    require(again.itemCount() == file.itemCount(), "carried labels hold another number of items");
    if (h.format == LabelFormat::Detect) {
        try {
            require(LabelFile::fromBytes(h.name, carried).format() == file.format(),
                    "carried labels are taken for another format");
        } catch (const Failure &e) {
            fail(std::string("carried labels do not read again: ") + e.what());
        }
    }
    const std::vector<Label> moved = again.labels();
    require(moved.size() == labels.size(), "carried labels hold another number of labels");
    if (file.format() == LabelFormat::Midi) {
        for (size_t i = 0; i < labels.size(); ++i) require(moved[i].text == labels[i].text, "a label's text changed");
        return;
    }
    // The times as carriedBytes maps them; written to at least six
    // decimals, so read back to within a microsecond.
    const TimeMap map(h.alignment, h.reverse);
    const auto mapped = [&map](double t) { return map(std::min(t, map.lastKeySec())); };
    for (size_t i = 0; i < labels.size(); ++i) {
        require(moved[i].text == labels[i].text, "a label's text changed");
        const double start = mapped(labels[i].startSec);
        const double end = std::max(start, mapped(labels[i].endSec));
        require(std::fabs(moved[i].startSec - start) <= 1e-6 + 1e-15 * start, "a carried start is off");
        require(std::fabs(moved[i].endSec - end) <= 2e-6 + 1e-15 * end, "a carried end is off");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const Header header = readHeader(data, size);
    const std::vector<uint8_t> bytes(data, data + size);
    checkMidi(bytes);
    try {
        checkScore(bytes);
    } catch (const Failure &) {
    }
    try {
        checkLabels(header, std::string(bytes.begin(), bytes.end()));
    } catch (const Failure &) {
    }
    return 0;
}
