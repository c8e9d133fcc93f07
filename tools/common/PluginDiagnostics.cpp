#include "PluginDiagnostics.h"

#include "Failure.h"

#include <iostream>
#include <streambuf>

namespace duetto {

namespace {

// Each thread collects its own partial line, so that lines of plug-in
// objects running at once on different threads do not mix.
thread_local std::string pendingLine;
thread_local std::string threadLabel;

}

// An unbuffered stream buffer: every character reaches overflow or xsputn.
class PluginDiagnostics::LineBuffer : public std::streambuf {
public:
    explicit LineBuffer(bool verbose) : m_verbose(verbose) { }

    void flushPending() {
        if (!pendingLine.empty()) emit();
    }

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        put(traits_type::to_char_type(c));
        return c;
    }

    std::streamsize xsputn(const char *s, std::streamsize n) override {
        for (std::streamsize i = 0; i < n; ++i) put(s[i]);
        return n;
    }

private:
    void put(char c) {
        if (c == '\n') {
            emit();
        } else {
            pendingLine += c;
        }
    }

    void emit() {
        const bool trouble = pendingLine.rfind("ERROR: ", 0) == 0 ||
                             pendingLine.rfind("WARNING: ", 0) == 0;
        if (m_verbose || trouble) {
            printError("plug-in: " + (threadLabel.empty() ? "" : threadLabel + " ") + pendingLine);
        }
        pendingLine.clear();
    }

    const bool m_verbose;
};

PluginDiagnostics::PluginDiagnostics(bool verbose) :
    m_buffer(new LineBuffer(verbose)),
    m_previous(std::cerr.rdbuf(m_buffer.get()))
{
}

PluginDiagnostics::~PluginDiagnostics()
{
    m_buffer->flushPending();
    std::cerr.rdbuf(m_previous);
}

std::ostream &
PluginDiagnostics::filteredStream()
{
    // Never destroyed: the core may write until the process ends.
    static LineBuffer *buffer = new LineBuffer(false);
    static std::ostream *stream = new std::ostream(buffer);
    return *stream;
}

void
PluginDiagnostics::setThreadLabel(const std::string &label)
{
    threadLabel = label;
}

}
