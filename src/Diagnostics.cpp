#include "Diagnostics.h"

#include <atomic>
#include <iostream>

namespace {

// Null means std::cerr, which may not exist yet when statics are built.
std::atomic<std::ostream *> diagnosticStream{nullptr};

} // namespace

std::ostream &
Diagnostics::stream()
{
    std::ostream *out = diagnosticStream.load(std::memory_order_acquire);
    return out ? *out : std::cerr;
}

void
Diagnostics::setStream(std::ostream *out)
{
    diagnosticStream.store(out, std::memory_order_release);
}
