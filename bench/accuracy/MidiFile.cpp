/*
 * Collects timed channel messages and serialises them as a one-track Standard MIDI File. The
 * message methods build raw status and data bytes and queue them through add, in whatever order
 * the caller likes. Sorting, delta times and chunk headers are left to bytes, which works on a
 * copy, so it can be called repeatedly; write stores its result.
 */
#include "MidiFile.h"

#include <algorithm>
#include <cstdio>

namespace accuracy {

namespace {

// Splits the value into 7-bit groups, collected lowest first and emitted highest first, with the
// top bit set on all but the last byte. 200 is 1 * 128 + 72, so it becomes 0x81 0x48; 0 still
// yields one byte.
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

} // namespace

void
MidiFile::add(long timeMs, int group, std::vector<uint8_t> data)
{
    m_events.push_back(Event { std::max(0L, timeMs), group, m_events.size(), std::move(data) });
}

void
MidiFile::programChange(long timeMs, int channel, int program)
{
    add(timeMs, 1, { uint8_t(0xc0 | (channel & 15)), clamp7(program) });
}

void
MidiFile::controlChange(long timeMs, int channel, int controller, int value)
{
    add(timeMs, 1, { uint8_t(0xb0 | (channel & 15)), clamp7(controller), clamp7(value) });
}

void
MidiFile::note(long onMs, long offMs, int channel, int pitch, int velocity)
{
    // Velocity stops at 1 because a note-on with velocity 0 means note-off in MIDI.
    add(onMs, 1, { uint8_t(0x90 | (channel & 15)), clamp7(pitch), uint8_t(std::clamp(velocity, 1, 127)) });
    add(std::max(offMs, onMs + 1), 0, { uint8_t(0x80 | (channel & 15)), clamp7(pitch), 0 });
}

std::vector<uint8_t>
MidiFile::bytes() const
{
    std::vector<Event> events = m_events;
    std::sort(events.begin(), events.end(), [](const Event &x, const Event &y) {
        if (x.timeMs != y.timeMs) return x.timeMs < y.timeMs;
        if (x.group != y.group) return x.group < y.group;
        // std::sort is not stable, so the insertion number keeps equal events in call order.
        return x.order < y.order;
    });

    std::vector<uint8_t> track;
    // Tempo: 1,000,000 microseconds per quarter note, so a tick is 1 ms.
    track.insert(track.end(), { 0x00, 0xff, 0x51, 0x03 });
    putBigEndian(track, 1000000, 3);
    long last = 0;
    for (const auto &e : events) {
        putVariableLength(track, (unsigned long)(e.timeMs - last));
        track.insert(track.end(), e.data.begin(), e.data.end());
        last = e.timeMs;
    }
    putVariableLength(track, (unsigned long)m_tailMs);
    track.insert(track.end(), { 0xff, 0x2f, 0x00 });

    std::vector<uint8_t> out = { 'M', 'T', 'h', 'd' };
    putBigEndian(out, 6, 4);
    putBigEndian(out, 0, 2);      // format 0
    putBigEndian(out, 1, 2);      // one track
    putBigEndian(out, 1000, 2);   // ticks per quarter note
    out.insert(out.end(), { 'M', 'T', 'r', 'k' });
    putBigEndian(out, track.size(), 4);
    out.insert(out.end(), track.begin(), track.end());
    return out;
}

bool
MidiFile::write(const std::string &path) const
{
    const auto data = bytes();
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose comes first so that the file is closed even after a short write, and its result
    // catches errors in flushing buffered data.
    return std::fclose(f) == 0 && ok;
}

}
