#ifndef DUETTO_TOOLS_PLUGINDIAGNOSTICS_H
#define DUETTO_TOOLS_PLUGINDIAGNOSTICS_H

#include <iosfwd>
#include <memory>
#include <string>

namespace duetto {

// The plug-in writes diagnostic lines to std::cerr (among them an all-clear
// line at the end of every run). While an object of this class lives, those
// lines are caught: lines beginning "ERROR: " or "WARNING: " (and, when
// verbose, every line) are passed on to stderr as
// "PROGRAM: plug-in: LABEL LINE"; the rest are dropped. The tool's own
// messages go through C stdio and are not affected. One object at a time,
// made and destroyed on the main thread while no other thread writes.
class PluginDiagnostics {
public:
    explicit PluginDiagnostics(bool verbose);
    ~PluginDiagnostics();
    PluginDiagnostics(const PluginDiagnostics &) = delete;
    PluginDiagnostics &operator=(const PluginDiagnostics &) = delete;

    // Words put before the lines written by the calling thread ("line 3:"
    // in a batch); empty for none.
    static void setThreadLabel(const std::string &label);

    // A stream that treats the lines written to it as the object treats
    // the error stream's (not verbose), for a program that links the
    // plug-in in and hands the core a stream of its own (Diagnostics).
    // It lasts as long as the process; threads may write at once.
    static std::ostream &filteredStream();

    class LineBuffer;

private:
    std::unique_ptr<LineBuffer> m_buffer;
    std::streambuf *m_previous;
};

}

#endif
