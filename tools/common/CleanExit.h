#ifndef DUETTO_ALIGN_CLEANEXIT_H
#define DUETTO_ALIGN_CLEANEXIT_H

#include <functional>
#include <string>

namespace duetto {

// What SIGINT, SIGTERM and SIGHUP leave behind: the temporary files being
// written are removed, a progress bar on the terminal is wiped, and the
// program then ends by the same signal, so that its parent (a shell, a
// batch system) sees it stopped by that signal and reports 128 + signal.
//
// The signals are blocked in every thread and taken by one thread of
// their own, which does that clean-up holding the lock under which
// temporaries are created and the terminal line is written: so no file is
// ever created unknown to it, and nothing is drawn after its wipe. Call it
// before the program starts any thread (threads inherit the blocked set);
// signals the parent told the program to ignore (nohup, a background job)
// stay ignored.
//
// With firstSignal, the first of those signals is handed to it (on the
// signal thread) instead: when it returns true, the program goes on to end
// in its own way (a live follower finishing its output), and only a second
// signal does the clean-up and ends at once; when it returns false, the
// first signal does.
void installCleanExitHandlers(const std::function<bool(int)> &firstSignal = nullptr);

// Creates a temporary file from a mkstemp pattern ("...XXXXXX", replaced
// in place by the file's name) and registers it for removal on a signal.
// Returns the open descriptor, or -1 with errno set. Safe from any thread.
int createTemporary(std::string &pattern);

// The file at path is no longer removed on a signal (it has been renamed
// into place or removed already).
void forgetTemporary(const std::string &path);

// Writes text to stderr and flushes it, telling the clean-up whether a
// partial line is left on the terminal. Safe from any thread.
void writeTerminalLine(const std::string &text, bool leavesPartialLine);

}

#endif
