#include "PositionOutput.h"

#include "Failure.h"

#include <lo/lo.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>

namespace duetto::follow {

using duetto::Failure;
using duetto::quoted;

namespace {

// HOST as a numeric address, looked up now.
std::string numericHost(const std::string &option, const std::string &host, int port)
{
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *found = nullptr;
    const std::string target = quoted(host + ":" + std::to_string(port));
    const int error = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (error != 0) {
        throw Failure(option + " " + target + ": cannot resolve " + quoted(host) + " (" +
                      ::gai_strerror(error) + ")");
    }
    char numeric[NI_MAXHOST];
    const int named = ::getnameinfo(found->ai_addr, found->ai_addrlen, numeric, sizeof numeric,
                                    nullptr, 0, NI_NUMERICHOST);
    ::freeaddrinfo(found);
    if (named != 0) {
        throw Failure(option + " " + target + ": cannot use the address of " + quoted(host) + " (" +
                      ::gai_strerror(named) + ")");
    }
    return numeric;
}

lo_address oscAddress(const std::string &option, const std::string &host, int port)
{
    const std::string portText = std::to_string(port);
    const lo_address address = lo_address_new(numericHost(option, host, port).c_str(), portText.c_str());
    if (!address) {
        throw Failure(option + " " + quoted(host + ":" + portText) + ": not an address liblo can send to");
    }
    return address;
}

}

PositionOutput::PositionOutput(const FollowOptions &options) :
    m_format(options.format),
    m_everySec(options.everySec)
{
    if (!options.oscHost.empty()) m_osc = oscAddress("--osc", options.oscHost, options.oscPort);
    if (!options.beatOscHost.empty()) {
        try {
            m_beatOsc = oscAddress("--beat-osc", options.beatOscHost, options.beatOscPort);
        } catch (...) {
            if (m_osc) lo_address_free(m_osc);
            throw;
        }
    }
}

PositionOutput::~PositionOutput()
{
    if (m_osc) lo_address_free(m_osc);
    if (m_beatOsc) lo_address_free(m_beatOsc);
}

void
PositionOutput::writeText(const char *text)
{
    if (std::fputs(text, stdout) < 0 || std::fflush(stdout) != 0) {
        throw Failure(std::string("cannot write to standard output: ") + std::strerror(errno));
    }
}

void
PositionOutput::start(double hopSec, double referenceSec)
{
    m_hopSec = hopSec;
    if (m_format == LineFormat::Csv) {
        writeText("live_sec,reference_sec\n");
    } else {
        char line[160];
        std::snprintf(line, sizeof line, "{\"ready\": true, \"reference_sec\": %.6f, \"hop_sec\": %.6f}\n",
                      referenceSec, hopSec);
        writeText(line);
    }
}

void
PositionOutput::write(double liveSec, double referenceSec, double tempoRatio)
{
    const Estimate e { liveSec, referenceSec, tempoRatio };
    sendBeatsCrossed(e);
    if (m_everySec <= 0) {
        emit(e);
        return;
    }
    // A multiple of SEC belongs to this frame when it lies nearer to it
    // than to the next one (a tie goes to the earlier frame); multiples
    // before the first frame belong to the first. The small allowance keeps
    // a multiple that lands on the midpoint from being lost to rounding.
    const double reach = liveSec + m_hopSec / 2 + 1e-9;
    const bool due = !m_any || double(m_nextMultiple) * m_everySec < reach;
    if (due) {
        while (double(m_nextMultiple) * m_everySec < reach) ++m_nextMultiple;
        emit(e);
        m_pending = false;
    } else {
        m_last = e;
        m_pending = true;
    }
}

void
PositionOutput::finish()
{
    if (m_pending) emit(m_last);
    m_pending = false;
}

long
PositionOutput::beatIndexAt(double referenceSec) const
{
    const auto after = std::upper_bound(m_beats.begin(), m_beats.end(), referenceSec,
        [](double t, const duetto::ScoreBeat &b) { return t < b.sec; });
    return long(after - m_beats.begin()) - 1;
}

// Every beat from the one after the last reached up to the position's gets
// its message, in order; a position that goes back sends none and counts
// on from where it went.
void
PositionOutput::sendBeatsCrossed(const Estimate &e)
{
    if (!m_beatOsc || m_beats.empty()) return;
    const long reached = beatIndexAt(e.referenceSec);
    for (long i = m_lastBeat + 1; i <= reached; ++i) {
        const duetto::ScoreBeat &b = m_beats[size_t(i)];
        lo_send(m_beatOsc, "/duetto/beat", "iiff", int(b.bar), b.beat, float(b.sec), float(e.liveSec));
    }
    m_lastBeat = reached;
}

void
PositionOutput::emit(const Estimate &e)
{
    m_any = true;
    char line[160];
    if (m_format == LineFormat::Csv) {
        std::snprintf(line, sizeof line, "%.6f,%.6f\n", e.liveSec, e.referenceSec);
    } else if (m_beats.empty()) {
        std::snprintf(line, sizeof line,
                      "{\"live_sec\": %.6f, \"reference_sec\": %.6f, \"tempo_ratio\": %.4f}\n",
                      e.liveSec, e.referenceSec, e.tempoRatio);
    } else {
        // The bar and the beat counted on from the last one reached, by the
        // share of the way to the next (beats past the last one keep its length).
        const long i = std::max(0L, beatIndexAt(e.referenceSec));
        const duetto::ScoreBeat &b = m_beats[size_t(i)];
        double length = 0;
        if (size_t(i) + 1 < m_beats.size()) {
            length = m_beats[size_t(i) + 1].sec - b.sec;
        } else if (i > 0) {
            length = b.sec - m_beats[size_t(i) - 1].sec;
        }
        const double beat = double(b.beat) + (length > 0 ? std::max(0.0, e.referenceSec - b.sec) / length : 0.0);
        std::snprintf(line, sizeof line,
                      "{\"live_sec\": %.6f, \"reference_sec\": %.6f, \"tempo_ratio\": %.4f, "
                      "\"bar\": %ld, \"beat\": %.3f}\n",
                      e.liveSec, e.referenceSec, e.tempoRatio, b.bar, beat);
    }
    writeText(line);
    if (m_osc) {
        // UDP: a message that cannot be sent now is not worth holding up
        // the following for, so a failure is not fatal.
        lo_send(m_osc, "/duetto/position", "ff", float(e.liveSec), float(e.referenceSec));
    }
}

}
