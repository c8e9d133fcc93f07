#ifndef DUETTO_TEST_HOSTRUN_H
#define DUETTO_TEST_HOSTRUN_H

#include <vamp-hostsdk/PluginInputDomainAdapter.h>
#include <vamp-hostsdk/PluginLoader.h>

#include "PluginLoading.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

// Runs the built duetto-vamp module as a host does: found on VAMP_PATH by the
// host SDK's loader, time-domain audio turned into spectra by the SDK's
// input-domain adapter, blocks of 2048 samples at the plug-in's step.
namespace testhost {

using Vamp::Plugin;
using Vamp::RealTime;

struct RunOptions {
    std::map<std::string, float> params;
    RealTime startTime = RealTime::zeroTime;  // timestamp of the first block
    size_t stepSize = 0;                      // 0: the plug-in's preferred step
    size_t blockSize = 2048;
};

struct RunResult {
    bool initialised = false;
    Plugin::OutputList outputs;
    Plugin::FeatureSet perBlock;    // everything process returned, in order
    Plugin::FeatureSet remaining;   // what getRemainingFeatures returned
    size_t blocks = 0;
    size_t stepSize = 0;
    RealTime timestampAdjustment;   // what the adapter added to block timestamps
    RealTime startTime;             // the first block's timestamp as the host gave it

    // Features of the output with this identifier (end-of-run outputs first).
    const Plugin::FeatureList &output(const std::string &identifier) const;
};

// Made and deleted under the loader's one lock (duetto::pluginLoaderMutex);
// the runs themselves are concurrent.
using PluginPtr = duetto::PluginPointer;

// The plug-in wrapped in the input-domain adapter (or bare, when adapt is false).
PluginPtr loadDuetto(float rate, bool adapt = true);

// Feeds a (channel 0) and b (channel 1), padded with silence to the longer.
RunResult runDuetto(const std::vector<float> &a, const std::vector<float> &b,
                    float rate, const RunOptions &options = RunOptions());

// The same, on a plug-in the caller made (and may have configured).
RunResult runOn(Plugin &plugin, const std::vector<float> &a, const std::vector<float> &b,
                float rate, const RunOptions &options = RunOptions());

// A-B timeline as (time in A, time in B) pairs, seconds from the start of the
// audio, the adapter's timestamp shift taken out.
std::vector<std::pair<double, double>> abTimeline(const RunResult &result);

double toSec(const RealTime &t);

// Shell words to put before an external host's command (vamp-simple-host) so
// that it finds the built module: VAMP_PATH, and in sanitizer builds the
// sanitizer runtimes the module needs, preloaded (leak checks off: the
// host's own leaks are not ours).
std::string externalHostEnv();

}

#endif
