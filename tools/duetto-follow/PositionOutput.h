#ifndef DUETTO_FOLLOW_POSITIONOUTPUT_H
#define DUETTO_FOLLOW_POSITIONOUTPUT_H

#include "FollowOptions.h"
#include "ScoreAudio.h"

#include <cstdio>
#include <string>
#include <vector>

typedef void *lo_address;

namespace duetto::follow {

// Where the estimates go: lines on standard output (CSV or JSON lines),
// each flushed as it is written, and optionally OSC messages.
class PositionOutput {
public:
    // Resolves the OSC host, once: lines are never held up by a name
    // lookup. Throws Failure when it cannot be resolved or used.
    explicit PositionOutput(const FollowOptions &options);
    ~PositionOutput();
    PositionOutput(const PositionOutput &) = delete;
    PositionOutput &operator=(const PositionOutput &) = delete;

    // A score as reference: its beats, so that JSON lines give bar and beat
    // and --beat-osc sends a message for every beat the position moves past.
    void setBeats(std::vector<duetto::ScoreBeat> beats) { m_beats = std::move(beats); }

    // Writes the header: the CSV column names, or in JSON lines a first
    // record saying that following is ready, with the reference's length
    // and the step between lines. hopSec is the live frames' spacing.
    void start(double hopSec, double referenceSec);

    // One estimate per live frame, in order. With --every SEC, only the
    // frame nearest each multiple of SEC is written (and every frame when
    // SEC is under a hop); the beats crossed are sent for every frame. Throws Failure when standard output cannot be
    // written.
    void write(double liveSec, double referenceSec, double tempoRatio);

    // After the last frame: writes it if --every left it out, so that the
    // last position is always given.
    void finish();

private:
    struct Estimate {
        double liveSec = 0;
        double referenceSec = 0;
        double tempoRatio = 0;
    };
    void emit(const Estimate &e);
    // The last beat at or before referenceSec (-1 before the first).
    long beatIndexAt(double referenceSec) const;
    void sendBeatsCrossed(const Estimate &e);
    void writeText(const char *text);

    LineFormat m_format;
    double m_everySec;
    double m_hopSec = 0;
    long m_nextMultiple = 0;    // the first multiple of m_everySec not yet given a line
    bool m_any = false;         // a line has been written
    bool m_pending = false;     // m_last has no line yet
    Estimate m_last;
    lo_address m_osc = nullptr;
    std::vector<duetto::ScoreBeat> m_beats;
    lo_address m_beatOsc = nullptr;
    long m_lastBeat = -1;       // the last beat the position has reached
};

}

#endif
