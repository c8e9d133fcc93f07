#ifndef DUETTO_TEST_CERRCAPTURE_H
#define DUETTO_TEST_CERRCAPTURE_H

#include <iostream>
#include <sstream>
#include <string>

// Collects what is written to std::cerr while it lives, and restores the
// stream (buffer and precision) afterwards.
class CerrCapture
{
public:
    CerrCapture() :
        m_old(std::cerr.rdbuf(m_buffer.rdbuf())),
        m_precision(std::cerr.precision()) { }
    ~CerrCapture() {
        std::cerr.rdbuf(m_old);
        std::cerr.precision(m_precision);
    }
    CerrCapture(const CerrCapture &) = delete;
    CerrCapture &operator=(const CerrCapture &) = delete;

    std::string text() const { return m_buffer.str(); }

private:
    std::ostringstream m_buffer;
    std::streambuf *m_old;
    std::streamsize m_precision;
};

#endif
