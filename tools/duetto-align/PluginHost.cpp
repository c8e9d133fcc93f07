/*
 * Finds the duetto plug-in, configures it and hands it over ready to run. loadAligner takes it
 * either from descriptors registered through useLinkedPlugin, which win when set, or from the Vamp
 * loader, which searches the folders that pluginSearchPath gathers and setSearchPathLocked writes
 * to VAMP_PATH. Both ways then share the same steps: set and check parameters, ask for the
 * preferred sizes, initialise, check the input domain. One mutex, pluginLoaderMutex, covers the
 * shared flag, the descriptor pointer and the whole of loading, and functions ending in Locked
 * expect it to be held.
 */
#include "PluginHost.h"

#include "Failure.h"
#include "HostSpectrum.h"

#include <vamp-hostsdk/PluginHostAdapter.h>

#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace duetto {


namespace {

// The loader reads VAMP_PATH when it searches, so the path is set, once,
// under the loader's lock (pluginLoaderMutex), which also serialises
// loading, configuring and deleting the plug-in.
bool searchPathSet = false;   // guarded by pluginLoaderMutex()
DescriptorFunction linkedDescriptors = nullptr;   // guarded by pluginLoaderMutex()

// The plug-in from the linked descriptors, or null when they hold none
// named duetto.
PluginPointer linkedPlugin(float rateHz)
{
    // The list has no count: a null descriptor marks its end.
    for (unsigned int index = 0;; ++index) {
        const VampPluginDescriptor *d = linkedDescriptors(VAMP_API_VERSION, index);
        if (!d) return nullptr;
        if (std::string(d->identifier) == "duetto") return PluginPointer(new Vamp::PluginHostAdapter(d, rateHz));
    }
}

// Splits at colons and drops empty entries, so "a::b:" gives a and b. Without a further colon the
// end is clamped to the text's length, and the next start passes it, which ends the loop.
std::vector<std::string> splitPath(const std::string &text)
{
    std::vector<std::string> folders;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = std::min(text.find(':', start), text.size());
        if (end > start) folders.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return folders;
}

void setSearchPathLocked()
{
    // VAMP_PATH holds the joined list afterwards, so a second pass would take it for the user's
    // own folders and append the rest again.
    if (searchPathSet) return;
    searchPathSet = true;
    std::string joined;
    for (const std::string &folder : pluginSearchPath(executableDir())) {
        joined += (joined.empty() ? "" : ":") + folder;
    }
    ::setenv("VAMP_PATH", joined.c_str(), 1);
}

// Checks each value against the range the plug-in itself declares before setting it. A failure
// part way leaves the earlier values set, so the plug-in must then be discarded, as loadAligner
// does by throwing.
void setParameters(Vamp::Plugin &plugin, const ParameterValues &values)
{
    const Vamp::Plugin::ParameterList descriptors = plugin.getParameterDescriptors();
    for (const auto &value : values) {
        bool found = false;
        for (const auto &d : descriptors) {
            if (d.identifier != value.first) continue;
            found = true;
            if (value.second < d.minValue || value.second > d.maxValue) {
                throw Failure("the plug-in's range of " + value.first + " is " +
                              formatNumber(d.minValue) + " to " + formatNumber(d.maxValue) +
                              ", not including " + formatNumber(value.second));
            }
        }
        if (!found) {
            throw Failure("the plug-in has no parameter " + quoted(value.first) +
                          " (is it an older duetto-vamp?)");
        }
        plugin.setParameter(value.first, value.second);
    }
}

}

std::string
executableDir()
{
    std::vector<char> buffer(4096);
    // readlink adds no terminating null, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) return "";
    const std::string self(buffer.data(), size_t(n));
    const size_t slash = self.rfind('/');
    return slash == std::string::npos ? "" : self.substr(0, slash);
}

std::vector<std::string>
pluginSearchPath(const std::string &selfDir)
{
    std::vector<std::string> folders;
    const char *env = std::getenv("VAMP_PATH");
    if (env) folders = splitPath(env);
    if (!selfDir.empty()) {
        folders.push_back(selfDir);
        folders.push_back(selfDir + "/../lib/vamp");
    }
    // The host SDK's standard folders are what it searches without VAMP_PATH.
    ::unsetenv("VAMP_PATH");
    for (const std::string &folder : Vamp::PluginHostAdapter::getPluginPath()) {
        folders.push_back(folder);
    }
    if (env) ::setenv("VAMP_PATH", env, 1);
    return folders;
}

void
setPluginSearchPath()
{
    std::lock_guard<std::mutex> guard(pluginLoaderMutex());
    setSearchPathLocked();
}

void
useLinkedPlugin(DescriptorFunction descriptors)
{
    std::lock_guard<std::mutex> guard(pluginLoaderMutex());
    linkedDescriptors = descriptors;
}

LoadedPlugin
loadAligner(int rateHz, const ParameterValues &values)
{
    std::lock_guard<std::mutex> guard(pluginLoaderMutex());
    LoadedPlugin loaded;
    if (linkedDescriptors) {
        loaded.plugin = linkedPlugin(float(rateHz));
        if (!loaded.plugin) throw Failure("the linked plug-in library has no plug-in duetto");
    } else {
        setSearchPathLocked();
        loaded.plugin = loadDuettoLocked(float(rateHz), 0);
    }
    if (!loaded.plugin) {
        // Only the loader's branch gets here with no plug-in, after setSearchPathLocked has put
        // the searched folders into VAMP_PATH; the linked branch throws its own message.
        throw Failure("cannot find the plug-in duetto-vamp:duetto (searched " +
                      std::string(std::getenv("VAMP_PATH")) + ")");
    }
    // The values go in before the sizes are asked for and before initialise, so that whatever the
    // plug-in derives from them takes them into account.
    setParameters(*loaded.plugin, values);

    loaded.stepSize = loaded.plugin->getPreferredStepSize();
    loaded.blockSize = loaded.plugin->getPreferredBlockSize();
    if (!loaded.plugin->initialise(2, loaded.stepSize, loaded.blockSize)) {
        throw Failure("the plug-in refused to run at " + std::to_string(rateHz) +
                      " Hz with a step of " + std::to_string(loaded.stepSize) +
                      " and a block of " + std::to_string(loaded.blockSize) + " samples");
    }
    // The caller supplies spectra itself, and a plug-in expecting time-domain samples would
    // misread them.
    if (loaded.plugin->getInputDomain() != Vamp::Plugin::FrequencyDomain) {
        throw Failure("the plug-in duetto-vamp:duetto does not take spectra (is it another plug-in?)");
    }
    loaded.outputs = loaded.plugin->getOutputDescriptors();
    // For a block of 2048 samples at 44100 Hz, half a block is 1024 samples, about 23 ms.
    loaded.timestampAdjustment =
        Vamp::RealTime::frame2RealTime(long(HostSpectrum::timeShiftSamples(loaded.blockSize)), unsigned(rateHz));
    return loaded;
}

}
