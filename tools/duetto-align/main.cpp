// duetto-align: aligns two recordings of the same music with the Duetto
// Vamp plug-in. See --help, or Options.cpp, for what it does.

#include "Failure.h"
#include "Options.h"
#include "Run.h"

#include <string>
#include <vector>

int main(int argc, char **argv)
{
    using namespace duetto;
    const std::vector<std::string> args(argv + 1, argv + argc);
    return runReportingFailures([&] { return run(parseArguments(args)); });
}
