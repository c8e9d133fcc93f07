#include "CleanExit.h"

#include <atomic>
#include <climits>
#include <csignal>
#include <cstring>
#include <unistd.h>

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

void onSignal(int signalNumber)
{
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
registerTemporary(const std::string &path)
{
    if (path.size() >= PATH_MAX) return -1;
    for (int i = 0; i < temporarySlots; ++i) {
        int expected = SlotFree;
        if (!slots[i].state.compare_exchange_strong(expected, SlotFilling)) continue;
        std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
        slots[i].state.store(SlotHeld);
        return i;
    }
    return -1;
}

char *
temporaryPath(int slot)
{
    return slots[slot].path;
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
