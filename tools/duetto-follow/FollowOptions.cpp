/*
 * Turns the command line into a checked FollowOptions and builds the help and version texts.
 * Parsing starts from the shared parameter defaults with the follower's own values laid over them,
 * then reads the options one at a time through an ArgumentCursor. Operands are settled only after
 * the last option, because whether one of them names a JACK client depends on how many there are.
 * Checks that span several options come at the end, and a bad argument leaves as a UsageError. One
 * override table feeds both the parser and the help, so the defaults shown are the defaults used.
 */
#include "FollowOptions.h"

#include "AnalysisSettings.h"
#include "DuettoRules.h"
#include "Failure.h"
#include "ParameterOptions.h"

#include <cstdlib>

#ifndef DUETTO_VERSION
#error "DUETTO_VERSION must be defined by the build"
#endif

namespace duetto::follow {

using duetto::ParameterSpec;
using duetto::ParameterValues;
using duetto::UsageError;
using duetto::quoted;

namespace {

// Where following is best served by other values than duetto-align's,
// measured on the accuracy benchmark with causal scoring (bench/accuracy,
// follow.sh); the reason is shown in --help.
struct FollowDefault {
    // Has to match a ParameterSpec identifier character for character: followDefaults stores the
    // value under it, and the help looks up the reason by it.
    const char *identifier;
    float value;
    // Printed by the help in place of the spec's own whyDefault, so a changed value needs its
    // reason changed with it.
    const char *why;
};

// These values go in before any option is read, so a parameter given on the command line still
// wins. The vector is built during start-up, so followDefaults must not be called from the
// initialiser of a global in another source file, which might run first.
const std::vector<FollowDefault> followOverrides = {
    { "framenorm", 2,
      "together with --no-spec-diff (below), on both accuracy corpora (seeds 1 and 2, 64 pairs): median "
      "40 and 38 ms against 43 and 39 with sum-to-1, 81% and 80% of points within 200 ms against 80% and "
      "78%, 2 pairs lost against 4" },
    { "usespecdiff", 0,
      "the spectrum itself is followed far better: with spectral difference on, 63% and 53% of points "
      "within 200 ms and 28 of 64 pairs lost (65%, 57% and 22 with sum-to-1 as well)" },
    { "zonewidth", 4,
      "on seed 1 86.2% of points within 200 ms against 85.5% at 3 s, 86.0% at 6 s and 85.5% and a pair "
      "more lost at 10 s (the band no longer fills in lockstep over its first zone, which once made a "
      "narrow zone the better)" },
    // The plug-in's own default, against duetto-align's 1: --help shows
    // no reason for it, docs/benchmarks.md does.
    { "distnorm", 2,
      "together with diagonal weight 1.2 (below), on both corpora: median 40 and 38 ms against 45 and "
      "43 with sum-of-frames, 81% and 80% of points within 200 ms against 79% and 77%, 2 pairs lost "
      "against 4" },
    { "diagonalweight", 1.2f,
      "cheaper diagonals keep the band's newest row nearer the live performance: at 1.5 78% of points "
      "within 200 ms on both corpora and 4 of 64 pairs lost; 1.3 measures alike, 1.15 loses a pair more "
      "on seed 1, 1.4 on both" },
};

// Both bounds are inclusive. strtol skips leading white space and takes a sign, so " 8" and "+8"
// pass, while "8x" fails because the conversion stops before the end of the text.
long parseWhole(const std::string &option, const std::string &text, long low, long high)
{
    char *end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // The empty test is needed by itself: for "" strtol stops at the start, which is also the end,
    // and gives 0, which a range holding 0 would let through. A number too big for a long comes
    // back as the largest or smallest long, outside the ranges used here, so the bounds refuse it
    // without a look at errno.
    if (text.empty() || end != text.c_str() + text.size() || value < low || value > high) {
        throw UsageError(option + ": " + quoted(text) + " is not a whole number from " +
                         std::to_string(low) + " to " + std::to_string(high));
    }
    return value;
}

// Splits the text without looking the host up; an address that does not resolve is not noticed
// here.
void parseOsc(const std::string &option, const std::string &text, std::string &host, int &port)
{
    // Searching from the right leaves earlier colons to the host: "::1:9000" gives host "::1" and
    // port 9000.
    const size_t colon = text.rfind(':');
    // A colon in first place means an empty host. FollowOptions reads an empty host as no OSC at
    // all, so ":9000" has to be refused here or the option would be dropped silently.
    if (colon == std::string::npos || colon == 0) {
        throw UsageError(option + " needs HOST:PORT, not " + quoted(text));
    }
    host = text.substr(0, colon);
    // "localhost:" leaves an empty port text, which parseWhole refuses. The upper bound of 65535
    // makes the cast to int lossless.
    port = int(parseWhole(option + " port", text.substr(colon + 1), 1, 65535));
}

// The match is exact and case-sensitive: "CSV" is refused.
LineFormat parseFormat(const std::string &text)
{
    if (text == "csv") return LineFormat::Csv;
    if (text == "jsonl") return LineFormat::Jsonl;
    throw UsageError("unknown format " + quoted(text) + " (csv or jsonl)");
}

RawFormat parseRawFormat(const std::string &text)
{
    if (text == "s16") return RawFormat::S16;
    if (text == "f32") return RawFormat::F32;
    throw UsageError("unknown raw format " + quoted(text) + " (s16 or f32)");
}

}

// Parameters that the override table does not name keep the shared default. Both the parser and
// the help call this, which keeps them in agreement.
ParameterValues
followDefaults()
{
    ParameterValues values = duetto::defaultParameterValues();
    for (const FollowDefault &d : followOverrides) values[d.identifier] = d.value;
    return values;
}

// A repeated option such as --format or --osc replaces its earlier value, while --connect adds a
// port each time. Rules about combinations wait until the loop has ended, so the order of the
// options does not decide whether a command line is accepted.
FollowOptions
parseFollowArguments(const std::vector<std::string> &args)
{
    FollowOptions options;
    options.parameters = followDefaults();
    // Remembers that a raw option was given, which the values cannot tell: "--raw-rate 44100"
    // leaves the rate at its default, yet must still be refused with a LIVE file.
    bool rawOptions = false;
    // The starting value is the largest size_t, so the test for an index below 2 fails when no
    // --jack awaits a name.
    size_t jackNameAt = size_t(-1);   // operands before a --jack without an inline name

    bool version = false;
    // Comes before the loop, so a request for help or the version is answered without the other
    // options or the operands being checked here. The result then holds no inputs, and a caller
    // has to look at mode first.
    if (duetto::asksForHelpOrVersion(args, version)) {
        options.mode = version ? FollowOptions::Mode::Version : FollowOptions::Mode::Help;
        return options;
    }

    duetto::ArgumentCursor cursor(args);
    while (cursor.nextOption()) {
        const std::string &name = cursor.name();
        if (name == "-f" || name == "--format") {
            options.format = parseFormat(cursor.value());
        } else if (name == "--every") {
            options.everySec = duetto::parseSeconds("--every", cursor.value());
        } else if (name == "--osc") {
            parseOsc("--osc", cursor.value(), options.oscHost, options.oscPort);
        } else if (name == "--beat-osc") {
            parseOsc("--beat-osc", cursor.value(), options.beatOscHost, options.beatOscPort);
        } else if (name == "--soundfont") {
            options.soundFont = cursor.value();
            // An empty name would read as the default SoundFont further on, hiding the mistake.
            if (options.soundFont.empty()) throw UsageError("--soundfont needs a file name");
        } else if (name == "--final") {
            options.finalPath = cursor.value();
            // An empty finalPath means that no path is wanted, so accepting one would lose the
            // file without a word.
            if (options.finalPath.empty()) throw UsageError("--final needs a file name");
            if (options.finalPath == "-") {
                throw UsageError("--final needs a file: standard output carries the lines");
            }
        } else if (name == "--raw-position") {
            cursor.noValue();
            options.rawPosition = true;
        } else if (name == "--realtime") {
            cursor.noValue();
            options.realtime = true;
        } else if (name == "--jack") {
            // NAME is optional: given inline, or as the operand after
            // --jack when there is one more than REFERENCE.
            options.jack = true;
            if (cursor.hasInlineValue()) {
                options.jackName = cursor.value();
                if (options.jackName.empty()) throw UsageError("--jack= needs a client name");
            } else {
                // The count of operands so far is the index the next one will get. In "--jack
                // stage ref.wav" it is 0, in "ref.wav --jack stage" it is 1; either way it points
                // at "stage".
                jackNameAt = cursor.operands().size();
            }
        } else if (name == "--connect") {
            // Order matters: the first port given goes to in_1, the second to in_2.
            options.connect.push_back(cursor.value());
            if (options.connect.back().empty()) throw UsageError("--connect needs a JACK port name");
        } else if (name == "--raw-format") {
            options.rawFormat = parseRawFormat(cursor.value());
            rawOptions = true;
        } else if (name == "--raw-rate") {
            options.rawRateHz = int(parseWhole("--raw-rate", cursor.value(), 1, 1000000));
            // The range above only catches nonsense. Whether a rate can be analysed is for the
            // plug-in's own rules to say, and asking them here refuses a bad rate before any input
            // is opened.
            if (analysisRate(options.rawRateHz) == 0) {
                throw UsageError("--raw-rate " + std::to_string(options.rawRateHz) + " Hz is below the " +
                                 std::to_string(int(sampleRateMin)) + " Hz the analysis needs");
            }
            rawOptions = true;
        } else if (name == "--raw-channels") {
            options.rawChannels = int(parseWhole("--raw-channels", cursor.value(), 1, 64));
            rawOptions = true;
        } else if (!duetto::parseParameterOption(options.parameters, cursor)) {
            // Parameter options are tried last, so this is reached only by a name that neither the
            // branches above nor the parameter table's parser takes.
            throw UsageError("unknown option " + quoted(name) + " (see --help)");
        }
    }
    // A copy, because the JACK case below removes the client name and adds a placeholder.
    std::vector<std::string> files = cursor.operands();
    if (options.jack) {
        // With a single operand, as in "--jack ref.wav", that operand is REFERENCE and the client
        // keeps its default name. In "a b --jack" the index is 2, no operand follows, and the
        // count check below refuses the line.
        if (files.size() == 2 && jackNameAt < 2) {
            options.jackName = files[jackNameAt];
            files.erase(files.begin() + long(jackNameAt));
        }
        if (files.size() != 1) {
            throw UsageError("with --jack, the live input comes from JACK: give REFERENCE alone (see --help)");
        }
        // The empty entry stands for LIVE, so the count and the assignments below serve both
        // cases. An empty live path also tells the check of --final that there is no live file to
        // compare.
        files.push_back(std::string());
        if (rawOptions) throw UsageError("--raw-format, --raw-rate and --raw-channels are for LIVE given as -, not --jack");
        if (options.realtime) throw UsageError("--realtime paces a live file; JACK comes at its own pace");
    }
    if (files.size() != 2) throw UsageError("expected two inputs, REFERENCE and LIVE (see --help)");
    if (!options.jack && !options.connect.empty()) {
        throw UsageError("--connect connects a JACK port to the follower's: it needs --jack");
    }
    options.reference = files[0];
    options.live = files[1];
    // Placed before the return for JACK, so it holds for that case too.
    if (options.reference == "-") throw UsageError("the reference must be a file, not standard input");
    if (options.jack) return options;
    if (rawOptions && options.live != "-") {
        throw UsageError("--raw-format, --raw-rate and --raw-channels are for LIVE given as -");
    }
    if (options.realtime && options.live == "-") {
        throw UsageError("--realtime paces a live file; standard input comes at its own pace");
    }
    return options;
}

// Ends with its own newline, since the caller prints it with fputs, which adds none.
std::string
followVersionText()
{
    return std::string("duetto-follow ") + DUETTO_VERSION + "\n";
}

// The parameter section is generated from the parameter table, but the other figures are typed by
// hand. The raw defaults (s16, 44100, 1 channel) repeat those in FollowOptions, and the lowest raw
// rate repeats a limit the parser takes from sampleRateMin, so a change there needs one here.
std::string
followHelpText()
{
    const ParameterValues defaults = followDefaults();
    // Compares as std::string, by content; comparing the two character pointers would test
    // addresses instead.
    auto why = [](const ParameterSpec &spec) {
        for (const FollowDefault &d : followOverrides) {
            if (spec.identifier == std::string(d.identifier)) return std::string(d.why);
        }
        return std::string(spec.whyDefault);
    };
    // What two of the plug-in's parameters mean here.
    auto summary = [](const ParameterSpec &spec) {
        const std::string id = spec.identifier;
        if (id == "smooth") return std::string("smooth the --final path by replacing steps with diagonals "
                                               "(the lines are not affected)");
        if (id == "serialise") return std::string("accepted as duetto-align takes it; no effect here, "
                                                  "where one performance is followed");
        return std::string();
    };
    using duetto::helpEntry;
    // One expression: neighbouring literals merge by themselves, and a + is needed only where a
    // literal meets a helpEntry or parameterHelp result. Two literals with a + between them and no
    // string to their left would not compile.
    return
        "Usage: duetto-follow [OPTIONS] REFERENCE LIVE\n"
        "       duetto-follow [OPTIONS] --jack [NAME] REFERENCE\n"
        "\n"
        "Follows a live performance against a reference recording of the same music\n"
        "and prints, as the performance goes, where in the reference it is: one line\n"
        "per 20 ms analysis step of LIVE, written as soon as that step is decided.\n"
        "\n"
        "REFERENCE is an audio file in any format libsndfile reads, mixed to mono and\n"
        "analysed whole before following starts. LIVE is an audio file, read as fast\n"
        "as it goes (or with --realtime as fast as it would play), or - for raw PCM\n"
        "on standard input (a microphone: arecord -q -t raw -f S16_LE -r 44100 -c 1 |\n"
        "duetto-follow reference.flac -); a WAV header there is read and its format\n"
        "used. Standard input is taken in from the start, while the reference is\n"
        "analysed, and none of it is lost; once following starts, a line on stderr\n"
        "says \"duetto-follow: ready: ...\". LIVE is resampled to the reference's\n"
        "analysis rate.\n"
        "\n"
        "Output:\n" +
        helpEntry("-f, --format FORMAT",
                  "csv (default): the header live_sec,reference_sec, then one line a step: "
                  "the centre of the live frame, seconds from the first live sample, and "
                  "the matching time in the reference (times as duetto-align gives them); "
                  "jsonl: a first record {\"ready\": true, \"reference_sec\": ..., "
                  "\"hop_sec\": ...} once following can start, then one JSON object a line "
                  "with live_sec, reference_sec and tempo_ratio (reference seconds per live "
                  "second over the last 2 s)") +
        helpEntry("    --every SEC",
                  "one line (and OSC message) per SEC seconds of live input: the step "
                  "nearest each multiple of SEC, and the last step") +
        helpEntry("    --osc HOST:PORT",
                  "also send each line as the OSC message /duetto/position with two "
                  "floats, live and reference seconds, over UDP to HOST:PORT") +
        helpEntry("    --beat-osc HOST:PORT",
                  "with a MIDI score as REFERENCE: send /duetto/beat with two ints and two "
                  "floats (bar, beat, reference and live seconds) for every beat of the "
                  "score the position moves past, over UDP to HOST:PORT") +
        helpEntry("    --final FILE",
                  "at the end of LIVE, write the whole back-tracked path to FILE as "
                  "duetto-align writes its CSV (time_a_sec: reference, time_b_sec: live); "
                  "memory then grows with the performance. FILE is checked before following "
                  "starts, and never one of the inputs") +
        helpEntry("    --raw-position",
                  "print the estimate as it is: by default the position printed never goes "
                  "back unless the estimate stays more than 0.5 s behind it for 0.5 s (the "
                  "performer went back), and the tempo ratio is never negative") +
        "\n"
        "Scores:\n" +
        helpEntry("    --soundfont FILE",
                  "the General MIDI SoundFont a MIDI REFERENCE is rendered with (default "
                  "/usr/share/sounds/sf2/default-GM.sf2)") +
        "\n"
        "  REFERENCE may be a MIDI file (told by its content), rendered in memory with\n"
        "  libfluidsynth at the analysis rate, its time the score's seconds through\n"
        "  its tempo map. Then each JSON line also gives bar and beat (from 1; beat\n"
        "  fractional, between the score's beats) at the reference position.\n"
        "\n"
        "Live input:\n" +
        helpEntry("    --jack [NAME]",
                  "follow audio from JACK instead of LIVE (give REFERENCE alone): a JACK "
                  "client NAME (default duetto-follow) with one input port, in_1, or one "
                  "per --connect, mixed to mono and resampled from JACK's rate as raw input "
                  "is; the live time starts at the first sample that is not exactly zero "
                  "(a port nothing feeds gives zeros)") +
        helpEntry("    --connect PORT",
                  "with --jack: connect the JACK output port PORT (system:capture_1) to "
                  "in_1 at start, a second --connect to in_2, and so on; a port that does "
                  "not exist is an error before any work") +
        helpEntry("    --realtime", "read a LIVE file no faster than it plays") +
        helpEntry("    --raw-format s16|f32",
                  "with LIVE -: little-endian 16-bit integers (default) or 32-bit floats") +
        helpEntry("    --raw-rate HZ", "with LIVE -: the sample rate, at least 5000 (default 44100)") +
        helpEntry("    --raw-channels N",
                  "with LIVE -: interleaved channels, mixed to mono (default 1)") +
        "\n"
        "Plug-in parameters:\n" +
        helpEntry("--param IDENTIFIER=VALUE",
                  "set a parameter by its identifier (named below after each option)") +
        duetto::parameterHelp(defaults, why, summary) +
        "\n"
        "Other:\n" +
        helpEntry("-h, --help", "show this help") +
        helpEntry("-V, --version", "show the version") +
        "\n"
        "Without --final, memory stays the same however long LIVE runs. When LIVE\n"
        "runs past the end of the reference, the lines give the reference's end.\n"
        "\n"
        "To end a session (a microphone that never ends), send SIGINT (Ctrl-C),\n"
        "SIGTERM or SIGHUP: following ends, the last line and --final are written,\n"
        "and a line on stderr says where it ended. A second signal, or one before\n"
        "following starts, ends the program at once, leaving no file behind.\n"
        "\n"
        "Exit status: 0 when LIVE was followed to its end or a signal ended it, 1 when\n"
        "an input cannot be read or an output not written (a live input that fails\n"
        "part way still gets its lines and --final), 2 for a command-line error (also\n"
        "a --final that is an input).\n";
}

}
