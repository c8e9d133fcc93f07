#ifndef DUETTO_TOOLS_FAILURE_H
#define DUETTO_TOOLS_FAILURE_H

#include <functional>
#include <stdexcept>
#include <string>

// The programs' shared namespace (it began as duetto-align's).
namespace duetto {

// A problem the user can act on: a file that cannot be read, a value out of
// range, an output that cannot be written. The message is one line without
// the program-name prefix; main adds "PROGRAM: " and picks the exit status.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A mistake on the command line (exit status 2 rather than 1).
struct UsageError : Failure {
    using Failure::Failure;
};

// Exit statuses of the program.
enum ExitStatus {
    ExitSuccess = 0,
    ExitFailure = 1,   // an input could not be aligned or an output not written
    ExitUsage = 2      // the command line was wrong
};

// The name messages start with ("duetto-align", "duetto-follow"); each
// program's main sets it before anything can fail.
void setProgramName(const std::string &name);
const std::string &programName();

// Writes "PROGRAM: MESSAGE" and a line break to stderr, in one write.
void printError(const std::string &message);

// The message for the exception being handled, for use inside a catch
// block: a Failure's own text; the text of a C string thrown by the
// plug-in (its matcher's accessors throw those); out of memory; or an
// internal error.
std::string currentErrorMessage();

// Runs a program's body and returns its exit status; what it throws is
// reported in one line, with ExitUsage for a UsageError and ExitFailure for
// anything else.
int runReportingFailures(const std::function<int()> &body);

// "'path'" for messages.
std::string quoted(const std::string &path);

}

#endif
