#ifndef DUETTO_FOLLOW_FOLLOWOPTIONS_H
#define DUETTO_FOLLOW_FOLLOWOPTIONS_H

#include "LiveInput.h"
#include "ParameterTable.h"

#include <string>
#include <vector>

namespace duetto::follow {

enum class LineFormat { Csv, Jsonl };

// Everything the command line asks for, checked for consistency.
struct FollowOptions {
    enum class Mode { Follow, Help, Version };
    Mode mode = Mode::Follow;

    std::string reference;          // the reference audio file
    std::string live;               // the live audio file, "-" for raw PCM on stdin, empty with --jack

    LineFormat format = LineFormat::Csv;
    double everySec = 0;            // 0: a line for every hop
    std::string oscHost;            // empty: no OSC
    int oscPort = 0;
    std::string beatOscHost;        // a score as reference: a message per beat crossed; empty: none
    int beatOscPort = 0;
    std::string soundFont;          // renders a MIDI reference; empty: the default
    std::string finalPath;          // empty: no final path
    bool realtime = false;          // pace a live file by the clock
    bool rawPosition = false;       // the estimate as it is, not the steady position

    bool jack = false;              // the live input from JACK input ports
    std::string jackName = "duetto-follow";   // the JACK client's name
    std::vector<std::string> connect;          // ports connected to ours at start, the k-th to in_k

    RawFormat rawFormat = RawFormat::S16;
    int rawRateHz = 44100;
    int rawChannels = 1;

    duetto::ParameterValues parameters;
};

// The follower's defaults for the plug-in parameters.
duetto::ParameterValues followDefaults();

// Parses argv[1...]. Throws UsageError with a one-line message.
FollowOptions parseFollowArguments(const std::vector<std::string> &args);

std::string followHelpText();
std::string followVersionText();

}

#endif
