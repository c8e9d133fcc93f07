#ifndef DUETTO_FOLLOW_JACKINPUT_H
#define DUETTO_FOLLOW_JACKINPUT_H

#include "LiveInput.h"

#include <memory>
#include <string>
#include <vector>

namespace duetto::follow {

// The live input from a JACK server: a client of the given name (JACK may
// add a number when the name is taken) with input ports in_1 .. in_N, N
// the number of sources (at least 1), each source connected to its port.
// What the ports receive is mixed to mono and resampled from the server's
// rate to outputRateHz. The live input starts with the first sample that
// is not exactly zero (a port nothing is connected to gives zeros), and
// ends when stop() is called or the server goes away (a failure, reported
// by read() after the audio that came before it). Nothing is kept before
// start(). Throws Failure, before anything is read, when no server runs,
// the server's rate is below what the analysis needs, or a source is not
// an output port of the server.
std::unique_ptr<LiveInput> openJackInput(const std::string &clientName,
                                         const std::vector<std::string> &sources, int outputRateHz);

}

#endif
