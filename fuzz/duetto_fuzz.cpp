// libFuzzer target: drives Duetto through the Vamp C interface, as a host
// does, with every choice taken from the input bytes: the sample rate, step
// and channel count given to initialise, parameter settings (any float bits,
// not a number and infinities included), the order of the host's calls
// (process, getRemainingFeatures, reset, setParameter, initialise, on two
// objects of one thread) and the spectra of every block.
//
// The plug-in is linked in and reached through vampGetPluginDescriptor and
// the host SDK's PluginHostAdapter, so both halves of the SDK's C glue are
// exercised. A call must never crash or throw, and everything returned must
// be well formed: declared outputs, the declared number of values, and only
// finite values.
//
// Input layout, read from the front (missing bytes read as 0):
//   rate index, step choice, channel choice, start time (100 s units),
//   number of parameter settings, the settings (see readSetting), then
//   operations (see runOperation) until the input ends.

#include <vamp-hostsdk/PluginHostAdapter.h>
#include <vamp/vamp.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

extern "C" const VampPluginDescriptor *vampGetPluginDescriptor(unsigned int version,
                                                               unsigned int index);

namespace {

using Vamp::Plugin;
using Vamp::RealTime;

const float rates[] = { 4000, 8000, 11025, 22050, 44100, 48000, 96000, 192000 };
const char *const parameterNames[] = {
    "serialise", "framenorm", "distnorm", "usespecdiff", "usechroma",
    "gradientlimit", "zonewidth", "diagonalweight", "smooth", "nosuchparameter",
};
const int bins = 1025;

// Keeps one input's run short: at most this many blocks per input, so that
// even the widest search zone stays within a few hundred megabytes.
const int maxBlocks = 120;

class Reader
{
public:
    Reader(const uint8_t *data, size_t size) : m_data(data), m_size(size) { }
    bool empty() const { return m_size == 0; }
    uint8_t byte() {
        if (m_size == 0) return 0;
        --m_size;
        return *m_data++;
    }
    float rawFloat() {
        uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) bits |= uint32_t(byte()) << (8 * i);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
private:
    const uint8_t *m_data;
    size_t m_size;
};

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "duetto-fuzz: %s\n", what);
    std::abort();
}

// A setting: a name byte, then either 4 bytes of float bits (kind byte even)
// or one signed byte in sixteenths (odd), which lands near the ranges.
void readSetting(Reader &in, Plugin &p)
{
    const char *name = parameterNames[in.byte() % 10];
    const float value = (in.byte() % 2 == 0) ? in.rawFloat() : float(int8_t(in.byte())) / 16.f;
    p.setParameter(name, value);
}

// One channel's spectrum, by a mode byte: silence; a pattern of up to 16
// float bit patterns repeated; a note (bin and level bytes) with harmonics;
// or 8 signed bytes repeated, scaled by a power of two.
std::vector<float> readSpectrum(Reader &in)
{
    std::vector<float> s(2 * bins, 0.f);
    switch (in.byte() % 4) {
    case 0:
        break;
    case 1: {
        const int count = 1 + in.byte() % 16;
        std::vector<float> pattern(count);
        for (float &v : pattern) v = in.rawFloat();
        for (size_t k = 0; k < s.size(); ++k) s[k] = pattern[k % count];
        break;
    }
    case 2: {
        const int bin = 1 + in.byte() % 200;
        const float level = std::ldexp(1.f, int(in.byte() % 80) - 20);
        for (int h = 1; h * bin < bins; ++h) s[2 * h * bin] = level / float(h);
        break;
    }
    case 3: {
        const int exponent = int(in.byte()) - 100;
        int8_t pattern[8];
        for (int8_t &v : pattern) v = int8_t(in.byte());
        for (size_t k = 0; k < s.size(); ++k) s[k] = std::ldexp(float(pattern[k % 8]), exponent);
        break;
    }
    }
    return s;
}

// One object as a host holds it: the adapter, the outputs as described at
// the last initialise or reset, and the next block's number.
struct Object {
    std::unique_ptr<Plugin> plugin;
    Plugin::OutputList outputs;
    long block = 0;
};

void check(const Object &o, const Plugin::FeatureSet &fs)
{
    for (const auto &entry : fs) {
        if (entry.first < 0 || size_t(entry.first) >= o.outputs.size()) {
            fail("feature on an undeclared output");
        }
        const Plugin::OutputDescriptor &d = o.outputs[size_t(entry.first)];
        for (const Plugin::Feature &f : entry.second) {
            if (f.values.size() != d.binCount) fail("feature with a wrong number of values");
            for (float v : f.values) {
                if (!std::isfinite(v)) fail("feature value that is not finite");
            }
        }
    }
}

struct Run {
    float rate;
    size_t step;
    size_t channels;
    RealTime start;
    int blocks = 0;
    Object objects[2];
};

void initialise(Run &run, Object &o)
{
    if (o.plugin->initialise(run.channels, run.step, 2048)) {
        o.outputs = o.plugin->getOutputDescriptors();
        o.block = 0;
    }
}

// An operation: a byte whose bit 4 picks the object and whose low four bits
// pick the call: 0 ... 10 process (with two spectra and a repeat count),
// 11 getRemainingFeatures, 12 reset, 13 setParameter, 14 initialise, 15
// getOutputDescriptors.
void runOperation(Reader &in, Run &run)
{
    const uint8_t op = in.byte();
    Object &o = run.objects[(op >> 4) & 1];
    switch (op & 15) {
    case 11:
        check(o, o.plugin->getRemainingFeatures());
        break;
    case 12:
        o.plugin->reset();
        o.outputs = o.plugin->getOutputDescriptors();
        o.block = 0;
        break;
    case 13:
        readSetting(in, *o.plugin);
        break;
    case 14:
        initialise(run, o);
        break;
    case 15:
        o.plugin->getOutputDescriptors();
        break;
    default: {
        const std::vector<float> a = readSpectrum(in), b = readSpectrum(in);
        const float *buffers[2] = { a.data(), b.data() };
        const int repeats = 1 + in.byte() % 8;
        for (int r = 0; r < repeats && run.blocks < maxBlocks; ++r, ++run.blocks) {
            const RealTime t = run.start +
                RealTime::frame2RealTime(long(o.block++) * long(run.step), unsigned(run.rate));
            check(o, o.plugin->process(buffers, t));
        }
        break;
    }
    }
}

// Diagnostics of the plug-in go to std::cerr; they are dropped here so that
// the fuzzer's own output stays readable (sanitizer reports do not use it).
class NullBuffer : public std::streambuf
{
protected:
    int overflow(int c) override { return c == traits_type::eof() ? 0 : c; }
    std::streamsize xsputn(const char *, std::streamsize n) override { return n; }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static NullBuffer null;
    std::cerr.rdbuf(&null);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader in(data, size);
    const VampPluginDescriptor *descriptor = vampGetPluginDescriptor(VAMP_API_VERSION, 0);
    if (!descriptor) fail("no descriptor");

    Run run;
    run.rate = rates[in.byte() % 8];
    for (Object &o : run.objects) {
        o.plugin.reset(new Vamp::PluginHostAdapter(descriptor, run.rate));
        o.outputs = o.plugin->getOutputDescriptors();
    }
    const size_t preferred = run.objects[0].plugin->getPreferredStepSize();
    // Mostly the preferred step; also the largest and a smaller one that
    // initialise accepts (512 only up to 48 kHz, where the band stays
    // small), and two it refuses.
    const size_t smaller = run.rate <= 48000 ? 512 : 1024;
    const size_t steps[] = { preferred, preferred, preferred, 1024, smaller, 0, 1025 };
    run.step = steps[in.byte() % 7];
    const uint8_t channels = in.byte() % 8;
    run.channels = channels == 0 ? 1 : channels == 1 ? 3 : 2;
    run.start = RealTime(100 * int(in.byte()), 0);

    const int settings = in.byte() % 12;
    for (int i = 0; i < settings; ++i) {
        readSetting(in, *run.objects[i % 2].plugin);
    }
    while (!in.empty()) {
        runOperation(in, run);
    }
    // Objects are destroyed in whatever state the operations left them.
    return 0;
}
