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
    // Throws Failure when the OSC address cannot be used.
    explicit PositionOutput(const FollowOptions &options);
    ~PositionOutput();
    PositionOutput(const PositionOutput &) = delete;
    PositionOutput &operator=(const PositionOutput &) = delete;

    // Writes the CSV header, if any.
    void start();

    // One estimate; with --every, only those at least that far apart are
    // written. Throws Failure when standard output cannot be written.
    void write(double liveSec, double referenceSec, double tempoRatio);

private:
    LineFormat m_format;
    double m_everySec;
    double m_nextSec = 0;
    bool m_any = false;
    lo_address m_osc = nullptr;
    std::string m_oscTarget;
};

}

#endif
