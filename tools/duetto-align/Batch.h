#ifndef DUETTO_ALIGN_BATCH_H
#define DUETTO_ALIGN_BATCH_H

#include "Options.h"

#include <string>
#include <vector>

namespace duetto {

// One line of a batch list.
struct BatchJob {
    int lineNumber = 0;
    std::string fileA;
    std::string fileB;
    std::string output;
    std::string labels;  // a labels file of A to carry into B's time (into output); may be empty
    std::string error;   // why the line cannot be run; empty when it can
};

// Splits a list line into fields. Fields are separated by spaces or tabs;
// a field that begins with a double quote runs to the matching closing
// quote, inside which \" is a quote and \\ a backslash (any other backslash
// is kept as it is). Throws Failure for a missing closing quote or text
// straight after one.
std::vector<std::string> splitBatchLine(const std::string &line);

// Reads the list ("-" for stdin). Lines end with LF, CRLF or CR alone.
// Blank lines and lines whose first non-blank character is # are skipped. Relative paths are taken from the
// list's folder. A line that is not three or four fields (A B OUTPUT
// [LABELS]), or names an output an earlier line names too, becomes a job
// with an error. Throws Failure when
// the list cannot be read.
std::vector<BatchJob> readBatchList(const std::string &listPath);

// Aligns every job of the list, options.jobs at a time, writing each output
// in options.format, or for a job with labels, its labels carried into B's
// time in their own format. Failures are reported on stderr as they happen, with
// the line number, and do not stop the other pairs. Returns ExitSuccess
// when every pair was aligned, ExitFailure otherwise.
int runBatch(const Options &options);

}

#endif
