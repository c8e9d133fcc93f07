#ifndef DUETTO_TOOLS_PLUGINLOADING_H
#define DUETTO_TOOLS_PLUGINLOADING_H

#include <vamp-hostsdk/Plugin.h>

#include <memory>
#include <mutex>

namespace duetto {

// The host SDK's loader is a process-wide singleton with tables of its own
// (the open libraries, the objects it made) and no locking, and the
// plug-in SDK's adapter inside every module takes its two internal locks in
// one order when a plug-in is created and in the other when one is deleted.
// So plug-ins are loaded, configured where a caller needs it, and deleted
// under this one process-wide lock, as a threaded host does; runs
// themselves go on concurrently.
std::mutex &pluginLoaderMutex();

// Deletes a plug-in under pluginLoaderMutex.
struct PluginDeleter {
    void operator()(Vamp::Plugin *plugin) const;
};
using PluginPointer = std::unique_ptr<Vamp::Plugin, PluginDeleter>;

// duetto-vamp:duetto for input at rateHz, found by the host SDK's loader on
// its search path (VAMP_PATH, else the standard folders), wrapped as
// adapterFlags ask (PluginLoader::ADAPT_INPUT_DOMAIN, ...); null when it
// is not found. The caller holds pluginLoaderMutex.
PluginPointer loadDuettoLocked(float rateHz, int adapterFlags);

}

#endif
