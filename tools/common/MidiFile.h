#ifndef DUETTO_COMMON_MIDIFILE_H
#define DUETTO_COMMON_MIDIFILE_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// Standard MIDI Files: reading, writing, and the clock that turns their
// ticks into seconds. Used by duetto-align to carry a MIDI file from one
// recording's time to another's, and by the accuracy benchmark to write its
// corpus and read the files duetto-align carried.
namespace midi {

// What is wrong with bytes that are meant to be a MIDI file.
struct MidiError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One event of a track: its time in ticks from the track's start and the
// message as it would be sent, status byte included. Meta events are
// 0xff, type, length (variable-length quantity), data; system-exclusive
// events 0xf0 or 0xf7, length, data.
struct MidiEvent {
    unsigned long tick = 0;
    std::vector<uint8_t> data;
    bool runningStatus = false;   // written without its status byte (the previous event's)

    bool isMeta(uint8_t type) const {
        return data.size() >= 2 && data[0] == 0xff && data[1] == type;
    }
    bool isEndOfTrack() const { return isMeta(0x2f); }
    bool isTempo() const { return isMeta(0x51) && data.size() == 6 && data[2] == 3; }
    // Microseconds per quarter note of a tempo event.
    unsigned long tempoMicroseconds() const {
        return (unsigned long)data[3] << 16 | (unsigned long)data[4] << 8 | data[5];
    }
    bool isNoteOn() const { return data.size() == 3 && (data[0] & 0xf0) == 0x90 && data[2] > 0; }
};

struct MidiTrack {
    std::vector<MidiEvent> events;   // in the order of the file, ticks never decreasing
};

// What parse read past and left out of a file it could otherwise read.
struct MidiOmissions {
    size_t eventsAfterEnd = 0;        // events after a track's end-of-track event
    size_t tracksWithEventsAfterEnd = 0;
    size_t extraTracks = 0;           // track chunks beyond the header's count of tracks
    size_t trailingBytes = 0;         // bytes after the last chunk that are not a chunk

    bool any() const { return eventsAfterEnd || extraTracks || trailingBytes; }
    // One line of what was left out ("3 events after the end-of-track event
    // of track 2, ..."), or empty when nothing was.
    std::string describe() const;
};

// The longest time between two events that a track chunk can hold: four
// bytes of variable-length number.
const unsigned long maxDeltaTicks = 0x0fffffff;

struct MidiFile {
    int format = 0;              // 0, 1 or 2
    uint16_t division = 480;     // ticks per quarter note, or SMPTE frames and ticks (top bit set)
    std::vector<MidiTrack> tracks;
    MidiOmissions omitted;       // what parse left out

    // Reads a whole file's bytes. Throws MidiError saying what is wrong,
    // among others when a track chunk ends without an end-of-track event
    // and what follows it is not a chunk (its length field is short of its
    // events); counts in `omitted` what it read past.
    static MidiFile parse(const std::vector<uint8_t> &bytes);

    // Whether every track plays to one clock (formats 0 and 1) rather than
    // each to its own tempo events (format 2, independent patterns).
    bool sharedClock() const { return format != 2; }

    // The file's bytes: the header and one track chunk per track, events in
    // their order, each with its status byte unless it was read without one
    // and follows an event of the same status. A track that does not end
    // with an end-of-track event is given one at its last event's time.
    // Where two events lie more than maxDeltaTicks apart, empty text events
    // (0xff 0x01 0x00), which change nothing, are put between them.
    std::vector<uint8_t> bytes() const;
};

// The clock of a file: seconds for ticks and back, through the tempo events
// of all its tracks (120 beats a minute until the first), or through the
// fixed SMPTE rate when the division gives one.
class TempoMap {
public:
    explicit TempoMap(const MidiFile &file);
    // The clock of one track: the file's for formats 0 and 1, for format 2
    // that of the track's own tempo events.
    TempoMap(const MidiFile &file, size_t track);
    // A clock with the given division and no tempo change yet.
    explicit TempoMap(uint16_t division);

    // A tempo change at tick (no earlier than the last one's), in
    // microseconds per quarter note. Ignored with an SMPTE division.
    void change(unsigned long tick, unsigned long microseconds);

    double secondsAt(double tick) const;
    double tickAt(double seconds) const;

private:
    struct Segment {
        double tick;
        double seconds;
        double secondsPerTick;
    };
    double m_ticksPerQuarter = 0;   // 0 for an SMPTE division
    std::vector<Segment> m_segments;
};

// Builds a one-track file (format 0) whose clock is one tick per
// millisecond (1000 ticks per quarter note at one quarter note per second),
// so that event times are given in whole milliseconds and a synthesizer
// renders them at exactly those times.
class MillisecondScore {
public:
    void programChange(long timeMs, int channel, int program);
    void controlChange(long timeMs, int channel, int controller, int value);
    // A note from onMs to offMs (offMs > onMs), velocity 1 ... 127.
    void note(long onMs, long offMs, int channel, int pitch, int velocity);
    // The track ends this long after its last event, so that a renderer
    // that stops at the end of the track keeps the notes' release.
    void setTailMs(long tailMs) { m_tailMs = tailMs; }

    // The file; events at one time are ordered note-offs first, then other
    // events, each group in the order given.
    MidiFile file() const;
    std::vector<uint8_t> bytes() const { return file().bytes(); }
    bool write(const std::string &path) const;

private:
    struct Event {
        long timeMs;
        int group;          // 0 note-off, 1 everything else
        size_t order;
        std::vector<uint8_t> data;
    };
    void add(long timeMs, int group, std::vector<uint8_t> data);

    std::vector<Event> m_events;
    long m_tailMs = 1500;
};

}

#endif
