#include "PositionOutput.h"

#include "Failure.h"

#include <lo/lo.h>

#include <cerrno>
#include <cstring>

namespace duetto::follow {

using duetto::Failure;

PositionOutput::PositionOutput(const FollowOptions &options) :
    m_format(options.format),
    m_everySec(options.everySec)
{
    if (options.oscHost.empty()) return;
    m_oscTarget = options.oscHost + ":" + std::to_string(options.oscPort);
    m_osc = lo_address_new(options.oscHost.c_str(), std::to_string(options.oscPort).c_str());
    if (!m_osc) throw Failure("--osc " + m_oscTarget + ": not an address liblo can send to");
}

PositionOutput::~PositionOutput()
{
    if (m_osc) lo_address_free(m_osc);
}

void
PositionOutput::start()
{
    if (m_format == LineFormat::Csv) {
        std::fputs("live_sec,reference_sec\n", stdout);
        std::fflush(stdout);
    }
}

void
PositionOutput::write(double liveSec, double referenceSec, double tempoRatio)
{
    // The small allowance keeps steps that land on the grid from being
    // skipped for a rounding error.
    if (m_any && liveSec + 1e-9 < m_nextSec) return;
    m_any = true;
    m_nextSec = liveSec + m_everySec;

    char line[160];
    if (m_format == LineFormat::Csv) {
        std::snprintf(line, sizeof line, "%.6f,%.6f\n", liveSec, referenceSec);
    } else {
        std::snprintf(line, sizeof line,
                      "{\"live_sec\": %.6f, \"reference_sec\": %.6f, \"tempo_ratio\": %.4f}\n",
                      liveSec, referenceSec, tempoRatio);
    }
    if (std::fputs(line, stdout) < 0 || std::fflush(stdout) != 0) {
        throw Failure(std::string("cannot write to standard output: ") + std::strerror(errno));
    }
    if (m_osc) {
        // UDP: a message that cannot be sent now is not worth holding up
        // the following for, so a failure is not fatal.
        lo_send(m_osc, "/duetto/position", "ff", float(liveSec), float(referenceSec));
    }
}

}
