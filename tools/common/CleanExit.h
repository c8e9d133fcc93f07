#ifndef DUETTO_ALIGN_CLEANEXIT_H
#define DUETTO_ALIGN_CLEANEXIT_H

#include <string>

namespace duettoalign {

// What SIGINT, SIGTERM and SIGHUP leave behind: the temporary files being
// written are removed, a progress bar on the terminal is wiped, and the
// program then ends by the same signal, so that its parent (a shell, a
// batch system) sees it stopped by that signal and reports 128 + signal.
void installCleanExitHandlers();

// Temporary files the handlers remove. openTemporary creates one from a
// mkstemp pattern ("...XXXXXX") in a slot the handlers read, and returns
// its descriptor (-1 with errno set on failure), its name and its slot.
// The handlers wait for files being created to be in their slots before
// they remove them, so none is left behind by a signal that arrives while
// another thread creates one. unregisterTemporary gives the slot back once
// the file is renamed into place or removed. Safe from any thread; at most
// temporarySlots files at once (beyond that a file is created unguarded).
int openTemporary(const std::string &pattern, std::string &path, int &slot);
void unregisterTemporary(int slot);
const int temporarySlots = 2100;

// Told by the progress bar whether it has left a partial line on the terminal.
void setProgressLineDrawn(bool drawn);

}

#endif
