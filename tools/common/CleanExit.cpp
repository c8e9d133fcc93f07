#include "CleanExit.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <set>
#include <thread>
#include <unistd.h>

namespace duetto {

namespace {

// Never destroyed: the signal thread may still use them while the program
// runs its exit handlers.
struct CleanUpState {
    std::mutex lock;
    std::set<std::string> temporaries;
    bool partialLine = false;
};

CleanUpState &state()
{
    static CleanUpState *s = new CleanUpState;
    return *s;
}

[[noreturn]] void cleanUpAndEnd(int signalNumber)
{
    CleanUpState &s = state();
    // Held until the program ends: no temporary is created and no line is
    // drawn any more.
    s.lock.lock();
    for (const std::string &path : s.temporaries) ::unlink(path.c_str());
    if (s.partialLine) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
    // Ends the program by the same signal, so that its parent sees how it ended.
    std::signal(signalNumber, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signalNumber);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    std::raise(signalNumber);
    ::_exit(128 + signalNumber);
}

}

void
installCleanExitHandlers(const std::function<bool(int)> &firstSignal)
{
    sigset_t handled;
    sigemptyset(&handled);
    bool any = false;
    for (const int s : { SIGINT, SIGTERM, SIGHUP }) {
        struct sigaction previous;
        if (::sigaction(s, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        sigaddset(&handled, s);
        any = true;
    }
    if (!any) return;
    state();
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);
    std::thread([handled, firstSignal]() {
        int signalNumber = 0;
        while (sigwait(&handled, &signalNumber) != 0) { }
        if (firstSignal && firstSignal(signalNumber)) {
            while (sigwait(&handled, &signalNumber) != 0) { }
        }
        cleanUpAndEnd(signalNumber);
    }).detach();
}

int
createTemporary(std::string &pattern)
{
    CleanUpState &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    const int fd = ::mkstemp(pattern.data());
    if (fd >= 0) s.temporaries.insert(pattern);
    return fd;
}

void
forgetTemporary(const std::string &path)
{
    CleanUpState &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.temporaries.erase(path);
}

void
writeTerminalLine(const std::string &text, bool leavesPartialLine)
{
    CleanUpState &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    s.partialLine = leavesPartialLine;
}

}
