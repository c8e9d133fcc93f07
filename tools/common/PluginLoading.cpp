#include "PluginLoading.h"

#include <vamp-hostsdk/PluginLoader.h>

namespace duetto {

using Vamp::HostExt::PluginLoader;

std::mutex &
pluginLoaderMutex()
{
    static std::mutex lock;
    return lock;
}

void
PluginDeleter::operator()(Vamp::Plugin *plugin) const
{
    std::lock_guard<std::mutex> guard(pluginLoaderMutex());
    delete plugin;
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer builds only. The plug-in SDK's adapter, compiled into
// every plug-in, takes its descriptor lock and its adapter-map lock in
// opposite orders when it creates and when it deletes a plug-in; the
// lock-order detector reports that even though pluginLoaderMutex keeps the
// two from ever overlapping.
extern "C" const char *
__tsan_default_suppressions()
{
    return "deadlock:_VampPlugin::Vamp::PluginAdapterBase::Impl::getDescriptor\n";
}
#endif

PluginPointer
loadDuettoLocked(float rateHz, int adapterFlags)
{
    PluginLoader *loader = PluginLoader::getInstance();
    const PluginLoader::PluginKey key = loader->composePluginKey("duetto-vamp", "duetto");
    return PluginPointer(loader->loadPlugin(key, rateHz, adapterFlags));
}

}
