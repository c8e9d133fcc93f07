#ifndef DUETTO_TEST_HOSTCHECKS_H
#define DUETTO_TEST_HOSTCHECKS_H

#include "HostRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

// Drivers and checks for host-level tests: a run fed block by block (so that
// several runs can be interleaved), a run fed with spectra directly (the
// plug-in loaded without the input-domain adapter), and checks that what a
// run returned is well formed and that two runs returned exactly the same.
namespace testhost {

// Feeds one run block by block, as runOn does: blocks of options.blockSize
// samples at the plug-in's (or the given) step, channels padded with
// silence to the longer, the host's timestamps counted from
// options.startTime. The constructor sets the parameters and initialises;
// with afterReset, the plug-in is taken to be ready already (initialised
// with this step and block, then reset) and is only fed.
class BlockFeeder
{
public:
    BlockFeeder(Plugin &plugin, const std::vector<float> &a, const std::vector<float> &b,
                float rate, const RunOptions &options = RunOptions(), bool afterReset = false) :
        m_plugin(plugin), m_a(a), m_b(b), m_rate(rate), m_options(options),
        m_block(options.blockSize), m_start(0),
        m_bufA(m_block), m_bufB(m_block) {
        m_step = options.stepSize ? options.stepSize : plugin.getPreferredStepSize();
        m_result.stepSize = m_step;
        m_result.startTime = options.startTime;
        if (afterReset) {
            m_result.initialised = true;
        } else {
            for (const auto &p : options.params) plugin.setParameter(p.first, p.second);
            m_result.initialised = plugin.initialise(2, m_step, m_block);
        }
        if (m_result.initialised) m_result.outputs = plugin.getOutputDescriptors();
        if (auto *wrapper = dynamic_cast<Vamp::HostExt::PluginWrapper *>(&plugin)) {
            if (auto *ida = wrapper->getWrapper<Vamp::HostExt::PluginInputDomainAdapter>()) {
                m_result.timestampAdjustment = ida->getTimestampAdjustment();
            }
        }
    }

    // Processes the next block; false once the input is used up (or the
    // plug-in refused to initialise).
    bool step() {
        const size_t length = std::max(m_a.size(), m_b.size());
        if (!m_result.initialised || m_start >= length) return false;
        for (size_t k = 0; k < m_block; ++k) {
            m_bufA[k] = m_start + k < m_a.size() ? m_a[m_start + k] : 0.0f;
            m_bufB[k] = m_start + k < m_b.size() ? m_b[m_start + k] : 0.0f;
        }
        const float *buffers[2] = { m_bufA.data(), m_bufB.data() };
        const RealTime t = m_options.startTime +
            RealTime::frame2RealTime(long(m_start), (unsigned)(m_rate + 0.5f));
        append(m_result.perBlock, m_plugin.process(buffers, t));
        ++m_result.blocks;
        m_start += m_step;
        return true;
    }

    // Ends the run and returns everything it gave.
    RunResult finish() {
        if (m_result.initialised) m_result.remaining = m_plugin.getRemainingFeatures();
        return m_result;
    }

    RunResult run() {
        while (step()) { }
        return finish();
    }

    static void append(Plugin::FeatureSet &to, const Plugin::FeatureSet &from) {
        for (const auto &o : from) {
            auto &dst = to[o.first];
            dst.insert(dst.end(), o.second.begin(), o.second.end());
        }
    }

private:
    Plugin &m_plugin;
    const std::vector<float> &m_a;
    const std::vector<float> &m_b;
    float m_rate;
    RunOptions m_options;
    size_t m_block;
    size_t m_step;
    size_t m_start;
    std::vector<float> m_bufA, m_bufB;
    RunResult m_result;
};

// One channel's spectrum for a block: bins 0 ... 1024 as interleaved
// (real, imaginary) floats, the layout a frequency-domain plug-in reads.
using SpectrumSource = std::function<std::vector<float>(int channel, size_t block)>;

// Runs a plug-in loaded without the input-domain adapter on spectra from
// source, blocks of 2048 at the given step, block n stamped n steps from 0.
inline RunResult runSpectra(Plugin &plugin, size_t blocks, const SpectrumSource &source,
                            float rate, size_t step,
                            const std::map<std::string, float> &params = {})
{
    RunResult result;
    for (const auto &p : params) plugin.setParameter(p.first, p.second);
    result.stepSize = step;
    result.initialised = plugin.initialise(2, step, 2048);
    if (!result.initialised) return result;
    result.outputs = plugin.getOutputDescriptors();
    for (size_t n = 0; n < blocks; ++n) {
        const std::vector<float> a = source(0, n), b = source(1, n);
        const float *buffers[2] = { a.data(), b.data() };
        BlockFeeder::append(result.perBlock, plugin.process(
            buffers, RealTime::frame2RealTime(long(n * step), (unsigned)(rate + 0.5f))));
        ++result.blocks;
    }
    result.remaining = plugin.getRemainingFeatures();
    return result;
}

// Every feature belongs to a declared output, has as many values as the
// output's bin count, carries a timestamp exactly when the output is of
// variable rate, and holds only finite values.
inline void expectWellFormed(const Plugin::OutputList &outputs, const Plugin::FeatureSet &fs)
{
    for (const auto &entry : fs) {
        ASSERT_GE(entry.first, 0);
        ASSERT_LT(size_t(entry.first), outputs.size()) << "undeclared output " << entry.first;
        const Plugin::OutputDescriptor &d = outputs[size_t(entry.first)];
        const bool timed = d.sampleType == Plugin::OutputDescriptor::VariableSampleRate;
        for (size_t i = 0; i < entry.second.size(); ++i) {
            const Plugin::Feature &f = entry.second[i];
            ASSERT_EQ(f.values.size(), d.binCount) << d.identifier << " feature " << i;
            ASSERT_EQ(f.hasTimestamp, timed) << d.identifier << " feature " << i;
            for (float v : f.values) {
                ASSERT_TRUE(std::isfinite(v)) << d.identifier << " feature " << i;
            }
        }
    }
}

inline void expectWellFormed(const RunResult &r)
{
    ASSERT_TRUE(r.initialised);
    ASSERT_EQ(r.outputs.size(), 7u);
    {
        SCOPED_TRACE("per block");
        expectWellFormed(r.outputs, r.perBlock);
    }
    SCOPED_TRACE("at the end");
    expectWellFormed(r.outputs, r.remaining);
}

// Exactly the same features: outputs, order, timestamps and value bits.
inline void expectSameFeatures(const Plugin::FeatureSet &x, const Plugin::FeatureSet &y)
{
    ASSERT_EQ(x.size(), y.size());
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        ASSERT_EQ(i->first, j->first);
        ASSERT_EQ(i->second.size(), j->second.size()) << "output " << i->first;
        for (size_t k = 0; k < i->second.size(); ++k) {
            const Plugin::Feature &f = i->second[k], &g = j->second[k];
            ASSERT_EQ(f.hasTimestamp, g.hasTimestamp) << "output " << i->first << " feature " << k;
            if (f.hasTimestamp) {
                ASSERT_EQ(f.timestamp, g.timestamp) << "output " << i->first << " feature " << k;
            }
            ASSERT_EQ(f.values, g.values) << "output " << i->first << " feature " << k;
        }
    }
}

inline void expectSameRun(const RunResult &x, const RunResult &y)
{
    ASSERT_EQ(x.initialised, y.initialised);
    ASSERT_EQ(x.blocks, y.blocks);
    {
        SCOPED_TRACE("per block");
        expectSameFeatures(x.perBlock, y.perBlock);
    }
    SCOPED_TRACE("at the end");
    expectSameFeatures(x.remaining, y.remaining);
}

}

#endif
