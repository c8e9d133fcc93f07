/*
 * Reads Standard MIDI Files into tracks of events, writes them back, and converts between ticks
 * and seconds. parse walks the chunks and gives each track chunk to a bounded Reader, from which
 * readEvent takes one event at a time, summing delta times into absolute ticks; bytes turns them
 * back into deltas. TempoMap turns tempo events into segments of constant rate, which both
 * conversions search. MillisecondScore gathers events in any order and sorts them only when file
 * builds the result.
 */
#include "MidiFile.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace midi {

namespace {

// Collects seven-bit groups from the lowest up, then emits them highest first, with the top bit
// set on all but the last: 200 becomes 0x81 0x48. The do loop makes 0 one byte. Five bytes hold 35
// bits; the callers here pass at most 28.
void putVariableLength(std::vector<uint8_t> &out, unsigned long value)
{
    uint8_t bytes[5];
    int n = 0;
    do {
        bytes[n++] = uint8_t(value & 0x7f);
        value >>= 7;
    } while (value > 0);
    while (n > 1) out.push_back(uint8_t(bytes[--n] | 0x80));
    out.push_back(bytes[0]);
}

void putBigEndian(std::vector<uint8_t> &out, unsigned long value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i) out.push_back(uint8_t((value >> (8 * i)) & 0xff));
}

uint8_t clamp7(int v) { return uint8_t(std::clamp(v, 0, 127)); }

// Reads the bytes of one chunk, never past its end.
class Reader {
public:
    // Keeps a reference to bytes, which must outlive the reader; end must not exceed its size, as
    // reads are checked against m_end alone.
    Reader(const std::vector<uint8_t> &bytes, size_t begin, size_t end, std::string where)
        : m_bytes(bytes), m_pos(begin), m_end(end), m_where(std::move(where)) { }

    bool done() const { return m_pos >= m_end; }
    size_t position() const { return m_pos; }

    uint8_t byte() {
        if (m_pos >= m_end) fail("ends in the middle of an event");
        return m_bytes[m_pos++];
    }
    uint8_t peek() {
        if (m_pos >= m_end) fail("ends in the middle of an event");
        return m_bytes[m_pos];
    }
    // A variable-length quantity: at most four bytes of seven bits.
    unsigned long variableLength() {
        unsigned long value = 0;
        for (int i = 0; i < 4; ++i) {
            const uint8_t b = byte();
            value = (value << 7) | (b & 0x7f);
            if (!(b & 0x80)) return value;
        }
        fail("has a variable-length number longer than four bytes");
    }
    void copy(std::vector<uint8_t> &out, unsigned long count) {
        if (count > m_end - m_pos) fail("ends in the middle of an event");
        out.insert(out.end(), m_bytes.begin() + long(m_pos), m_bytes.begin() + long(m_pos + count));
        m_pos += count;
    }
    [[noreturn]] void fail(const std::string &what) const {
        throw MidiError(m_where + " " + what + " (byte " + std::to_string(m_pos) + ")");
    }

private:
    const std::vector<uint8_t> &m_bytes;
    size_t m_pos;
    size_t m_end;
    std::string m_where;
};

unsigned long bigEndian(const std::vector<uint8_t> &bytes, size_t pos, int count)
{
    unsigned long value = 0;
    for (int i = 0; i < count; ++i) value = (value << 8) | bytes[pos + size_t(i)];
    return value;
}

bool chunkIs(const std::vector<uint8_t> &bytes, size_t pos, const char *id)
{
    return std::equal(id, id + 4, bytes.begin() + long(pos));
}

// Bytes of data after the status byte of a channel message.
int dataBytesOf(uint8_t status)
{
    const uint8_t kind = status & 0xf0;
    return (kind == 0xc0 || kind == 0xd0) ? 1 : 2;
}

// Reads one event and moves tick, the sum of the deltas so far, and runningStatus on for the next.
// Both start at 0 for each track; a runningStatus of 0 means none is in force.
MidiEvent readEvent(Reader &in, unsigned long &tick, uint8_t &runningStatus)
{
    MidiEvent event;
    tick += in.variableLength();
    event.tick = tick;
    // Only peeked at: under running status this byte is already the event's first data byte and
    // must stay for the loop below.
    uint8_t status = in.peek();
    if (status < 0x80) {
        if (!runningStatus) in.fail("has a data byte where an event should start");
        status = runningStatus;
        event.runningStatus = true;
    } else {
        in.byte();
    }
    event.data.push_back(status);
    if (status == 0xff) {
        event.data.push_back(in.byte());
        const unsigned long length = in.variableLength();
        // The length is stored in its shortest form, so a padded 0x80 0x05 becomes 0x05.
        putVariableLength(event.data, length);
        in.copy(event.data, length);
        // Meta events should cancel running status, but some writers
        // carry it over them; such files are read as they mean.
    } else if (status == 0xf0 || status == 0xf7) {
        const unsigned long length = in.variableLength();
        putVariableLength(event.data, length);
        in.copy(event.data, length);
        runningStatus = 0;
    } else if (status >= 0xf1) {
        in.fail("has a system message that a file cannot hold");
    } else {
        for (int i = dataBytesOf(status); i > 0; --i) {
            const uint8_t b = in.byte();
            if (b >= 0x80) in.fail("has a status byte where a data byte should be");
            event.data.push_back(b);
        }
        runningStatus = status;
    }
    return event;
}

// The events up to the end-of-track event; what follows it in the chunk
// is counted (as events, a last one cut short counting as one) and left out.
MidiTrack readTrack(Reader &in, MidiOmissions &omitted)
{
    MidiTrack track;
    unsigned long tick = 0;
    uint8_t runningStatus = 0;
    while (!in.done()) {
        MidiEvent event = readEvent(in, tick, runningStatus);
        const bool end = event.isEndOfTrack();
        track.events.push_back(std::move(event));
        if (end) break;
    }
    size_t after = 0;
    try {
        // Reads on only to count; damage here is no error, unlike damage before the end-of-track
        // event.
        for (; !in.done(); ++after) readEvent(in, tick, runningStatus);
    } catch (const MidiError &) {
        ++after;
    }
    omitted.eventsAfterEnd += after;
    omitted.tracksWithEventsAfterEnd += after > 0;
    return track;
}

// Whether a chunk header (an id of four letters, digits or spaces, and a
// length within the file) starts at pos.
bool chunkStartsAt(const std::vector<uint8_t> &bytes, size_t pos)
{
    if (bytes.size() - pos < 8) return false;
    for (size_t i = pos; i < pos + 4; ++i) {
        const uint8_t c = bytes[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ')) return false;
    }
    return bigEndian(bytes, pos + 4, 4) <= bytes.size() - pos - 8;
}

std::string counted(size_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}

std::string
MidiOmissions::describe() const
{
    std::string text;
    const auto add = [&text](const std::string &part) { text += (text.empty() ? "" : ", ") + part; };
    if (eventsAfterEnd) {
        add(counted(eventsAfterEnd, "event", "events") + " after the end-of-track event of " +
            counted(tracksWithEventsAfterEnd, "track", "tracks"));
    }
    if (extraTracks) add(counted(extraTracks, "track chunk", "track chunks") + " beyond the header's count of tracks");
    if (trailingBytes) add(counted(trailingBytes, "byte", "bytes") + " after the last chunk");
    return text;
}

MidiFile
MidiFile::parse(const std::vector<uint8_t> &bytes)
{
    if (bytes.empty()) throw MidiError("it is empty");
    if (bytes.size() < 4 || !chunkIs(bytes, 0, "MThd")) {
        throw MidiError("it does not start with a MIDI file header (MThd)");
    }
    if (bytes.size() < 14) {
        throw MidiError("its header chunk is cut short (" + std::to_string(bytes.size()) + " of 14 bytes)");
    }
    const unsigned long headerLength = bigEndian(bytes, 4, 4);
    // At least the six bytes read below; a longer header is accepted and its extra bytes are
    // skipped when pos is set.
    if (headerLength < 6 || headerLength > bytes.size() - 8) {
        throw MidiError("its header chunk has a bad length");
    }
    MidiFile file;
    file.format = int(bigEndian(bytes, 8, 2));
    const unsigned long trackCount = bigEndian(bytes, 10, 2);
    file.division = uint16_t(bigEndian(bytes, 12, 2));
    if (file.format > 2) throw MidiError("it has unknown format " + std::to_string(file.format));
    if (file.division == 0) throw MidiError("its division is 0 ticks");
    if (file.division & 0x8000) {
        // The high byte is the frame rate negated in two's complement: 0xe7 is -25, so 25 frames a
        // second.
        const int frames = -int(int8_t(file.division >> 8));
        if (frames != 24 && frames != 25 && frames != 29 && frames != 30) {
            throw MidiError("its SMPTE division has " + std::to_string(frames) + " frames a second");
        }
        if ((file.division & 0xff) == 0) throw MidiError("its SMPTE division has 0 ticks a frame");
    }

    // From here pos never passes bytes.size(), as each length is checked against what is left
    // before pos moves on; the unsigned subtractions below rely on that.
    size_t pos = 8 + headerLength;
    while (file.tracks.size() < trackCount) {
        if (bytes.size() - pos < 8) {
            throw MidiError("it ends after " + std::to_string(file.tracks.size()) + " of its " +
                            std::to_string(trackCount) + " tracks");
        }
        const unsigned long length = bigEndian(bytes, pos + 4, 4);
        if (length > bytes.size() - pos - 8) {
            throw MidiError("track " + std::to_string(file.tracks.size() + 1) + " is cut short");
        }
        const size_t next = pos + 8 + length;   // chunks of other kinds are skipped
        if (chunkIs(bytes, pos, "MTrk")) {
            const std::string name = "track " + std::to_string(file.tracks.size() + 1);
            Reader in(bytes, pos + 8, next, name);
            file.tracks.push_back(readTrack(in, file.omitted));
            const MidiTrack &track = file.tracks.back();
            // Events that run on past the chunk would be read as chunks of
            // their own, or not at all.
            if ((track.events.empty() || !track.events.back().isEndOfTrack()) && next < bytes.size() &&
                !chunkStartsAt(bytes, next)) {
                throw MidiError(name + " has no end-of-track event and is followed by bytes that are not a "
                                "chunk: its length field is shorter than its events");
            }
        }
        pos = next;
    }
    while (pos < bytes.size()) {
        if (!chunkStartsAt(bytes, pos)) {
            file.omitted.trailingBytes = bytes.size() - pos;
            break;
        }
        file.omitted.extraTracks += chunkIs(bytes, pos, "MTrk");
        pos += 8 + bigEndian(bytes, pos + 4, 4);
    }
    return file;
}

std::vector<uint8_t>
MidiFile::bytes() const
{
    std::vector<uint8_t> out = { 'M', 'T', 'h', 'd' };
    putBigEndian(out, 6, 4);
    putBigEndian(out, (unsigned long)format, 2);
    putBigEndian(out, tracks.size(), 2);
    putBigEndian(out, division, 2);
    for (const MidiTrack &t : tracks) {
        std::vector<uint8_t> track;
        unsigned long last = 0;
        uint8_t runningStatus = 0;
        for (const MidiEvent &e : t.events) {
            // An event earlier than one before it gets a delta of 0 instead of wrapping round:
            // after tick 100, an event at 90 is written at 100.
            unsigned long delta = e.tick - std::min(last, e.tick);
            for (; delta > maxDeltaTicks; delta -= maxDeltaTicks) {
                putVariableLength(track, maxDeltaTicks);
                track.insert(track.end(), { 0xff, 0x01, 0x00 });
                // The filler is a meta event, so the next event must show its status byte again.
                runningStatus = 0;
            }
            putVariableLength(track, delta);
            last = std::max(last, e.tick);
            const uint8_t status = e.data.empty() ? 0 : e.data[0];
            // The status last written in this track must match too. Since a meta event resets
            // runningStatus, an event that was read with running status carried over one gets its
            // status byte back.
            const bool omit = e.runningStatus && status == runningStatus && status < 0xf0;
            track.insert(track.end(), e.data.begin() + (omit ? 1 : 0), e.data.end());
            runningStatus = status < 0xf0 ? status : 0;
        }
        if (t.events.empty() || !t.events.back().isEndOfTrack()) {
            track.insert(track.end(), { 0x00, 0xff, 0x2f, 0x00 });
        }
        out.insert(out.end(), { 'M', 'T', 'r', 'k' });
        putBigEndian(out, track.size(), 4);
        out.insert(out.end(), track.begin(), track.end());
    }
    return out;
}

// The track count is an index no track has, which makes the other constructor take tempo events
// from every track, even in format 2.
TempoMap::TempoMap(const MidiFile &file) : TempoMap(file, file.tracks.size())
{
}

TempoMap::TempoMap(const MidiFile &file, size_t track) : TempoMap(file.division)
{
    std::vector<std::pair<unsigned long, unsigned long>> changes;
    for (size_t i = 0; i < file.tracks.size(); ++i) {
        if (!file.sharedClock() && track < file.tracks.size() && i != track) continue;
        for (const MidiEvent &e : file.tracks[i].events) {
            if (e.isTempo()) changes.emplace_back(e.tick, e.tempoMicroseconds());
        }
    }
    // Tempo events of several tracks at one tick: the later track's holds.
    std::stable_sort(changes.begin(), changes.end(),
                     [](const auto &x, const auto &y) { return x.first < y.first; });
    for (const auto &c : changes) change(c.first, c.second);
}

TempoMap::TempoMap(uint16_t division)
{
    if (division & 0x8000) {
        const int frames = -int(int8_t(division >> 8));
        const double framesPerSecond = frames == 29 ? 29.97 : frames;
        m_segments.push_back({ 0, 0, 1.0 / (framesPerSecond * (division & 0xff)) });
        return;
    }
    m_ticksPerQuarter = division;
    m_segments.push_back({ 0, 0, 500000e-6 / m_ticksPerQuarter });
}

// Opens a segment where the last one has got to, so that seconds stay continuous. At division 480
// and the default rate, a change to 1000000 at tick 960 starts a segment at 1.0 second with 1/480
// second a tick.
void
TempoMap::change(unsigned long tick, unsigned long microseconds)
{
    if (m_ticksPerQuarter == 0) return;
    Segment &last = m_segments.back();
    const double at = std::max(double(tick), last.tick);
    const double seconds = last.seconds + (at - last.tick) * last.secondsPerTick;
    // At least 1 microsecond, so that a tempo of 0 gives tickAt no zero divisor.
    const double secondsPerTick = double(std::max(microseconds, 1UL)) * 1e-6 / m_ticksPerQuarter;
    // Replacing the rate lets the last of several changes at one tick win and keeps the segments'
    // ticks strictly increasing.
    if (at == last.tick) {
        last.secondsPerTick = secondsPerTick;
    } else {
        m_segments.push_back({ at, seconds, secondsPerTick });
    }
}

// Extends the rate of the last segment that starts at or before tick: in the example at change,
// tick 1440 is 1.0 + 480/480 = 2.0 seconds. tick must not be negative, since the first segment
// starts at 0 and after - 1 needs a segment there.
double
TempoMap::secondsAt(double tick) const
{
    const auto after = std::upper_bound(m_segments.begin(), m_segments.end(), tick,
        [](double t, const Segment &s) { return t < s.tick; });
    const Segment &s = *(after - 1);
    return s.seconds + (tick - s.tick) * s.secondsPerTick;
}

// The inverse of secondsAt, except that times before 0 are allowed: they extend the first
// segment's rate back to negative ticks.
double
TempoMap::tickAt(double seconds) const
{
    const auto after = std::upper_bound(m_segments.begin(), m_segments.end(), seconds,
        [](double t, const Segment &s) { return t < s.seconds; });
    const Segment &s = *(after == m_segments.begin() ? after : after - 1);
    return s.tick + (seconds - s.seconds) / s.secondsPerTick;
}

// Times before 0 become 0. The number of events so far is kept as order, which breaks ties in
// file.
void
MillisecondScore::add(long timeMs, int group, std::vector<uint8_t> data)
{
    m_events.push_back(Event { std::max(0L, timeMs), group, m_events.size(), std::move(data) });
}

void
MillisecondScore::programChange(long timeMs, int channel, int program)
{
    add(timeMs, 1, { uint8_t(0xc0 | (channel & 15)), clamp7(program) });
}

void
MillisecondScore::controlChange(long timeMs, int channel, int controller, int value)
{
    add(timeMs, 1, { uint8_t(0xb0 | (channel & 15)), clamp7(controller), clamp7(value) });
}

void
MillisecondScore::note(long onMs, long offMs, int channel, int pitch, int velocity)
{
    // Velocity is at least 1, because a note-on with velocity 0 means note-off.
    add(onMs, 1, { uint8_t(0x90 | (channel & 15)), clamp7(pitch), uint8_t(std::clamp(velocity, 1, 127)) });
    // At least 1 ms after onMs, since group 0 would sort a note-off at the same time before its
    // own note-on.
    add(std::max(offMs, onMs + 1), 0, { uint8_t(0x80 | (channel & 15)), clamp7(pitch), 0 });
}

MidiFile
MillisecondScore::file() const
{
    std::vector<Event> events = m_events;
    // std::sort is not stable, so order settles what time and group leave equal. With note-offs
    // first, a pitch that ends at 500 can be struck again at 500 without the old note's end
    // cutting off the new one.
    std::sort(events.begin(), events.end(), [](const Event &x, const Event &y) {
        if (x.timeMs != y.timeMs) return x.timeMs < y.timeMs;
        if (x.group != y.group) return x.group < y.group;
        return x.order < y.order;
    });

    MidiFile file;
    file.format = 0;
    file.division = 1000;   // ticks per quarter note
    MidiTrack track;
    // Tempo: 1,000,000 microseconds per quarter note, so a tick is 1 ms.
    track.events.push_back({ 0, { 0xff, 0x51, 0x03, 0x0f, 0x42, 0x40 } });
    for (const Event &e : events) track.events.push_back({ (unsigned long)e.timeMs, e.data });
    // The tempo event is there even without others, so back() is valid and last is then 0. With
    // the last event at 2000 and a tail of 1500, the track ends at tick 3500.
    const unsigned long last = track.events.back().tick;
    track.events.push_back({ last + (unsigned long)m_tailMs, { 0xff, 0x2f, 0x00 } });
    file.tracks.push_back(std::move(track));
    return file;
}

bool
MillisecondScore::write(const std::string &path) const
{
    const auto data = bytes();
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose comes first so that the file is closed even after a short write; its result counts
    // too, as buffered bytes may fail only then.
    return std::fclose(f) == 0 && ok;
}

}
