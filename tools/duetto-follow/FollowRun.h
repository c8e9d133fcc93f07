#ifndef DUETTO_FOLLOW_FOLLOWRUN_H
#define DUETTO_FOLLOW_FOLLOWRUN_H

#include "FollowOptions.h"

namespace duetto::follow {

// Does what the options ask; returns the exit status. Throws Failure.
int runFollow(const FollowOptions &options);

}

#endif
