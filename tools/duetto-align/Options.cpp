/*
 * Turns the command line into one Options record and supplies the version and help texts.
 * parseArguments walks the arguments with an ArgumentCursor, and a value that this code parses
 * itself, such as a job count, shard or format, is checked as soon as it is read. Rules between
 * options wait until the whole line has been read, when checkConsistency applies those of the
 * chosen mode, so the order of options on the line cannot change what is allowed. Errors found
 * here are thrown as UsageError, and the input files are stored in the record only after the
 * checks have passed.
 */
#include "Options.h"

#include "DuettoRules.h"
#include "Failure.h"
#include "ParameterOptions.h"

#include <cmath>
#include <cstdlib>

#ifndef DUETTO_VERSION
#error "DUETTO_VERSION must be defined by the build"
#endif

namespace duetto {

namespace {

// Gives a count from 1 to 1024. Zero must stay refused, because checkConsistency reads
// options.jobs == 0 as "--jobs was not given".
unsigned parseJobs(const std::string &text)
{
    char *end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // Comparing end with the end of the text refuses trailing characters: "4x" stops at the x. A
    // number too large for long needs no errno test, since strtol then returns the largest or
    // smallest long and the range test refuses it. Leading blanks and a plus sign pass, as strtol
    // skips them.
    if (text.empty() || end != text.c_str() + text.size() || value < 1 || value > 1024) {
        throw UsageError("--jobs: " + quoted(text) + " is not a number of jobs from 1 to 1024");
    }
    return unsigned(value);
}

// "K/N": shard K of N, 1 <= K <= N.
void parseShard(Options &options, const std::string &text)
{
    // Without a slash, k takes the whole text and n is empty, so "3" fails through nOk. With two
    // slashes, as in "1/2/3", n is "2/3", where strtol stops at the second slash, and that fails
    // too.
    const size_t slash = text.find('/');
    char *end = nullptr;
    const std::string k = text.substr(0, slash);
    const std::string n = slash == std::string::npos ? "" : text.substr(slash + 1);
    const long shard = std::strtol(k.c_str(), &end, 10);
    // Has to be worked out before N is parsed, because the next strtol reuses end and would leave
    // it pointing into n.
    const bool kOk = !k.empty() && end == k.c_str() + k.size();
    const long shards = std::strtol(n.c_str(), &end, 10);
    const bool nOk = !n.empty() && end == n.c_str() + n.size();
    // "3/4" passes, while "5/4" fails because shard exceeds shards, and "0/4" because K counts
    // from 1. Checking the limits of N and then K against N also bounds K to 1000000, so both
    // casts to unsigned below keep their values. Numbers that overflow long are clamped by strtol
    // and fall outside these limits.
    if (!kOk || !nOk || shards < 1 || shards > 1000000 || shard < 1 || shard > shards) {
        throw UsageError("--shard: " + quoted(text) + " is not K/N with 1 <= K <= N");
    }
    options.shard = unsigned(shard);
    options.shards = unsigned(shards);
}

// The match is exact, so "CSV" and an empty value are refused like any unknown name.
OutputFormat parseFormat(const std::string &text)
{
    if (text == "csv") return OutputFormat::Csv;
    if (text == "json") return OutputFormat::Json;
    throw UsageError("unknown format " + quoted(text) + " (csv or json)");
}

// --html writes a page: none of the text outputs' options or the batch's.
void checkPageConsistency(const Options &options, const std::vector<std::string> &files,
                          bool formatGiven)
{
    // A line with both options arrives here in Page mode whichever came first, because
    // parseArguments lets Page win; the filled batchList is what shows that --batch was there as
    // well.
    if (!options.batchList.empty()) throw UsageError("--html cannot be used with --batch");
    if (options.resume) throw UsageError("--resume needs --batch");
    if (options.shards != 1) throw UsageError("--shard needs --batch");
    if (!options.reportPath.empty()) throw UsageError("--report needs --batch");
    if (!options.outputPath.empty()) throw UsageError("--output cannot be used with --html");
    if (!options.plotPath.empty()) throw UsageError("--plot cannot be used with --html");
    if (!options.atTimes.empty()) throw UsageError("--at cannot be used with --html");
    if (options.reverse) throw UsageError("--reverse cannot be used with --html");
    // Tests formatGiven and not options.format: Csv is also the default, so the stored value could
    // not tell an explicit "--format csv" from no option at all.
    if (formatGiven) throw UsageError("--format cannot be used with --html");
    if (!options.beatsPath.empty()) throw UsageError("--beats cannot be used with --html");
    if (options.labelsFormat != LabelFormat::Detect && options.labelFiles.empty()) {
        throw UsageError("--labels-format needs --labels");
    }
    // The first file is the reference that the others are aligned to, so a single file leaves
    // nothing to align. There is no upper limit here.
    if (files.size() < 2) {
        throw UsageError("--html needs a reference recording and at least one other (see --help)");
    }
}

// Applies the rules of the mode and throws at the first one broken, so the order of the tests
// decides which message a line with several mistakes gets. Page and Batch return early; what
// follows them holds for a single pair A and B. It must run after the last option is read, since
// the mode may be set by any of them.
void checkConsistency(const Options &options, const std::vector<std::string> &files,
                      bool formatGiven)
{
    if (options.mode == Options::Mode::Page) {
        checkPageConsistency(options, files, formatGiven);
        return;
    }
    // Page mode has already returned, so this one test covers both a batch and a single pair.
    if (options.embedAudio) throw UsageError("--embed-audio needs --html");
    if (options.mode == Options::Mode::Batch) {
        // The pairs of a batch come from its list, so files, and options that name one output or
        // one set of times or labels, have no pair to belong to. --format, --reverse,
        // --labels-format and --jobs are let through.
        if (!files.empty()) throw UsageError("--batch takes no input files on the command line");
        if (!options.outputPath.empty()) throw UsageError("--output cannot be used with --batch");
        if (!options.plotPath.empty()) throw UsageError("--plot cannot be used with --batch");
        if (!options.atTimes.empty()) throw UsageError("--at cannot be used with --batch");
        if (!options.beatsPath.empty()) throw UsageError("--beats cannot be used with --batch");
        if (!options.labelFiles.empty()) {
            throw UsageError("--labels cannot be used with --batch (give a pair's labels file as its fourth field)");
        }
        return;
    }
    // From here on the run is a single pair. A shard count of 1 means the whole list, so "--shard
    // 1/1" counts as no sharding and passes.
    if (options.resume) throw UsageError("--resume needs --batch");
    if (options.shards != 1) throw UsageError("--shard needs --batch");
    if (!options.reportPath.empty()) throw UsageError("--report needs --batch");
    if (files.size() != 2) {
        throw UsageError("expected two audio files, A and B (see --help)");
    }
    // Zero stands for "not given", as parseJobs refuses it; so even "--jobs 1" is an error with a
    // single pair.
    if (options.jobs != 0) throw UsageError("--jobs needs --batch or --html");
    // Looks at the value and not at formatGiven, unlike the check for --html: "--format csv" only
    // repeats the default and is accepted beside --at. The test for --labels below works the same
    // way.
    if (!options.atTimes.empty() && options.format != OutputFormat::Csv) {
        throw UsageError("--at prints plain times and cannot be combined with --format json");
    }
    if (!options.beatsPath.empty()) {
        if (!options.labelFiles.empty()) throw UsageError("--beats cannot be combined with --labels");
        if (!options.atTimes.empty()) throw UsageError("--beats cannot be combined with --at");
        // The path goes to stdout when -o is missing or is "-", and two CSV or JSON outputs in one
        // stream could not be told apart. So "--beats -" alone is refused, while "--beats - -o
        // path.csv" and "--beats beats.csv" both pass.
        if (options.beatsPath == "-" && (options.outputPath.empty() || options.outputPath == "-")) {
            throw UsageError("--beats - and the path would both go to stdout: give the path a file with -o");
        }
    }
    if (!options.labelFiles.empty()) {
        if (!options.atTimes.empty()) throw UsageError("--labels cannot be combined with --at");
        if (options.format != OutputFormat::Csv) {
            throw UsageError("--labels writes each file in its own format and cannot be combined with --format");
        }
        // One labels file may go to stdout, but several outputs need a folder to keep them apart.
        // Only the presence of a name other than "-" is tested here, not whether it is a folder.
        if (options.labelFiles.size() > 1 && (options.outputPath.empty() || options.outputPath == "-")) {
            throw UsageError("several --labels files need -o FOLDER for their outputs");
        }
    } else if (options.labelsFormat != LabelFormat::Detect) {
        throw UsageError("--labels-format needs --labels");
    }
}

}

// Reads the options in a loop, overlays the plug-in parameters, checks the combination and then
// stores the files. When an option that holds one value is repeated, the last one wins; --at and
// --labels collect their values in the order given. A new option needs a branch in the loop and,
// if it does not suit every mode, a test in checkConsistency or checkPageConsistency.
Options
parseArguments(const std::vector<std::string> &args)
{
    Options options;

    // --help and --version win over everything else on the line.
    bool version = false;
    // Returning here skips the loop and the checks, so help is shown even beside an unknown option
    // or with no input files. The other fields keep their defaults.
    if (asksForHelpOrVersion(args, version)) {
        options.mode = version ? Options::Mode::Version : Options::Mode::Help;
        return options;
    }

    // The cursor walks the line: a branch that needs a value takes it with value(), and each plain
    // switch calls noValue() before setting its field.
    ArgumentCursor cursor(args);
    ParameterValues given;   // the plug-in parameters the command line sets
    bool formatGiven = false;
    while (cursor.nextOption()) {
        const std::string &name = cursor.name();
        if (name == "-f" || name == "--format") {
            options.format = parseFormat(cursor.value());
            formatGiven = true;
        } else if (name == "-o" || name == "--output") {
            options.outputPath = cursor.value();
        } else if (name == "--plot") {
            options.plotPath = cursor.value();
        } else if (name == "--at") {
            // Parsed at once, so a bad time is reported even if --at would later be refused for
            // the mode.
            options.atTimes.push_back(parseSeconds("--at", cursor.value()));
        } else if (name == "--labels") {
            options.labelFiles.push_back(cursor.value());
        } else if (name == "--labels-format") {
            options.labelsFormat = parseLabelFormat(cursor.value());
        } else if (name == "--reverse") {
            cursor.noValue();
            options.reverse = true;
        } else if (name == "--batch") {
            // Page is kept if --html came first, and --html below overrides Batch if it came
            // second. Without this test "--html p.html --batch list" would end in Batch mode,
            // whose checks do not look at pagePath, and --html would be dropped without a word. As
            // it is, both orders reach the error in checkPageConsistency.
            if (options.mode != Options::Mode::Page) options.mode = Options::Mode::Batch;
            options.batchList = cursor.value();
        } else if (name == "--html") {
            options.mode = Options::Mode::Page;
            options.pagePath = cursor.value();
        } else if (name == "--embed-audio") {
            cursor.noValue();
            options.embedAudio = true;
        } else if (name == "-j" || name == "--jobs") {
            options.jobs = parseJobs(cursor.value());
        } else if (name == "--resume") {
            cursor.noValue();
            options.resume = true;
        } else if (name == "--shard") {
            parseShard(options, cursor.value());
        } else if (name == "--report") {
            options.reportPath = cursor.value();
            // An empty reportPath means "no report" to the checks, so "--report=" has to be
            // refused here or it would pass as if never given. The same holds for --beats below.
            if (options.reportPath.empty()) throw UsageError("--report needs a file name");
        } else if (name == "-h" || name == "--help" || name == "-V" || name == "--version") {
            // Only "--help=VALUE" and the like get here.
            cursor.noValue();
        } else if (name == "--no-progress") {
            cursor.noValue();
            options.progress = false;
        } else if (name == "--verbose") {
            cursor.noValue();
            options.verbose = true;
        } else if (name == "--allow-truncated") {
            cursor.noValue();
            options.allowTruncated = true;
        } else if (name == "--refine") {
            // Shares its field with --no-refine, so the later of the two on the line decides:
            // "--no-refine --refine" refines.
            cursor.noValue();
            options.refine = true;
        } else if (name == "--no-refine") {
            cursor.noValue();
            options.refine = false;
        } else if (name == "--soundfont") {
            options.soundFont = cursor.value();
            if (options.soundFont.empty()) throw UsageError("--soundfont needs a file name");
        } else if (name == "--beats") {
            options.beatsPath = cursor.value();
            if (options.beatsPath.empty()) throw UsageError("--beats needs a file name");
        } else if (!parseParameterOption(given, cursor)) {
            // Reached only when parseParameterOption does not know the name either. It is asked
            // last, so a name handled above takes precedence over a plug-in parameter's option of
            // the same name.
            throw UsageError("unknown option " + quoted(name) + " (see --help)");
        }
    }
    // Overwrites only the parameters named on the command line; the others keep the values that
    // options.parameters started with.
    for (const auto &value : given) options.parameters[value.first] = value.second;
    // Asked of given and not of options.parameters, so that a zone width typed by the user counts
    // as given even when it equals the default. The help text describes what a run without one
    // does.
    options.zoneWidthGiven = given.count("zonewidth") > 0;
    const std::vector<std::string> &files = cursor.operands();
    // Must come before the files are stored: it is what guarantees at least two files for a page
    // and exactly two for a pair.
    checkConsistency(options, files, formatGiven);
    if (options.mode == Options::Mode::Page) {
        options.recordings = files;
    } else if (files.size() == 2) {
        // A single pair always has two files by now, and a batch has none, so the size test keeps
        // the batch from indexing an empty list and leaves its fileA and fileB unset.
        options.fileA = files[0];
        options.fileB = files[1];
    }
    return options;
}

// Ends in a newline, ready to print. DUETTO_VERSION has to expand to something that can be
// appended to a std::string, such as a string literal.
std::string
versionText()
{
    return std::string("duetto-align ") + DUETTO_VERSION + "\n";
}

namespace {

// Builds the parameter section from the parameter table and this tool's own defaults, with each
// spec's whyDefault as the added text, so a changed default shows in the help without editing it.
std::string alignerParameterHelp()
{
    return parameterHelp(defaultParameterValues(),
                         [](const ParameterSpec &spec) { return std::string(spec.whyDefault); });
}

}

// Builds the whole help as one string. The highest full-step rate, the step, the block size and
// the parameter section come from the code, but the other figures are typed into the text and must
// be edited together with what they describe: "past 100 MB", for instance, goes with
// pageWarningBytes, and the list of options with the branches of parseArguments.
std::string
helpText()
{
    // Neighbouring literals are joined by the compiler, and + is needed only around computed
    // parts; the first of these is a std::string, which makes the whole chain a string. The step
    // is held in seconds, so 0.02 would be shown as 20: lround gives a whole number, where
    // to_string of the product itself would print 20.000000.
    return
        "Usage: duetto-align [OPTIONS] A B\n"
        "       duetto-align [OPTIONS] --batch LIST\n"
        "       duetto-align [OPTIONS] --html PAGE.html REF OTHER [OTHER...]\n"
        "\n"
        "Aligns two recordings of the same music with the Duetto Vamp plug-in and\n"
        "prints, for every point of the alignment path, the time in A and the\n"
        "matching time in B, in seconds from the start of each file.\n"
        "\n"
        "A and B may be in any format libsndfile reads (WAV, AIFF, FLAC, Ogg Vorbis,\n"
        "Opus, MP3, ...) and differ in sample rate, length and channels: each is\n"
        "mixed to mono, B is resampled to A's rate and the shorter is padded with\n"
        "silence. Rates above " + std::to_string(highestFullStepRate()) +
        " Hz are halved for the analysis, since the\n"
        "plug-in's " + std::to_string(std::lround(defaultStepTime * 1000.0)) +
        " ms step must fit in half of its " + std::to_string(blockSizeRequired) +
        "-sample block.\n"
        "\n"
        "A or B (or any recording of --html or a batch line) may also be a MIDI\n"
        "file, told by its content (see Scores).\n"
        "\n"
        "Output:\n"
        "  -f, --format FORMAT             csv (default): header time_a_sec,time_b_sec,\n"
        "                                  one row per path point; json: one object with\n"
        "                                  the path, both timelines, the divergence and\n"
        "                                  the tempo ratio\n"
        "  -o, --output FILE               write FILE instead of stdout; a regular file\n"
        "                                  is written beside it under a temporary name\n"
        "                                  and renamed into place only once complete (a\n"
        "                                  link is followed, a device or FIFO written\n"
        "                                  directly); an input is never overwritten\n"
        "      --at T                      print only the time in B matching T seconds\n"
        "                                  in A, interpolated between path points\n"
        "                                  (may be repeated: one line each)\n"
        "      --reverse                   B to A: CSV header time_b_sec,time_a_sec with\n"
        "                                  B's time first; --at T takes a time in B;\n"
        "                                  --labels carries B's labels into A\n"
        "      --labels FILE               carry the annotations of A in FILE (- for\n"
        "                                  stdin) into B's time, written in FILE's\n"
        "                                  format (see Labels); may be repeated, with\n"
        "                                  -o naming a folder\n"
        "      --labels-format FORMAT      audacity, csv, list or midi instead of\n"
        "                                  telling the format from FILE's content\n"
        "      --plot FILE.svg             also draw the path (A across, B up, the\n"
        "                                  diagonal for reference) as an SVG image\n"
        "      --refine                    align again within 5 s either side of the\n"
        "                                  plug-in's path, on note onsets and pitch\n"
        "                                  classes (the default; see Refinement)\n"
        "      --no-refine                 keep the plug-in's path as it is, on its\n"
        "                                  20 ms grid\n"
        "      --no-progress               no progress bar (otherwise one is drawn on\n"
        "                                  stderr for inputs over 30 s, and only when\n"
        "                                  stderr is a terminal)\n"
        "      --verbose                   pass all of the plug-in's diagnostics on to\n"
        "                                  stderr (by default only its ERROR and\n"
        "                                  WARNING lines)\n"
        "      --allow-truncated           align a truncated or corrupt input as far as\n"
        "                                  it decodes, with a warning (otherwise it is\n"
        "                                  an error naming where decoding stopped)\n"
        "\n"
        "Labels:\n"
        "  FILE may be an Audacity label track (start<TAB>end<TAB>text lines, with\n"
        "  the \\ lines of spectral selections), a Sonic Visualiser CSV export\n"
        "  (time,label or time,value,label or time,value,duration,label), a list of\n"
        "  times one a line, or a MIDI file. Every time is mapped like --at; a\n"
        "  region's start and end separately. Text, order and count are kept; times\n"
        "  are written to the microsecond or finer. Times after the last point the\n"
        "  alignment matches go to the matching time, with one warning. A MIDI\n"
        "  file's events are re-timed through its tempo map: tempo and time\n"
        "  signature events stay, at their new times, so the file plays along with\n"
        "  B. The output goes to stdout, or to -o FILE; with several --labels, or\n"
        "  an -o that is a folder or ends in /, -o names a folder (created if\n"
        "  missing) that gets one file of each name.\n"
        "\n"
        "Refinement:\n"
        "  By default the pair is aligned again around the plug-in's path, by dynamic\n"
        "  programming over a corridor alone: first within 5 s of it on frames pooled\n"
        "  five at a time (100 ms), then within 0.75 s of what that found on 93 ms\n"
        "  frames every 20 ms: the rise of loudness in each of the plug-in's 84 bands\n"
        "  (where notes start, slow attacks included) and the pitch-class profile.\n"
        "  Both files' leading and trailing silences match each other, so the path\n"
        "  meets the first and last notes of both at once. Between the notes of A\n"
        "  (at most 3 s apart) the path is the straight line from one note's match\n"
        "  in B to the next, so that it keeps the tempo inside held notes. It costs\n"
        "  time and memory in proportion to the length (measured: 40 MiB and about\n"
        "  3 s of CPU more, mostly on other cores, for a 10-minute pair). Against a\n"
        "  file without sound, or where the path's frames match no better than those\n"
        "  around them within 5 s (noise against noise, unrelated music), the\n"
        "  plug-in's path is kept, with one warning. With a score against a\n"
        "  recording, where the recording's attacks rise later after the score's\n"
        "  onsets than the rendering's (the median of at least 10 onsets, 18 ms or\n"
        "  more), its times of the path are moved that much earlier.\n"
        "  --labels, --at, --batch and --html use the refined path. The path's\n"
        "  other outputs (timelines, divergence, tempo ratio in --format json)\n"
        "  stay the plug-in's.\n"
        "\n"
        "Scores:\n"
        "      --soundfont FILE            the General MIDI SoundFont that MIDI inputs\n"
        "                                  are rendered with (default\n"
        "                                  /usr/share/sounds/sf2/default-GM.sf2)\n"
        "      --beats FILE                also write every beat of the score (A, or else\n"
        "                                  B) with its time in the other input: CSV\n"
        "                                  bar,beat,score_sec,performance_sec,bpm, or\n"
        "                                  JSON with --format json (- for stdout, with\n"
        "                                  -o taking the path)\n"
        "\n"
        "  A MIDI file (format 0 or 1) is rendered in memory with libfluidsynth,\n"
        "  without reverb or chorus, at the analysis rate; its time is the score's\n"
        "  own seconds through its tempo map, and its rendering ends a second after\n"
        "  its last note. Its beats come from its time signatures (4/4 until the\n"
        "  first) and tempo map, bar and beat counted from 1, a beat being the\n"
        "  signature's lower note; bpm is the other input's tempo in those beats,\n"
        "  from the beat before to the one after. --labels score.mid score.mid B\n"
        "  gives the score re-timed to B. The listening page plays a score's\n"
        "  rendering, written beside the page as PAGE.NAME.flac; with a score as\n"
        "  REF it charts every recording's tempo beat by beat over the bars.\n"
        "\n"
        "Batch:\n"
        "      --batch LIST                align every pair listed in LIST (- for stdin)\n"
        "  -j, --jobs N                    pairs aligned at once, with --batch or --html\n"
        "                                  (default: one per core)\n"
        "      --resume                    skip pairs whose OUTPUT exists already (outputs\n"
        "                                  appear only once complete, so it is whole)\n"
        "      --shard K/N                 align only every Nth pair from the Kth (1 to N),\n"
        "                                  so that N machines share one list\n"
        "      --report FILE               append one JSON line per pair to FILE: line,\n"
        "                                  inputs, output, status (aligned, failed,\n"
        "                                  skipped), error, warnings, durations, seconds\n"
        "                                  taken and the process's peak memory so far\n"
        "\n"
        "  LIST has one pair a line: A B OUTPUT [LABELS], separated by spaces or tabs;\n"
        "  with LABELS, OUTPUT gets that file carried into B's time. A path\n"
        "  with spaces, tabs, quotes, backslashes or a leading # is put in double\n"
        "  quotes, inside which \\\" stands for a quote and \\\\ for a backslash. Blank\n"
        "  lines and lines starting with # are skipped. Relative paths are taken from\n"
        "  the folder of LIST (from the current folder when LIST is -). Each OUTPUT\n"
        "  is written in the chosen --format, like --output. A pair that fails is\n"
        "  reported on stderr with its line number; the others go on. Messages come\n"
        "  in the order of the list.\n"
        "\n"
        "Listening page:\n"
        "      --html PAGE.html            align every OTHER to REF and write PAGE.html,\n"
        "                                  one page (script and style inside) to hear\n"
        "                                  them side by side, switching at the same bar;\n"
        "                                  it refers to the audio files by their paths\n"
        "                                  from its folder and works offline\n"
        "      --embed-audio               put the audio inside the page instead\n"
        "                                  (compressed; a warning when the page grows\n"
        "                                  past 100 MB)\n"
        "\n"
        "  A recording a browser may not play (AIFF, WAV of more than 16 bits, ...)\n"
        "  gets a FLAC copy beside the page, named PAGE.NAME.flac, which the page\n"
        "  plays instead; the tool says so on stderr. On the page: Space plays and\n"
        "  pauses, 1-9 or a click on a row switches performance at the matching\n"
        "  time, a click on a waveform seeks there, left and right step by 5 s.\n"
        "  Labels of REF given with --labels FILE are marked on every row at the\n"
        "  matching times.\n"        "\n"
        "Plug-in parameters:\n" +
        helpEntry("--param IDENTIFIER=VALUE",
                  "set a parameter by its identifier (named below after each option)") +
        alignerParameterHelp() +
        "\n"
        "  Without --zone-width (or --param zonewidth=...), a pair is aligned with a\n"
        "  10 s zone, and where that path holds one recording still for 5 s or more\n"
        "  while the other has run out of sound (how a path that lost the other\n"
        "  recording ends), the stretch around that hold is aligned again with the\n"
        "  default zone: a run's time and memory grow with its zone.\n"
        "\n"
        "Other:\n"
        "  -h, --help                      show this help\n"
        "  -V, --version                   show the version\n"
        "\n"
        "The plug-in (duetto-vamp:duetto) is looked for in the folders of VAMP_PATH\n"
        "when it is set, then beside the executable (the build tree), then in\n"
        "../lib/vamp from the executable's folder (where cmake --install puts it),\n"
        "then in the standard Vamp folders ($HOME/vamp, $HOME/.vamp,\n"
        "/usr/local/lib/vamp, /usr/lib/vamp).\n"
        "\n"
        "A truncated or corrupt input is an error (see --allow-truncated). An input\n"
        "that is silent, not numbers, or under a tenth as long as the other is\n"
        "aligned with a warning line (\"duetto-align: warning: ...\"), exit status 0.\n"
        "\n"
        "Exit status: 0 on success, 1 when an input cannot be aligned or an output\n"
        "not written (with --batch: when any pair failed), 2 for a command-line error\n"
        "(also an output that is an input). Interrupted by SIGINT, SIGTERM or SIGHUP,\n"
        "it removes its temporary files and ends by that signal (status 128+signal).\n";
}

}
