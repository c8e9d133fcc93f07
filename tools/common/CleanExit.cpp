#include "CleanExit.h"

#include <atomic>
#include <climits>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <unistd.h>
#include <vector>

namespace duettoalign {

namespace {

enum SlotState { SlotFree, SlotFilling, SlotHeld };

// Fixed storage, so that the signal handler reads paths without touching
// the heap. A slot's path is written only while the slot is SlotFilling.
struct TemporarySlot {
    std::atomic<int> state { SlotFree };
    char path[PATH_MAX];
};

TemporarySlot slots[temporarySlots];
std::atomic<bool> progressLineDrawn { false };
std::atomic<bool> exiting { false };
std::atomic<int> creating { 0 };   // threads between claiming a slot and mkstemp's return

// Claims a free slot for pattern, or -1.
int claimSlot(const std::string &pattern)
{
    if (pattern.size() >= PATH_MAX) return -1;
    for (int i = 0; i < temporarySlots; ++i) {
        int expected = SlotFree;
        if (!slots[i].state.compare_exchange_strong(expected, SlotFilling)) continue;
        std::memcpy(slots[i].path, pattern.c_str(), pattern.size() + 1);
        slots[i].state.store(SlotHeld);
        return i;
    }
    return -1;
}

void onSignal(int signalNumber)
{
    exiting.store(true);
    // Files other threads are creating right now reach their slots first
    // (not waiting for ever: this thread may itself be one of them).
    for (int waited = 0; creating.load() > 0 && waited < 200; ++waited) {
        const struct timespec millisecond = { 0, 1000000 };
        ::nanosleep(&millisecond, nullptr);
    }
    for (TemporarySlot &slot : slots) {
        if (slot.state.load() == SlotHeld) ::unlink(slot.path);
    }
    if (progressLineDrawn.load()) {
        const char wipe[] = "\r\033[K";
        if (::write(STDERR_FILENO, wipe, sizeof wipe - 1) < 0) { /* nothing more to do */ }
    }
    // Ends the program by the same signal once this handler returns.
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

}

void
installCleanExitHandlers()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (const int s : { SIGINT, SIGTERM, SIGHUP }) sigaddset(&action.sa_mask, s);
    for (const int s : { SIGINT, SIGTERM, SIGHUP }) {
        struct sigaction previous;
        // A signal the parent told us to ignore (nohup, a background job) stays ignored.
        if (::sigaction(s, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        ::sigaction(s, &action, nullptr);
    }
}

int
openTemporary(const std::string &pattern, std::string &path, int &slot)
{
    ++creating;
    if (exiting.load()) {
        // A signal is being handled: the program is about to end.
        --creating;
        for (;;) ::pause();
    }
    slot = claimSlot(pattern);
    std::vector<char> unguarded(pattern.begin(), pattern.end());
    unguarded.push_back('\0');
    char *name = slot >= 0 ? slots[slot].path : unguarded.data();
    const int fd = ::mkstemp(name);
    const int error = errno;
    --creating;
    if (fd < 0) {
        unregisterTemporary(slot);
        slot = -1;
        errno = error;
        return -1;
    }
    path = name;
    return fd;
}

void
unregisterTemporary(int slot)
{
    if (slot >= 0 && slot < temporarySlots) slots[slot].state.store(SlotFree);
}

void
setProgressLineDrawn(bool drawn)
{
    progressLineDrawn.store(drawn);
}

}
