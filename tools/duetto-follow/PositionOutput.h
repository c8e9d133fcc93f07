#ifndef DUETTO_FOLLOW_POSITIONOUTPUT_H
#define DUETTO_FOLLOW_POSITIONOUTPUT_H

#include "FollowOptions.h"

#include <cstdio>
#include <string>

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

    // Writes the header: the CSV column names, or in JSON lines a first
    // record saying that following is ready, with the reference's length
    // and the step between lines. hopSec is the live frames' spacing.
    void start(double hopSec, double referenceSec);

    // One estimate per live frame, in order. With --every SEC, only the
    // frame nearest each multiple of SEC is written (and every frame when
    // SEC is under a hop). Throws Failure when standard output cannot be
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
    void writeText(const char *text);

    LineFormat m_format;
    double m_everySec;
    double m_hopSec = 0;
    long m_nextMultiple = 0;    // the first multiple of m_everySec not yet given a line
    bool m_any = false;         // a line has been written
    bool m_pending = false;     // m_last has no line yet
    Estimate m_last;
    lo_address m_osc = nullptr;
};

}

#endif
