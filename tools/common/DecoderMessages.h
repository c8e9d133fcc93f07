#ifndef DUETTO_TOOLS_DECODERMESSAGES_H
#define DUETTO_TOOLS_DECODERMESSAGES_H

#include <string>
#include <vector>

namespace duetto {

// Decoder libraries (the MP3 decoder behind libsndfile among them) print
// their own notes and warnings on stderr. catchDecoderMessages replaces the
// C library's stderr with a stream that hands every line written on a
// thread inside a DecoderMessageScope to that scope, and passes all other
// lines on to standard error unchanged, each in one write. Call once,
// before any thread starts.
void catchDecoderMessages();

// While it lives, the lines this thread writes to stderr are collected in
// lines (without their line breaks) instead of being printed.
class DecoderMessageScope {
public:
    explicit DecoderMessageScope(std::vector<std::string> &lines);
    ~DecoderMessageScope();
    DecoderMessageScope(const DecoderMessageScope &) = delete;
    DecoderMessageScope &operator=(const DecoderMessageScope &) = delete;

private:
    std::vector<std::string> *m_previous;
};

}

#endif
