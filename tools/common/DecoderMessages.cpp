/*
 * Splits what a thread writes to stderr into lines and routes them by a thread-local pointer: to
 * the vector of the scope now in force, or else straight to the descriptor. The unfinished line is
 * kept per thread too, so threads never mix their text.
 */
#include "DecoderMessages.h"

#include <cstdio>
#include <unistd.h>

namespace duetto {

namespace {

thread_local std::vector<std::string> *collector = nullptr;
thread_local std::string partialLine;

void writeAll(const char *data, size_t size)
{
    while (size > 0) {
        // Uses the descriptor, since going through the replaced stderr would re-enter writeLines.
        const ssize_t n = ::write(STDERR_FILENO, data, size);
        if (n <= 0) return;
        data += n;
        size -= size_t(n);
    }
}

ssize_t writeLines(void *, const char *data, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        partialLine += data[i];
        if (data[i] != '\n') continue;
        if (collector) {
            partialLine.pop_back();
            if (!partialLine.empty()) collector->push_back(partialLine);
        } else {
            writeAll(partialLine.data(), partialLine.size());
        }
        partialLine.clear();
    }
    // A partial line outside a scope goes out at once (a progress bar
    // redraws its line without ending it).
    if (!collector && !partialLine.empty()) {
        writeAll(partialLine.data(), partialLine.size());
        partialLine.clear();
    }
    return ssize_t(size);
}

}

void
catchDecoderMessages()
{
    static bool caught = false;
    if (caught) return;
    cookie_io_functions_t functions {};
    functions.write = writeLines;
    std::FILE *stream = ::fopencookie(nullptr, "w", functions);
    if (!stream) return;
    // Unbuffered, so that text reaches writeLines on the thread that wrote it and before its scope
    // ends.
    std::setvbuf(stream, nullptr, _IONBF, 0);
    std::fflush(stderr);
    stderr = stream;
    caught = true;
}

DecoderMessageScope::DecoderMessageScope(std::vector<std::string> &lines) :
    m_previous(collector)
{
    collector = &lines;
}

DecoderMessageScope::~DecoderMessageScope()
{
    // An unfinished last line still belongs to this scope, so it is handed over before the outer
    // collector returns.
    if (collector && !partialLine.empty()) {
        collector->push_back(partialLine);
        partialLine.clear();
    }
    collector = m_previous;
}

}
