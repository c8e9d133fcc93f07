#include "LabelFile.h"

#include "Failure.h"
#include "TextLines.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string_view>
#include <sys/stat.h>

namespace duetto {

namespace {

// A problem with one line; read() adds the file name and the line number.
struct LineError {
    std::string message;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool endsWith(const std::string &text, const std::string &suffix)
{
    if (text.size() < suffix.size()) return false;
    return std::equal(suffix.rbegin(), suffix.rend(), text.rbegin(),
                      [](char a, char b) { return a == std::tolower((unsigned char)b); });
}

bool hasMidiName(const std::string &path)
{
    for (const char *ext : { ".mid", ".midi", ".smf", ".kar" }) {
        if (endsWith(path, ext)) return true;
    }
    return false;
}

// "12,5": a time written with a decimal comma.
bool isCommaDecimal(const std::string &field)
{
    const size_t comma = field.find(',');
    if (comma == std::string::npos || comma == 0 || comma + 1 == field.size()) return false;
    const size_t sign = field[0] == '-' ? 1 : 0;
    for (size_t i = sign; i < field.size(); ++i) {
        if (i != comma && !isDigit(field[i])) return false;
    }
    return comma > sign;
}

// A plain decimal number, as strtod reads it, without the words and hex
// forms strtod also takes.
bool parseNumber(const std::string &field, double &value)
{
    if (field.empty()) return false;
    bool digit = false;
    for (const char c : field) {
        if (isDigit(c)) digit = true;
        else if (!std::strchr(".+-eE", c)) return false;
    }
    if (!digit) return false;
    char *end = nullptr;
    value = std::strtod(field.c_str(), &end);
    return end == field.c_str() + field.size() && std::isfinite(value);
}

int decimalsOf(const std::string &field)
{
    const size_t dot = field.find('.');
    if (dot == std::string::npos) return 0;
    int n = 0;
    for (size_t i = dot + 1; i < field.size() && isDigit(field[i]); ++i) ++n;
    return n;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isBlankLine(std::string_view line)
{
    for (const char c : line) {
        if (!isBlank(c)) return false;
    }
    return true;
}

// A part of a line, by its place in the line.
struct Span {
    size_t pos = 0;
    size_t size = 0;
    std::string_view of(std::string_view line) const { return line.substr(pos, size); }
};

// The part of line[from, to) without the blanks around it.
Span trimmed(std::string_view line, size_t from, size_t to)
{
    to = std::min(to, line.size());
    while (from < to && isBlank(line[from])) ++from;
    while (to > from && isBlank(line[to - 1])) --to;
    return { from, to - from };
}

// One line of a text format as read: the spans of its times, what they
// say, and its label's text.
struct ParsedLine {
    enum Kind { Verbatim, Audacity, Csv, Time } kind = Verbatim;
    Span start;                 // the start time
    Span end;                   // Audacity: the end time; Csv: the duration, if any
    bool hasEnd = false;
    double startSec = 0;
    double endSec = 0;          // startSec for a point
    std::string_view text;      // the label's text
};

// "start<TAB>end<TAB>text" (leading blanks aside); frequency lines of
// spectral selections begin with a backslash and are kept as they are.
bool isFrequencyLine(std::string_view line)
{
    const Span s = trimmed(line, 0, line.size());
    return s.size && line[s.pos] == '\\';
}

std::vector<Span> splitCommas(std::string_view line)
{
    std::vector<Span> fields;
    size_t pos = 0;
    while (true) {
        const size_t comma = line.find(',', pos);
        const size_t end = comma == std::string_view::npos ? line.size() : comma;
        fields.push_back({ pos, end - pos });
        if (comma == std::string_view::npos) return fields;
        pos = comma + 1;
    }
}

// How many of a CSV line's first fields are numbers: of all fields but the
// last (which is the label whenever there are two or more), at most three
// (time, value, duration).
size_t numericColumns(std::string_view line, const std::vector<Span> &fields)
{
    const size_t candidates = std::min<size_t>(fields.size() == 1 ? 1 : fields.size() - 1, 3);
    size_t n = 0;
    double value;
    while (n < candidates) {
        const Span f = trimmed(line, fields[n].pos, fields[n].pos + fields[n].size);
        if (!parseNumber(std::string(f.of(line)), value)) break;
        ++n;
    }
    return n;
}

// A header of column names on the first line, as Sonic Visualiser can write.
bool isCsvHeader(std::string_view line)
{
    const Span s = trimmed(line, 0, line.size());
    if (!s.size || !std::isalpha((unsigned char)line[s.pos])) return false;
    const size_t comma = line.find(',');
    return comma != std::string_view::npos &&
           !isCommaDecimal(std::string(trimmed(line, 0, comma).of(line)));
}

// Parses the lines of one text format, checking every time.
class LineParser {
public:
    LineParser(LabelFormat format, size_t csvColumns) : m_format(format), m_columns(csvColumns) { }

    // The widest decimals of the times parsed so far.
    int decimals() const { return m_decimals; }

    ParsedLine parse(std::string_view line, size_t number) const {
        if (isBlankLine(line)) return {};
        if (m_format == LabelFormat::Audacity) return audacityLine(line);
        if (m_format == LabelFormat::SvCsv) {
            if (number == 1 && isCsvHeader(line)) return {};
            return csvLine(line);
        }
        return timeLine(line);
    }

private:
    double number(std::string_view line, Span span, const char *what) const {
        const std::string field(span.of(line));
        double value;
        if (isCommaDecimal(field)) {
            throw LineError{ "the " + std::string(what) + " " + quoted(field) +
                             " has a decimal comma; write times with a point, as in 1.5" };
        }
        if (!parseNumber(field, value)) {
            throw LineError{ "the " + std::string(what) + " " + quoted(field) + " is not a number of seconds" };
        }
        if (value < 0) {
            throw LineError{ "the " + std::string(what) + " " + quoted(field) +
                             " is negative; times are seconds from the start of the recording" };
        }
        m_decimals = std::max(m_decimals, std::min(decimalsOf(field), 9));
        return value;
    }

    ParsedLine audacityLine(std::string_view line) const {
        ParsedLine out;
        if (isFrequencyLine(line)) return out;
        const size_t first = trimmed(line, 0, line.size()).pos;
        const size_t tab1 = line.find('\t', first);
        if (tab1 == std::string_view::npos) {
            throw LineError{ "expected start<TAB>end<TAB>label, found no tab" };
        }
        const size_t tab2 = line.find('\t', tab1 + 1);
        const size_t textAt = tab2 == std::string_view::npos ? line.size() : tab2;
        out.kind = ParsedLine::Audacity;
        out.start = trimmed(line, 0, tab1);
        out.end = trimmed(line, tab1 + 1, textAt);
        out.hasEnd = true;
        out.startSec = number(line, out.start, "start");
        out.endSec = number(line, out.end, "end");
        out.text = textAt < line.size() ? line.substr(textAt + 1) : std::string_view();
        if (out.endSec < out.startSec) throw LineError{ "the label ends before it starts" };
        return out;
    }

    // "time[,value[,duration]][,label]" with m_columns number columns.
    ParsedLine csvLine(std::string_view line) const {
        ParsedLine out;
        const std::vector<Span> fields = splitCommas(line);
        out.kind = ParsedLine::Csv;
        out.start = trimmed(line, fields[0].pos, fields[0].pos + fields[0].size);
        out.startSec = out.endSec = number(line, out.start, "time");
        if (m_columns >= 3 && fields.size() >= 3) {
            out.end = trimmed(line, fields[2].pos, fields[2].pos + fields[2].size);
            out.hasEnd = true;
            out.endSec = out.startSec + number(line, out.end, "duration");
            if (!std::isfinite(out.endSec)) {
                throw LineError{ "the time plus the duration is too large a number of seconds" };
            }
        }
        const size_t used = std::min(m_columns, fields.size());
        if (used < fields.size()) out.text = line.substr(fields[used].pos);
        return out;
    }

    ParsedLine timeLine(std::string_view line) const {
        ParsedLine out;
        out.kind = ParsedLine::Time;
        out.start = trimmed(line, 0, line.size());
        out.startSec = out.endSec = number(line, out.start, "time");
        return out;
    }

    LabelFormat m_format;
    size_t m_columns;
    mutable int m_decimals = 0;
};

// Judges each line by the separators it holds, the blanks around it
// aside: a tab (Audacity), a comma (CSV) or none (a list).
LabelFormat detectTextFormat(const std::string &path, std::string_view text)
{
    bool allCommaDecimals = true;
    bool commas = false;
    bool tabs = false;
    forEachLine(text, [&](size_t, std::string_view line, std::string_view) {
        if (tabs || isBlankLine(line) || isFrequencyLine(line)) return;
        const std::string_view content = trimmed(line, 0, line.size()).of(line);
        const size_t tab = content.find('\t');
        const size_t comma = content.find(',');
        // A tab after a first field with a comma in it ("1.5,intro\tpart")
        // is CSV's, unless that field is a time with a decimal comma.
        if (tab != std::string_view::npos &&
            (tab < comma || isCommaDecimal(std::string(trimmed(content, 0, tab).of(content))))) {
            tabs = true;
            return;
        }
        if (comma != std::string_view::npos) commas = true;
        if (!isCommaDecimal(std::string(content))) allCommaDecimals = false;
    });
    if (tabs) return LabelFormat::Audacity;
    if (endsWith(path, ".csv")) return LabelFormat::SvCsv;
    // "1,5" on every line: times with a decimal comma rather than CSV.
    if (!commas || allCommaDecimals) return LabelFormat::TimeList;
    return LabelFormat::SvCsv;
}

// The whole file, or standard input for "-".
std::string readText(const std::string &path)
{
    std::string text;
    if (path == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        if (std::cin.bad()) throw Failure("cannot read the standard input");
        return text;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        throw Failure("cannot read " + quoted(path) + ": it is a folder");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure("cannot read " + quoted(path) + ": " + std::strerror(errno));
    if (S_ISREG(st.st_mode)) text.reserve(size_t(st.st_size));
    char buffer[1 << 16];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) text.append(buffer, size_t(in.gcount()));
    if (in.bad()) throw Failure("cannot read " + quoted(path) + ": " + std::strerror(errno));
    return text;
}

// Room for any finite double in fixed notation: 309 digits before the
// point, at most 9 after it, a sign and the point.
void appendTime(std::string &out, double seconds, int decimals)
{
    char text[330];
    const int n = std::snprintf(text, sizeof text, "%.*f", decimals, seconds);
    out.append(text, size_t(std::clamp(n, 0, int(sizeof text) - 1)));
}

const char *const noteNames[] = { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" };

}

LabelFormat
parseLabelFormat(const std::string &name)
{
    if (name == "audacity") return LabelFormat::Audacity;
    if (name == "csv") return LabelFormat::SvCsv;
    if (name == "list") return LabelFormat::TimeList;
    if (name == "midi") return LabelFormat::Midi;
    throw UsageError("unknown labels format " + quoted(name) + " (audacity, csv, list or midi)");
}

const char *
labelFormatName(LabelFormat format)
{
    switch (format) {
    case LabelFormat::Audacity: return "audacity";
    case LabelFormat::SvCsv: return "csv";
    case LabelFormat::TimeList: return "list";
    case LabelFormat::Midi: return "midi";
    case LabelFormat::Detect: break;
    }
    return "detect";
}

LabelFile
LabelFile::read(const std::string &path, LabelFormat format)
{
    return fromBytes(path, readText(path), format);
}

LabelFile
LabelFile::fromBytes(const std::string &path, std::string text, LabelFormat format)
{
    LabelFile file;
    file.m_path = path;
    const bool midiHeader = text.compare(0, 4, "MThd") == 0;
    if (format == LabelFormat::Detect && (midiHeader || hasMidiName(path))) format = LabelFormat::Midi;

    if (format == LabelFormat::Midi) {
        file.m_format = format;
        try {
            file.m_midi = midi::MidiFile::parse(std::vector<uint8_t>(text.begin(), text.end()));
        } catch (const midi::MidiError &e) {
            throw Failure(quoted(path) + " is not a MIDI file: " + e.what());
        }
        file.m_hasMidi = true;
        if (file.m_midi.omitted.any()) {
            file.m_warnings.push_back(quoted(path) + ": left out " + file.m_midi.omitted.describe());
        }
        for (size_t t = 0; t < file.m_midi.tracks.size(); ++t) {
            const midi::TempoMap clock(file.m_midi, t);
            for (const midi::MidiEvent &event : file.m_midi.tracks[t].events) {
                const double seconds = clock.secondsAt(double(event.tick));
                file.m_sourceTimes.push_back(seconds);
                if (!event.isEndOfTrack()) file.m_times.push_back(seconds);
            }
        }
        file.m_items = file.m_times.size();
        return file;
    }

    if (text.find('\0') != std::string::npos) {
        throw Failure(quoted(path) + " is not a label file: it holds binary data");
    }
    if (text.compare(0, 3, "\xef\xbb\xbf") == 0) file.m_bomSize = 3;
    const std::string_view body = std::string_view(text).substr(file.m_bomSize);
    file.m_format = format == LabelFormat::Detect ? detectTextFormat(path, body) : format;

    // The number columns of CSV: as many as every line has, so that a
    // label that is a number is not taken for a value or a duration.
    size_t withDuration = 0;
    if (file.m_format == LabelFormat::SvCsv) {
        forEachLine(body, [&](size_t number, std::string_view line, std::string_view) {
            if (isBlankLine(line) || (number == 1 && isCsvHeader(line))) return;
            const size_t columns = numericColumns(line, splitCommas(line));
            file.m_csvColumns = std::min(file.m_csvColumns, std::max<size_t>(columns, 1));
            withDuration += columns >= 3;
        });
    }

    const LineParser parser(file.m_format, file.m_csvColumns);
    forEachLine(body, [&](size_t number, std::string_view line, std::string_view) {
        try {
            file.m_items += parser.parse(line, number).kind != ParsedLine::Verbatim;
        } catch (const LineError &e) {
            throw Failure(quoted(path) + " line " + std::to_string(number) + ": " + e.message);
        }
    });
    file.m_decimals = std::max(6, parser.decimals());
    if (file.m_csvColumns < 3 && withDuration > 0) {
        file.m_warnings.push_back(quoted(path) + ": " + std::to_string(withDuration) + " of " +
                                  std::to_string(file.m_items) + " labels have a duration column that other "
                                  "lines lack; it is kept as label text and not carried");
    }
    file.m_text = std::move(text);
    return file;
}

void
LabelFile::forEachLabel(const std::function<void(const Label &)> &take) const
{
    if (!m_hasMidi) {
        const LineParser parser(m_format, m_csvColumns);
        forEachLine(std::string_view(m_text).substr(m_bomSize),
                    [&](size_t number, std::string_view line, std::string_view) {
            const ParsedLine parsed = parser.parse(line, number);
            if (parsed.kind == ParsedLine::Verbatim) return;
            take({ parsed.startSec, parsed.endSec, std::string(parsed.text) });
        });
        return;
    }

    // Notes pair each note-on with the next note-off of its track, channel
    // and key; a note never switched off ends at its track's end. Markers
    // and cue points are points.
    std::vector<Label> out;
    size_t index = 0;
    for (const midi::MidiTrack &track : m_midi.tracks) {
        std::vector<std::vector<size_t>> sounding(16 * 128);
        for (const midi::MidiEvent &event : track.events) {
            if (event.isEndOfTrack()) break;
            const double seconds = m_times[index++];
            const uint8_t kind = event.data[0] & 0xf0;
            if (event.isNoteOn()) {
                const int key = event.data[1];
                sounding[size_t((event.data[0] & 15) * 128 + key)].push_back(out.size());
                out.push_back({ seconds, seconds,
                                std::string(noteNames[key % 12]) + std::to_string(key / 12 - 1) });
            } else if (event.data.size() == 3 && (kind == 0x80 || kind == 0x90)) {
                std::vector<size_t> &on = sounding[size_t((event.data[0] & 15) * 128 + event.data[1])];
                if (!on.empty()) {
                    out[on.front()].endSec = seconds;
                    on.erase(on.begin());
                }
            } else if (event.isMeta(0x06) || event.isMeta(0x07)) {
                // Type, length (a variable-length number), then the text.
                size_t pos = 2;
                while (pos < event.data.size() && (event.data[pos] & 0x80)) ++pos;
                const std::string text(event.data.begin() + long(std::min(pos + 1, event.data.size())),
                                       event.data.end());
                out.push_back({ seconds, seconds, text });
            }
        }
        const double end = index ? m_times[index - 1] : 0;
        for (const auto &on : sounding) {
            for (const size_t i : on) out[i].endSec = std::max(out[i].startSec, end);
        }
    }
    for (const Label &label : out) take(label);
}

std::vector<Label>
LabelFile::labels() const
{
    std::vector<Label> out;
    forEachLabel([&out](const Label &label) { out.push_back(label); });
    return out;
}

std::string
LabelFile::mappedBytes(const TimeFunction &map, size_t &clampedItems) const
{
    clampedItems = 0;
    if (m_hasMidi) return midiBytes(map, clampedItems);

    // Line by line: each line's times replaced, all else copied.
    std::string out;
    out.reserve(m_text.size() + m_text.size() / 8);
    out.append(m_text, 0, m_bomSize);
    const LineParser parser(m_format, m_csvColumns);
    forEachLine(std::string_view(m_text).substr(m_bomSize),
                [&](size_t number, std::string_view line, std::string_view lineEnd) {
        const ParsedLine parsed = parser.parse(line, number);
        if (parsed.kind == ParsedLine::Verbatim) {
            out.append(line);
            out.append(lineEnd);
            return;
        }
        bool clampedStart = false, clampedEnd = false;
        const double start = map(parsed.startSec, clampedStart);
        double end = start;
        if (parsed.hasEnd) end = std::max(start, map(parsed.endSec, clampedEnd));
        clampedItems += clampedStart || clampedEnd;
        out.append(line.substr(0, parsed.start.pos));
        appendTime(out, start, m_decimals);
        size_t copied = parsed.start.pos + parsed.start.size;
        if (parsed.hasEnd) {
            out.append(line.substr(copied, parsed.end.pos - copied));
            appendTime(out, parsed.kind == ParsedLine::Csv ? end - start : end, m_decimals);
            copied = parsed.end.pos + parsed.end.size;
        }
        out.append(line.substr(copied));
        out.append(lineEnd);
    });
    return out;
}

namespace {

unsigned long roundTick(double tick)
{
    return tick <= 0 ? 0 : (unsigned long)std::llround(tick);
}

}

// MIDI files are carried by re-timing their events. Every event's tick is
// turned into seconds through its track's clock (the file's tempo map, or
// for format 2 the track's own), and those seconds are mapped like any
// other time, tempo and time-signature events included. The new file keeps
// the division and every tempo value; its tempo events sit at their mapped
// times, and every other event at the tick that the new tempo map (the same
// tempi at their new places) gives for its mapped time, rounded to the
// nearest tick. So the file plays in the other recording's time, to a tick,
// with the same tempo marks and bar lengths in seconds between them. An
// end-of-track marker keeps its distance in seconds after its track's last
// event.
std::string
LabelFile::midiBytes(const TimeFunction &map, size_t &clampedItems) const
{
    std::vector<double> times(m_times.size());
    for (size_t i = 0; i < m_times.size(); ++i) {
        bool clamped = false;
        times[i] = map(m_times[i], clamped);
        clampedItems += clamped;
    }

    // Where each track's events begin among the file's events, end markers
    // aside (index) and with them (source).
    const size_t trackCount = m_midi.tracks.size();
    std::vector<size_t> firstIndex(trackCount + 1, 0), firstSource(trackCount + 1, 0);
    for (size_t t = 0; t < trackCount; ++t) {
        size_t ends = 0;
        for (const midi::MidiEvent &event : m_midi.tracks[t].events) ends += event.isEndOfTrack();
        firstSource[t + 1] = firstSource[t] + m_midi.tracks[t].events.size();
        firstIndex[t + 1] = firstIndex[t] + m_midi.tracks[t].events.size() - ends;
    }

    // The tracks that play to one clock: all of them, or each alone in format 2.
    std::vector<std::vector<size_t>> groups;
    for (size_t t = 0; t < trackCount; ++t) {
        if (m_midi.sharedClock() && !groups.empty()) groups[0].push_back(t); else groups.push_back({ t });
    }

    midi::MidiFile out = m_midi;
    for (const std::vector<size_t> &group : groups) {
        // The tempo events at their mapped times, in the order of those
        // times, each given the tick the tempi before it reach that time at.
        struct TempoChange {
            double seconds;
            unsigned long microseconds;
            size_t event;       // index among the file's events (end markers aside)
        };
        std::vector<TempoChange> changes;
        for (const size_t t : group) {
            size_t index = firstIndex[t];
            for (const midi::MidiEvent &event : m_midi.tracks[t].events) {
                if (event.isEndOfTrack()) continue;
                if (event.isTempo()) changes.push_back({ times[index], event.tempoMicroseconds(), index });
                ++index;
            }
        }
        std::stable_sort(changes.begin(), changes.end(),
                         [](const TempoChange &x, const TempoChange &y) { return x.seconds < y.seconds; });
        midi::TempoMap clock(m_midi.division);
        std::vector<std::pair<size_t, unsigned long>> tempoTicks;
        unsigned long lastTempoTick = 0;
        for (const TempoChange &change : changes) {
            lastTempoTick = std::max(lastTempoTick, roundTick(clock.tickAt(change.seconds)));
            clock.change(lastTempoTick, change.microseconds);
            tempoTicks.emplace_back(change.event, lastTempoTick);
        }
        std::sort(tempoTicks.begin(), tempoTicks.end());

        for (const size_t t : group) {
            size_t index = firstIndex[t];
            size_t source = firstSource[t];
            unsigned long last = 0;
            double lastMapped = 0, lastSource = 0;
            for (midi::MidiEvent &event : out.tracks[t].events) {
                double seconds;
                if (event.isEndOfTrack()) {
                    seconds = lastMapped + (m_sourceTimes[source] - lastSource);
                } else {
                    seconds = times[index];
                    lastMapped = seconds;
                    lastSource = m_sourceTimes[source];
                }
                unsigned long tick = roundTick(clock.tickAt(seconds));
                if (event.isTempo()) {
                    tick = std::lower_bound(tempoTicks.begin(), tempoTicks.end(),
                                            std::make_pair(index, 0ul))->second;
                }
                event.tick = std::max(last, tick);
                last = event.tick;
                if (!event.isEndOfTrack()) ++index;
                ++source;
            }
        }
    }
    const std::vector<uint8_t> bytes = out.bytes();
    return std::string(bytes.begin(), bytes.end());
}

std::string
clampWarning(const LabelFile &file, size_t clampedItems, const Alignment &alignment, bool reverse)
{
    if (clampedItems == 0) return "";
    const TimeMap map(alignment, reverse);
    char text[160];
    std::snprintf(text, sizeof text, " lie after %.3f s, the last time of %s that the alignment matches, "
                  "and were put at %.3f s in %s", map.lastKeySec(), reverse ? "B" : "A",
                  map(map.lastKeySec()), reverse ? "A" : "B");
    return "warning: " + quoted(file.path()) + ": " + std::to_string(clampedItems) + " of " +
           std::to_string(file.itemCount()) + " " + file.itemNoun() + text;
}

std::string
carriedBytes(const LabelFile &file, const Alignment &alignment, bool reverse, std::string &warning)
{
    const TimeMap map(alignment, reverse);
    size_t clamped = 0;
    std::string bytes = file.mappedBytes([&map](double t, bool &outside) {
        outside = t > map.lastKeySec();
        return outside ? map(map.lastKeySec()) : map(t);
    }, clamped);
    warning = clampWarning(file, clamped, alignment, reverse);
    return bytes;
}

}
