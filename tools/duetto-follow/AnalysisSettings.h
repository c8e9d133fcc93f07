#ifndef DUETTO_FOLLOW_ANALYSISSETTINGS_H
#define DUETTO_FOLLOW_ANALYSISSETTINGS_H

#include "FeatureConditioner.h"
#include "FeatureExtractor.h"
#include "HostSpectrum.h"
#include "Matcher.h"
#include "ParameterTable.h"

#include <cstddef>

namespace duetto::follow {

// What one follow runs with: the analysis rate, block and step, and the
// three settings records of the core, all decided by the core's own run
// rules (RunSettings: the plug-in's parameters, its preferred step and
// block, its checks), so that the follower analyses audio exactly as the
// plug-in would.
struct AnalysisSettings {
    int rateHz = 0;           // the rate both inputs are analysed at
    size_t stepSamples = 0;   // hop between frames, at that rate
    size_t blockSamples = 0;  // window length, at that rate
    bool smooth = false;      // the smoothing parameter, for the final path
    FeatureExtractor::Parameters extractor { 0.0f, 0 };
    FeatureConditioner::Parameters conditioner;
    Matcher::Parameters matcher { 0.0 };

    double hopSec() const { return double(stepSamples) / rateHz; }
    // Time of frame n: the centre of its window.
    double frameTimeSec(double frame) const {
        return HostSpectrum::frameTimeSec(frame, stepSamples, blockSamples, rateHz);
    }
};

// The rate the plug-in analyses audio of fileRateHz at (analysisRateFor in
// DuettoRules.h); 0 when the plug-in supports no such rate (too low).
int analysisRate(int fileRateHz);

// The settings for audio at fileRateHz with the given parameter values.
// Throws duetto::Failure, naming what, when the run rules refuse them.
AnalysisSettings analysisSettings(int fileRateHz, const duetto::ParameterValues &values,
                                  const std::string &what);

}

#endif
