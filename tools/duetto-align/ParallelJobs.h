#ifndef DUETTO_ALIGN_PARALLELJOBS_H
#define DUETTO_ALIGN_PARALLELJOBS_H

#include <cstddef>
#include <functional>

namespace duetto {

// Calls job(i) once for every i below count, on up to `workers` threads at
// once (0: one per processor core; never more threads than jobs), the
// calling thread among them. Each thread takes the next index as it
// finishes one, so long and short jobs share the threads out evenly.
// Returns when every job is done. job must not throw.
void runInParallel(size_t count, unsigned workers, const std::function<void(size_t)> &job);

}

#endif
