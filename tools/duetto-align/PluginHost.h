#ifndef DUETTO_ALIGN_PLUGINHOST_H
#define DUETTO_ALIGN_PLUGINHOST_H

#include "ParameterTable.h"
#include "PluginLoading.h"

#include <vamp/vamp.h>
#include <vamp-hostsdk/Plugin.h>
#include <vamp-hostsdk/RealTime.h>

#include <memory>
#include <string>
#include <vector>

namespace duetto {

// The folders searched for the plug-in, in order: VAMP_PATH's folders when
// it is set, the executable's folder (the build tree puts the tool beside
// duetto-vamp.so), ../lib/vamp from it (the installed layout) and the host
// SDK's standard folders. selfDir is the executable's folder.
std::vector<std::string> pluginSearchPath(const std::string &selfDir);

// Puts pluginSearchPath(executableDir()) into VAMP_PATH, where the host
// SDK's loader reads it. Call once before starting threads (loadAligner
// calls it too, for callers that do not).
void setPluginSearchPath();

// Folder of the running executable, or empty if it cannot be found.
std::string executableDir();

// The plug-in as the tool drives it: loaded through the host SDK's loader
// as it is, taking spectra (the tool makes them as the SDK's input-domain
// adapter would, HostSpectrum), every parameter set and initialised for two
// channels.
struct LoadedPlugin {
    PluginPointer plugin;                 // deleted under the loader's lock
    size_t stepSize = 0;                  // samples between blocks
    size_t blockSize = 0;                 // samples per block
    Vamp::RealTime timestampAdjustment;   // added to every block's start, as the adapter
                                          // adds it: half a block, the window's centre
    Vamp::Plugin::OutputList outputs;
};

// The plug-in's C entry point (vampGetPluginDescriptor), for a program
// that links the plug-in in rather than loading duetto-vamp.so.
using DescriptorFunction = const VampPluginDescriptor *(*)(unsigned int version, unsigned int index);

// From now on loadAligner takes the plug-in from descriptors instead of
// searching for the module: it wraps the descriptor of duetto-vamp:duetto in
// the host SDK's adapter, as the loader does once it has found the module,
// so the plug-in is driven through its C interface all the same.
void useLinkedPlugin(DescriptorFunction descriptors);

// Loads duetto-vamp:duetto for rateHz and initialises it with the values
// (every parameter of the table) at the step and block it prefers. Safe to
// call from several threads.
// Throws Failure when the plug-in cannot be found, lacks a parameter of the
// table or refuses the configuration.
LoadedPlugin loadAligner(int rateHz, const ParameterValues &values);

}

#endif
