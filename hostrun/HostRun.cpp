/*
 * Drives a Vamp plug-in over two float channels and gathers what it returns into one RunResult.
 * runDuetto loads the plug-in and hands it to runOn, which sets parameters, initialises, feeds
 * zero-padded blocks and then collects the remaining features. output and abTimeline read that
 * result afterwards, so it must come from a run that initialised.
 */
#include "HostRun.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace testhost {

using Vamp::HostExt::PluginInputDomainAdapter;
using Vamp::HostExt::PluginLoader;

double
toSec(const RealTime &t)
{
    // Both parts carry the sign of a negative time, so the sum holds there too: -1 s and
    // -500000000 ns give -1.5.
    return t.sec + t.nsec / 1e9;
}

std::string
externalHostEnv()
{
    std::string env = "env VAMP_PATH='" + std::string(DUETTO_BINARY_DIR) + "'";
    const std::string preload = DUETTO_HOST_PRELOAD;
    if (!preload.empty()) {
        env += " LD_PRELOAD='" + preload + "' ASAN_OPTIONS=detect_leaks=0";
    }
    return env + " ";
}

const Plugin::FeatureList &
RunResult::output(const std::string &identifier) const
{
    // Static, so that a known output without features can be returned by reference; an unknown
    // identifier throws instead.
    static const Plugin::FeatureList none;
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (outputs[i].identifier != identifier) continue;
        auto r = remaining.find(int(i));
        if (r != remaining.end()) return r->second;
        auto p = perBlock.find(int(i));
        if (p != perBlock.end()) return p->second;
        return none;
    }
    throw std::runtime_error("no output " + identifier);
}

PluginPtr
loadDuetto(float rate, bool adapt)
{
    // Held for the load only, so runs on different plug-ins can overlap.
    std::lock_guard<std::mutex> lock(duetto::pluginLoaderMutex());
    PluginPtr p = duetto::loadDuettoLocked(rate, adapt ? PluginLoader::ADAPT_INPUT_DOMAIN : 0);
    if (!p) throw std::runtime_error("cannot load duetto-vamp:duetto (is VAMP_PATH set?)");
    return p;
}

RunResult
runOn(Plugin &plugin, const std::vector<float> &a, const std::vector<float> &b,
      float rate, const RunOptions &options)
{
    RunResult result;
    // Parameters go in before the step is asked for, since the preferred step may depend on them.
    for (const auto &p : options.params) plugin.setParameter(p.first, p.second);

    const size_t step = options.stepSize ? options.stepSize : plugin.getPreferredStepSize();
    const size_t block = options.blockSize;
    result.stepSize = step;
    result.startTime = options.startTime;
    result.initialised = plugin.initialise(2, step, block);
    if (!result.initialised) return result;
    result.outputs = plugin.getOutputDescriptors();

    // Asked after initialise, as the shift depends on the block size; a bare plug-in is no wrapper
    // and keeps the zero default.
    if (auto *wrapper = dynamic_cast<Vamp::HostExt::PluginWrapper *>(&plugin)) {
        if (auto *ida = wrapper->getWrapper<PluginInputDomainAdapter>()) {
            result.timestampAdjustment = ida->getTimestampAdjustment();
        }
    }

    const size_t length = std::max(a.size(), b.size());
    std::vector<float> ba(block), bb(block);
    const float *buffers[2] = { ba.data(), bb.data() };
    // One block per step that begins inside the longer input: 5000 samples at step 1024 give
    // starts 0 to 4096, five blocks, the last padded with zeros. Two empty inputs give none.
    for (size_t start = 0; start < length; start += step) {
        for (size_t k = 0; k < block; ++k) {
            ba[k] = start + k < a.size() ? a[start + k] : 0.0f;
            bb[k] = start + k < b.size() ? b[start + k] : 0.0f;
        }
        const RealTime t = options.startTime +
            RealTime::frame2RealTime(long(start), (unsigned)(rate + 0.5f));
        Plugin::FeatureSet fs = plugin.process(buffers, t);
        for (auto &o : fs) {
            auto &dst = result.perBlock[o.first];
            dst.insert(dst.end(), o.second.begin(), o.second.end());
        }
        ++result.blocks;
    }
    result.remaining = plugin.getRemainingFeatures();
    return result;
}

RunResult
runDuetto(const std::vector<float> &a, const std::vector<float> &b,
          float rate, const RunOptions &options)
{
    PluginPtr plugin = loadDuetto(rate);
    return runOn(*plugin, a, b, rate, options);
}

std::vector<std::pair<double, double>>
abTimeline(const RunResult &result)
{
    // The A-B timeline is stamped with B's times and carries A's. Stamps
    // start from the first block's timestamp as the plug-in saw it (the
    // host's plus the adapter's shift); values start from zero.
    std::vector<std::pair<double, double>> out;
    const double shift = toSec(result.startTime + result.timestampAdjustment);
    // With a start of 10 s and a shift of 0.5 s, a stamp of 12.5 s becomes 2 s in B.
    for (const auto &f : result.output("a_b")) {
        out.emplace_back(f.values.at(0), toSec(f.timestamp) - shift);
    }
    return out;
}


}
