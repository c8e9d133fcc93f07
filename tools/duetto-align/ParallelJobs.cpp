/*
 * Hands out job indices from one atomic counter, so no index is taken twice; the caller works too,
 * then joins the others.
 */
#include "ParallelJobs.h"

#include <atomic>
#include <thread>
#include <vector>

namespace duetto {

void
runInParallel(size_t count, unsigned workers, const std::function<void(size_t)> &job)
{
    if (workers == 0) workers = std::thread::hardware_concurrency();
    if (workers == 0) workers = 1;
    if (workers > count) workers = unsigned(count);

    std::atomic<size_t> next(0);
    auto work = [&]() {
        for (size_t i = next++; i < count; i = next++) job(i);
    };
    std::vector<std::thread> threads;
    // Starts at 1 because the calling thread is the first worker.
    for (unsigned w = 1; w < workers; ++w) threads.emplace_back(work);
    work();
    for (std::thread &t : threads) t.join();
}

}
