#include "AnalysisSettings.h"

#include "DuettoRules.h"
#include "DuettoVampPlugin.h"
#include "Failure.h"

#include <iostream>
#include <mutex>
#include <sstream>

namespace duetto::follow {

using duetto::Failure;

namespace {

// Keeps the plug-in's diagnostic lines (a low rate, a refused band) from
// the error stream while it lives; the caller reports a refusal in one line
// of its own. The error stream is the process's: one at a time, or threads
// that probe at once would put back each other's buffers and leave the
// stream on a destroyed one.
class QuietErrors {
public:
    QuietErrors() : m_lock(streamLock()), m_saved(std::cerr.rdbuf(m_lines.rdbuf())) { }
    ~QuietErrors() { std::cerr.rdbuf(m_saved); }
    QuietErrors(const QuietErrors &) = delete;
    QuietErrors &operator=(const QuietErrors &) = delete;

private:
    static std::mutex &streamLock() {
        static std::mutex lock;
        return lock;
    }

    std::lock_guard<std::mutex> m_lock;
    std::ostringstream m_lines;
    std::streambuf *m_saved;
};

// The plug-in class as a settings calculator: it is given the parameters
// and initialised as a host would, and then yields the records it built
// its own pipeline from.
class PluginSettings : public DuettoVampPlugin {
public:
    explicit PluginSettings(float rateHz) : DuettoVampPlugin(rateHz) { }

    // Initialises for two channels at the preferred step and block.
    bool initialiseAsHost() {
        return initialise(2, getPreferredStepSize(), getPreferredBlockSize());
    }

    void fill(AnalysisSettings &s) const {
        s.stepSamples = size_t(m_stepSize);
        s.blockSamples = size_t(m_blockSize);
        s.smooth = m_smooth;
        s.extractor = m_feParams;
        s.conditioner = m_fcParams;
        s.matcher = m_params;
    }
};

}

int
analysisRate(int fileRateHz)
{
    const int rate = analysisRateFor(fileRateHz);
    if (rate <= 0) return 0;
    QuietErrors quiet;
    PluginSettings probe{float(rate)};
    return probe.initialiseAsHost() ? rate : 0;
}

AnalysisSettings
analysisSettings(int fileRateHz, const duetto::ParameterValues &values, const std::string &what)
{
    const int rate = analysisRate(fileRateHz);
    if (rate == 0) {
        throw Failure(what + " has a sample rate of " + std::to_string(fileRateHz) +
                      " Hz, below what the analysis supports");
    }
    QuietErrors quiet;
    PluginSettings plugin{float(rate)};
    for (const auto &v : values) plugin.setParameter(v.first, v.second);
    if (!plugin.initialiseAsHost()) {
        throw Failure("the plug-in refuses these parameters at " + std::to_string(rate) +
                      " Hz (the search zone needs too much memory)");
    }
    AnalysisSettings settings;
    settings.rateHz = rate;
    plugin.fill(settings);
    return settings;
}

}
