#ifndef DUETTO_ACCURACY_MIDIFILE_H
#define DUETTO_ACCURACY_MIDIFILE_H

#include <cstdint>
#include <string>
#include <vector>

// A minimal Standard MIDI File writer (format 0, one track). The file's clock
// is fixed at one tick per millisecond (1000 ticks per quarter note at one
// quarter note per second), so event times are given in whole milliseconds
// and a synthesizer renders them at exactly those times.
namespace accuracy {

class MidiFile {
public:
    void programChange(long timeMs, int channel, int program);
    void controlChange(long timeMs, int channel, int controller, int value);
    // A note from onMs to offMs (offMs > onMs), velocity 1 ... 127.
    void note(long onMs, long offMs, int channel, int pitch, int velocity);
    // The track ends this long after its last event, so that a renderer
    // that stops at the end of the track keeps the notes' release.
    void setTailMs(long tailMs) { m_tailMs = tailMs; }

    // The file as bytes; events at one time are ordered note-offs first, then
    // other events, each group in the order given.
    std::vector<uint8_t> bytes() const;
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
