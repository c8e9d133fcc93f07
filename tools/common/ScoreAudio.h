#ifndef DUETTO_TOOLS_SCOREAUDIO_H
#define DUETTO_TOOLS_SCOREAUDIO_H

#include "MidiFile.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _fluid_hashtable_t fluid_settings_t;
typedef struct _fluid_synth_t fluid_synth_t;

// MIDI scores as inputs: a Standard MIDI File read as a piece of music in
// its own seconds (through its tempo map), rendered to audio with
// libfluidsynth and a General MIDI SoundFont, and counted in bars and beats.
namespace duetto {

// Whether the file at path is a regular file that starts with a MIDI file
// header ("MThd"); false for anything that cannot be read, and for pipes
// and devices, whose start cannot be read without being taken.
bool isMidiFile(const std::string &path);

// The SoundFont scores are rendered with: Debian's default General MIDI one
// unless --soundfont chose another. Set it before any thread renders.
extern const char *const defaultSoundFont;
void setSoundFont(const std::string &path);
const std::string &soundFont();

// Throws Failure with one line, naming the option and the Debian packages,
// when the SoundFont cannot be read; what names the score that needs it.
void checkSoundFont(const std::string &what);

// One beat of a score: bar and beat counted from 1, and its time.
struct ScoreBeat {
    long bar;
    int beat;
    double sec;
};

// A MIDI file as music: its channel and system-exclusive events in the order
// they sound, in seconds, and where its sound ends.
class Score {
public:
    // Reads and checks the file. Throws Failure, naming what: not a MIDI
    // file, a damaged one, format 2 (independent patterns, no one piece), a
    // tempo of 0, no notes, or notes past any sensible end.
    static Score read(const std::string &path, const std::string &what);
    static Score fromBytes(const std::vector<uint8_t> &bytes, const std::string &what);

    struct Event {
        double sec;
        uint8_t bytes[3];        // a channel message; bytes[0] 0xf0 for a system-exclusive one
        uint32_t sysex = 0;      // index into the sysex store + 1, 0 for none
    };
    const std::vector<Event> &events() const { return m_events; }
    const std::vector<uint8_t> &sysexData(const Event &e) const { return m_sysex[e.sysex - 1]; }

    // The end of the last note (a note never released ends with its track).
    double lastNoteEndSec() const { return m_lastNoteEndSec; }
    // How long its rendering is: the notes' end, a release tail after it, and
    // the tracks' own end where that comes within a few seconds.
    double durationSec() const { return m_durationSec; }

    // Every beat from the start to the end of the last note, from the time
    // signatures (4/4 until the first) and the tempo map; a beat is the
    // signature's lower note. A signature met within a bar starts a new bar.
    // Throws Failure for an SMPTE division, which has no beats.
    std::vector<ScoreBeat> beats() const;

private:
    Score(uint16_t division, const midi::TempoMap &clock) : m_division(division), m_clock(clock) { }

    // A time signature: at tick, perBar beats of 2^-unitLog2 whole notes.
    struct Signature {
        unsigned long tick;
        int perBar;
        int unitLog2;
    };

    std::string m_what;
    uint16_t m_division;
    midi::TempoMap m_clock;
    std::vector<Signature> m_signatures;   // as the file has them, in no order
    std::vector<Event> m_events;
    std::vector<std::vector<uint8_t>> m_sysex;
    double m_lastNoteEndSec = 0;
    double m_durationSec = 0;
};

// A score's audio at one rate, made as it is read: mono, without reverb or
// chorus, every note's release an eighth as long as its instrument's, each
// event sounding from the sample nearest its time.
//
// The notes are shared among renderParts synthesizers by channel and key
// (every other event goes to all of them, so each keeps every channel's
// state), which render a block at a time side by side; a sample is the sum
// of the parts' two channels, in the order of the parts, halved. The parts
// and the order of the sum are fixed, so that the samples are the same bits
// on any machine, rendered on threads or one part after another. On
// threads, each part renders on a thread of its own, a few blocks ahead of
// the reader.
// Not copyable; one object per thread.
class ScoreRenderer {
public:
    static const int renderParts = 4;

    // Loads the SoundFont (soundFont()) into every part. Throws Failure,
    // naming what, when it cannot be loaded. With threads false the parts
    // render one after another on the caller's thread.
    ScoreRenderer(std::shared_ptr<const Score> score, int rateHz, const std::string &what,
                  bool threads = true);
    ~ScoreRenderer();
    ScoreRenderer(const ScoreRenderer &) = delete;
    ScoreRenderer &operator=(const ScoreRenderer &) = delete;

    // Samples in all: the score's duration at the rate, rounded.
    int64_t totalFrames() const { return m_total; }

    // Fills out with up to count samples and returns how many; fewer only at the end.
    size_t render(float *out, size_t count);

private:
    struct Part;
    void fillBlock();
    void renderAhead(Part &part);
    int64_t blockLength(int64_t block) const;
    static float *slotOf(Part &part, int64_t block);

    std::shared_ptr<const Score> m_score;
    int m_rate;
    bool m_threads;
    std::vector<std::unique_ptr<Part>> m_parts;
    int64_t m_total = 0;
    int64_t m_blocks = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int64_t m_blocksSummed = 0;     // blocks handed to m_block (guarded by m_mutex)
    bool m_stop = false;
    std::vector<std::thread> m_workers;   // the parts' threads, joined by the destructor
    std::vector<float> m_block;     // samples rendered, not yet all handed out
    size_t m_blockStart = 0;
    size_t m_blockEnd = 0;
};

}

#endif
