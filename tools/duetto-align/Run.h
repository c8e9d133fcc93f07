#ifndef DUETTO_ALIGN_RUN_H
#define DUETTO_ALIGN_RUN_H

#include "Options.h"

namespace duetto {

// Does what the options ask and returns the exit status. Throws Failure
// (with a one-line message) when a single alignment cannot be done.
int run(const Options &options);

}

#endif
