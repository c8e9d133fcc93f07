#ifndef DUETTO_ALIGN_CLEANEXIT_H
#define DUETTO_ALIGN_CLEANEXIT_H

#include <string>

namespace duettoalign {

// What SIGINT, SIGTERM and SIGHUP leave behind: the temporary files being
// written are removed, a progress bar on the terminal is wiped, and the
// program then ends by the same signal, so that its parent (a shell, a
// batch system) sees it stopped by that signal and reports 128 + signal.
void installCleanExitHandlers();

// Temporary files the handlers remove. A slot is claimed for each file and
// given back once the file has been renamed into place or removed. Safe
// from any thread; at most temporarySlots files at once.
// registerTemporary claims a slot for a mkstemp pattern ("...XXXXXX"), and
// the file is then created through temporaryPath(slot), which mkstemp fills
// in place: so there is no moment at which the file exists unknown to the
// handlers. -1 when every slot is taken.
int registerTemporary(const std::string &pattern);
char *temporaryPath(int slot);
void unregisterTemporary(int slot);
const int temporarySlots = 2100;

// Told by the progress bar whether it has left a partial line on the terminal.
void setProgressLineDrawn(bool drawn);

}

#endif
