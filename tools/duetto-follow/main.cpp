// duetto-follow: follows a live performance against a reference recording
// and prints where in the reference it is. See --help, or FollowOptions.cpp.

#include "Failure.h"
#include "FollowOptions.h"
#include "FollowRun.h"

#include <string>
#include <vector>

int main(int argc, char **argv)
{
    using namespace duetto;
    setProgramName("duetto-follow");
    const std::vector<std::string> args(argv + 1, argv + argc);
    return runReportingFailures(
        [&] { return duetto::follow::runFollow(duetto::follow::parseFollowArguments(args)); });
}
