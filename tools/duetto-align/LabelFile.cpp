#include "LabelFile.h"

#include "Failure.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

namespace duetto {

using TextLine = LabelFile::TextLine;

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

// Reads text lines into a LabelFile's times and lines.
class TextReader {
public:
    TextReader(std::vector<double> &times, int &decimals) : m_times(times), m_decimals(decimals) { }

    size_t time(const std::string &field, const char *what) {
        m_times.push_back(number(field, what));
        return m_times.size() - 1;
    }

    // A region's length, as the time of its end.
    size_t duration(const std::string &field, size_t start) {
        m_times.push_back(m_times[start] + number(field, "duration"));
        return m_times.size() - 1;
    }

    double number(const std::string &field, const char *what) {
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

    void checkOrder(const TextLine &line) const {
        if (m_times[line.end] < m_times[line.start]) {
            throw LineError{ "the label ends before it starts" };
        }
    }

private:
    std::vector<double> &m_times;
    int &m_decimals;
};

bool isBlankLine(const std::string &line)
{
    return line.find_first_not_of(" \t") == std::string::npos;
}

// "start<TAB>end<TAB>text"; frequency lines of spectral selections begin
// with a backslash and are kept as they are.
TextLine audacityLine(const std::string &line, TextReader &reader)
{
    TextLine out;
    if (isBlankLine(line) || line[0] == '\\') {
        out.text = line;
        return out;
    }
    const size_t tab1 = line.find('\t');
    if (tab1 == std::string::npos) {
        throw LineError{ "expected start<TAB>end<TAB>label, found no tab" };
    }
    const size_t tab2 = line.find('\t', tab1 + 1);
    out.kind = TextLine::Audacity;
    out.start = reader.time(line.substr(0, tab1), "start");
    out.end = reader.time(line.substr(tab1 + 1, tab2 == std::string::npos ? std::string::npos
                                                                            : tab2 - tab1 - 1), "end");
    out.text = tab2 == std::string::npos ? "" : line.substr(tab2);
    reader.checkOrder(out);
    return out;
}

std::vector<std::string> splitCommas(const std::string &line)
{
    std::vector<std::string> fields;
    size_t pos = 0;
    while (true) {
        const size_t comma = line.find(',', pos);
        fields.push_back(line.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        if (comma == std::string::npos) return fields;
        pos = comma + 1;
    }
}

// How many of a CSV line's first fields are numbers: of all fields but the
// last (which is the label whenever there are two or more), at most three
// (time, value, duration).
size_t numericColumns(const std::vector<std::string> &fields)
{
    const size_t candidates = std::min<size_t>(fields.size() == 1 ? 1 : fields.size() - 1, 3);
    size_t n = 0;
    double value;
    while (n < candidates && parseNumber(fields[n], value)) ++n;
    return n;
}

// A header of column names on the first line, as Sonic Visualiser can write.
bool isCsvHeader(const std::string &line)
{
    return !line.empty() && std::isalpha((unsigned char)line[0]) && line.find(',') != std::string::npos &&
           !isCommaDecimal(splitCommas(line)[0]);
}

// "time[,value[,duration]][,label]" with columns numeric columns.
TextLine csvLine(const std::string &line, size_t columns, TextReader &reader)
{
    TextLine out;
    if (isBlankLine(line)) {
        out.text = line;
        return out;
    }
    std::vector<std::string> fields = splitCommas(line);
    out.kind = TextLine::Csv;
    out.start = reader.time(fields[0], "time");
    out.end = out.start;
    if (columns >= 2 && fields.size() >= 2) {
        out.hasValue = true;
        out.value = fields[1];
    }
    if (columns >= 3 && fields.size() >= 3) {
        out.hasDuration = true;
        out.end = reader.duration(fields[2], out.start);
    }
    size_t used = std::min(columns, fields.size());
    for (size_t i = used; i < fields.size(); ++i) out.text += "," + fields[i];
    return out;
}

TextLine timeLine(const std::string &line, TextReader &reader)
{
    TextLine out;
    if (isBlankLine(line)) {
        out.text = line;
        return out;
    }
    // Blanks after the time are kept as they are.
    const size_t end = line.find_last_not_of(" \t") + 1;
    out.kind = TextLine::Time;
    out.start = out.end = reader.time(line.substr(0, end), "time");
    out.text = line.substr(end);
    return out;
}

// The whole file, or standard input for "-".
std::vector<uint8_t> readBytes(const std::string &path)
{
    if (path == "-") {
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        if (std::cin.bad()) throw Failure("cannot read the standard input");
        return bytes;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure("cannot read " + quoted(path) + ": " + std::strerror(errno));
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw Failure("cannot read " + quoted(path) + ": " + std::strerror(errno));
    return bytes;
}

// The lines of text, each with its line end.
std::vector<std::pair<std::string, std::string>> splitLines(const std::string &text)
{
    std::vector<std::pair<std::string, std::string>> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t newline = text.find('\n', pos);
        std::string line = text.substr(pos, newline == std::string::npos ? std::string::npos : newline - pos);
        std::string end = newline == std::string::npos ? "" : "\n";
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
            end = "\r" + end;
        }
        lines.emplace_back(line, end);
        pos = newline == std::string::npos ? text.size() : newline + 1;
    }
    return lines;
}

LabelFormat detectTextFormat(const std::string &path,
                             const std::vector<std::pair<std::string, std::string>> &lines)
{
    bool allCommaDecimals = true;
    bool commas = false;
    for (const auto &line : lines) {
        if (isBlankLine(line.first) || line.first[0] == '\\') continue;
        if (line.first.find('\t') != std::string::npos) return LabelFormat::Audacity;
        if (line.first.find(',') != std::string::npos) commas = true;
        if (!isCommaDecimal(line.first)) allCommaDecimals = false;
    }
    if (endsWith(path, ".csv")) return LabelFormat::SvCsv;
    // "1,5" on every line: times with a decimal comma rather than CSV.
    if (!commas || allCommaDecimals) return LabelFormat::TimeList;
    return LabelFormat::SvCsv;
}

std::string formatTime(double seconds, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, seconds);
    return text;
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
    const std::vector<uint8_t> bytes = readBytes(path);
    LabelFile file;
    file.m_path = path;
    const bool midiHeader = bytes.size() >= 4 && std::equal(bytes.begin(), bytes.begin() + 4, "MThd");
    if (format == LabelFormat::Detect && (midiHeader || hasMidiName(path))) format = LabelFormat::Midi;

    if (format == LabelFormat::Midi) {
        file.m_format = format;
        if (bytes.empty()) return file;
        try {
            file.m_midi = midi::MidiFile::parse(bytes);
        } catch (const midi::MidiError &e) {
            throw Failure(quoted(path) + " is not a MIDI file: " + e.what());
        }
        file.m_hasMidi = true;
        const midi::TempoMap clock(file.m_midi);
        for (const midi::MidiTrack &track : file.m_midi.tracks) {
            for (const midi::MidiEvent &event : track.events) {
                const double seconds = clock.secondsAt(double(event.tick));
                file.m_sourceTimes.push_back(seconds);
                if (!event.isEndOfTrack()) file.m_times.push_back(seconds);
            }
        }
        return file;
    }

    if (std::find(bytes.begin(), bytes.end(), 0) != bytes.end()) {
        throw Failure(quoted(path) + " is not a label file: it holds binary data");
    }
    std::string text(bytes.begin(), bytes.end());
    std::string bom;
    if (text.compare(0, 3, "\xef\xbb\xbf") == 0) {
        bom = text.substr(0, 3);
        text.erase(0, 3);
    }
    const auto lines = splitLines(text);
    file.m_format = format == LabelFormat::Detect ? detectTextFormat(path, lines) : format;

    TextReader reader(file.m_times, file.m_decimals);
    size_t columns = 3;
    if (file.m_format == LabelFormat::SvCsv) {
        for (size_t i = 0; i < lines.size(); ++i) {
            if (isBlankLine(lines[i].first) || (i == 0 && isCsvHeader(lines[i].first))) continue;
            columns = std::min(columns, std::max<size_t>(numericColumns(splitCommas(lines[i].first)), 1));
        }
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string &line = lines[i].first;
        try {
            TextLine parsed;
            if (file.m_format == LabelFormat::Audacity) {
                parsed = audacityLine(line, reader);
            } else if (file.m_format == LabelFormat::SvCsv) {
                if (i == 0 && isCsvHeader(line)) parsed.text = line;
                else parsed = csvLine(line, columns, reader);
            } else {
                parsed = timeLine(line, reader);
            }
            parsed.lineEnd = lines[i].second;
            file.m_lines.push_back(parsed);
        } catch (const LineError &e) {
            throw Failure(quoted(path) + " line " + std::to_string(i + 1) + ": " + e.message);
        }
    }
    file.m_bom = bom;
    return file;
}

std::vector<Label>
LabelFile::labels() const
{
    std::vector<Label> out;
    for (const TextLine &line : m_lines) {
        if (line.kind == TextLine::Verbatim) continue;
        std::string text;
        if (line.kind == TextLine::Audacity) text = line.text.empty() ? "" : line.text.substr(1);
        if (line.kind == TextLine::Csv) text = line.text.empty() ? "" : line.text.substr(1);
        out.push_back({ m_times[line.start], m_times[line.end], text });
    }
    if (!m_hasMidi) return out;

    // Notes pair each note-on with the next note-off of its track, channel
    // and key; a note never switched off ends at its track's end.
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
    return out;
}

size_t
LabelFile::itemCount() const
{
    if (m_hasMidi) return m_times.size();
    size_t n = 0;
    for (const TextLine &line : m_lines) n += line.kind != TextLine::Verbatim;
    return n;
}

LabelFile
LabelFile::mapped(const TimeFunction &map, size_t &clampedItems) const
{
    LabelFile out = *this;
    std::vector<bool> clamped(m_times.size(), false);
    for (size_t i = 0; i < m_times.size(); ++i) {
        bool outside = false;
        out.m_times[i] = map(m_times[i], outside);
        clamped[i] = outside;
    }
    clampedItems = 0;
    if (m_hasMidi) {
        clampedItems = size_t(std::count(clamped.begin(), clamped.end(), true));
        return out;
    }
    for (const TextLine &line : out.m_lines) {
        if (line.kind == TextLine::Verbatim) continue;
        out.m_times[line.end] = std::max(out.m_times[line.end], out.m_times[line.start]);
        clampedItems += clamped[line.start] || clamped[line.end];
    }
    return out;
}

namespace {

unsigned long roundTick(double tick)
{
    return tick <= 0 ? 0 : (unsigned long)std::llround(tick);
}

}

// MIDI files are carried by re-timing their events. Every event's tick is
// turned into seconds through the file's own tempo map, and those seconds
// are mapped like any other time, tempo and time-signature events included.
// The new file keeps the division and every tempo value; its tempo events
// sit at their mapped times, and every other event at the tick that the new
// tempo map (the same tempi at their new places) gives for its mapped time,
// rounded to the nearest tick. So the file plays in the other recording's
// time, to a tick, with the same tempo marks and bar lengths in seconds
// between them. An end-of-track marker keeps its distance in seconds after
// its track's last event.
std::string
LabelFile::bytes() const
{
    if (!m_hasMidi) {
        std::string out = m_bom;
        for (const TextLine &line : m_lines) {
            switch (line.kind) {
            case TextLine::Verbatim:
                out += line.text;
                break;
            case TextLine::Audacity:
                out += formatTime(m_times[line.start], m_decimals) + "\t" +
                       formatTime(m_times[line.end], m_decimals) + line.text;
                break;
            case TextLine::Csv:
                out += formatTime(m_times[line.start], m_decimals);
                if (line.hasValue) out += "," + line.value;
                if (line.hasDuration) {
                    out += "," + formatTime(m_times[line.end] - m_times[line.start], m_decimals);
                }
                out += line.text;
                break;
            case TextLine::Time:
                out += formatTime(m_times[line.start], m_decimals) + line.text;
                break;
            }
            out += line.lineEnd;
        }
        return out;
    }

    // The tempo events at their mapped times, in the order of those times,
    // each given the tick the tempi before it reach that time at.
    struct TempoChange {
        double seconds;
        unsigned long microseconds;
        size_t event;           // index among the file's events (end markers aside)
    };
    std::vector<TempoChange> changes;
    size_t index = 0;
    for (const midi::MidiTrack &track : m_midi.tracks) {
        for (const midi::MidiEvent &event : track.events) {
            if (event.isEndOfTrack()) continue;
            if (event.isTempo()) changes.push_back({ m_times[index], event.tempoMicroseconds(), index });
            ++index;
        }
    }
    std::stable_sort(changes.begin(), changes.end(),
                     [](const TempoChange &x, const TempoChange &y) { return x.seconds < y.seconds; });
    midi::TempoMap clock(m_midi.division);
    std::vector<unsigned long> tempoTicks(m_times.size(), 0);
    unsigned long lastTempoTick = 0;
    for (const TempoChange &change : changes) {
        lastTempoTick = std::max(lastTempoTick, roundTick(clock.tickAt(change.seconds)));
        clock.change(lastTempoTick, change.microseconds);
        tempoTicks[change.event] = lastTempoTick;
    }

    midi::MidiFile out = m_midi;
    index = 0;
    size_t source = 0;
    for (midi::MidiTrack &track : out.tracks) {
        unsigned long last = 0;
        double lastMapped = 0, lastSource = 0;
        for (midi::MidiEvent &event : track.events) {
            double seconds;
            if (event.isEndOfTrack()) {
                seconds = lastMapped + (m_sourceTimes[source] - lastSource);
            } else {
                seconds = m_times[index];
                lastMapped = seconds;
                lastSource = m_sourceTimes[source];
            }
            const unsigned long tick = event.isTempo() ? tempoTicks[index] : roundTick(clock.tickAt(seconds));
            event.tick = std::max(last, tick);
            last = event.tick;
            if (!event.isEndOfTrack()) ++index;
            ++source;
        }
    }
    const std::vector<uint8_t> bytes = out.bytes();
    return std::string(bytes.begin(), bytes.end());
}

CarriedLabels
carryLabels(const LabelFile &file, const Alignment &alignment, bool reverse)
{
    const TimeMap map(alignment, reverse);
    CarriedLabels carried;
    carried.file = file.mapped([&map](double t, bool &clamped) {
        clamped = t > map.lastKeySec();
        return clamped ? map(map.lastKeySec()) : map(t);
    }, carried.clamped);
    return carried;
}

std::string
clampWarning(const CarriedLabels &carried, const Alignment &alignment, bool reverse)
{
    if (carried.clamped == 0) return "";
    const TimeMap map(alignment, reverse);
    char text[160];
    std::snprintf(text, sizeof text, " lie after %.3f s, the last time of %s that the alignment matches, "
                  "and were put at %.3f s in %s", map.lastKeySec(), reverse ? "B" : "A",
                  map(map.lastKeySec()), reverse ? "A" : "B");
    return "warning: " + quoted(carried.file.path()) + ": " + std::to_string(carried.clamped) + " of " +
           std::to_string(carried.file.itemCount()) + " " + carried.file.itemNoun() + text;
}

std::string
carriedBytes(const LabelFile &file, const Alignment &alignment, bool reverse, std::string &warning)
{
    const CarriedLabels carried = carryLabels(file, alignment, reverse);
    warning = clampWarning(carried, alignment, reverse);
    return carried.file.bytes();
}

}
