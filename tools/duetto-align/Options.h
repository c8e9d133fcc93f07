#ifndef DUETTO_ALIGN_OPTIONS_H
#define DUETTO_ALIGN_OPTIONS_H

#include "LabelFile.h"
#include "ParameterTable.h"

#include <string>
#include <vector>

namespace duetto {

enum class OutputFormat { Csv, Json };

// Everything the command line asks for, checked for consistency.
struct Options {
    enum class Mode { Align, Batch, Page, Help, Version };
    Mode mode = Mode::Align;

    std::string fileA;              // Align: the two inputs
    std::string fileB;
    std::string batchList;          // Batch: the list file, "-" for stdin
    unsigned jobs = 0;              // Batch, Page: pairs at once, 0 for one per core
    bool resume = false;            // Batch: skip pairs whose output exists
    unsigned shard = 1;             // Batch: take every shards-th pair from the shard-th (from 1)
    unsigned shards = 1;
    std::string reportPath;         // Batch: append a JSON line per pair here; empty: none
    std::string pagePath;           // Page: the listening page to write
    std::vector<std::string> recordings;  // Page: the reference first, then the others
    bool embedAudio = false;        // Page: the audio inside the page, not beside it

    OutputFormat format = OutputFormat::Csv;
    std::string outputPath;         // empty or "-": stdout
    std::string plotPath;           // empty: no plot
    std::vector<double> atTimes;    // --at, seconds, in the order given
    bool reverse = false;           // B to A instead of A to B
    std::vector<std::string> labelFiles;   // --labels: annotations of A to carry into B's time
    LabelFormat labelsFormat = LabelFormat::Detect;   // also for the batch list's fourth column
    bool progress = true;           // false: never show the progress bar
    bool verbose = false;           // pass every plug-in diagnostic on to stderr
    bool allowTruncated = false;    // align a truncated or corrupt input as far as it decodes
    bool refine = true;             // false: the plug-in's path as it is (--no-refine)
    std::string soundFont;          // --soundfont: renders MIDI inputs; empty: the default
    std::string beatsPath;          // Align: the score's beats in the performance's time; empty: none

    ParameterValues parameters = defaultParameterValues();
    bool zoneWidthGiven = false;    // the command line set zonewidth, so no narrow first run
};

// Parses argv[1...]. Throws UsageError with a one-line message.
Options parseArguments(const std::vector<std::string> &args);

std::string helpText();
std::string versionText();

}

#endif
