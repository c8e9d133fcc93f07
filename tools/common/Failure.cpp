/*
 * Turns what a program's body throws into one line on stderr and an exit status.
 * runReportingFailures catches, currentErrorMessage rethrows the active exception to sort it by
 * type, and printError puts the program name in front.
 */
#include "Failure.h"

#include "TextEscapes.h"

#include <cstdio>
#include <new>

namespace duetto {

namespace {

std::string &nameStorage()
{
    static std::string name = "duetto-align";
    return name;
}

}

void
setProgramName(const std::string &name)
{
    nameStorage() = name;
}

const std::string &
programName()
{
    return nameStorage();
}

void
printError(const std::string &message)
{
    // One write, so that lines from batch workers never interleave.
    const std::string line = programName() + ": " + message + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

std::string
currentErrorMessage()
{
    try {
        // With no exception active, this ends the process through std::terminate. Failure and
        // bad_alloc are caught before std::exception, their base, which would otherwise take them.
        throw;
    } catch (const Failure &e) {
        return e.what();
    } catch (const char *text) {
        return std::string("the plug-in failed: ") + text;
    } catch (const std::bad_alloc &) {
        return "out of memory";
    } catch (const std::exception &e) {
        return std::string("internal error: ") + e.what();
    } catch (...) {
        return "internal error: unknown exception";
    }
}

int
runReportingFailures(const std::function<int()> &body)
{
    try {
        return body();
    } catch (const UsageError &e) {
        printError(e.what());
        return ExitUsage;
    } catch (...) {
        printError(currentErrorMessage());
        return ExitFailure;
    }
}

std::string
quoted(const std::string &path)
{
    return "'" + escapedForMessage(path) + "'";
}

}
