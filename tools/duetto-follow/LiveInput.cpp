#include "LiveInput.h"

#include "AudioInput.h"
#include "Failure.h"

#include <samplerate.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace duetto::follow {

using duetto::Failure;

namespace {

class FileLive : public LiveInput {
public:
    FileLive(std::unique_ptr<duetto::AudioInput> file, bool realtime) :
        m_file(std::move(file)), m_realtime(realtime) { }

    size_t read(float *out, size_t count) override {
        if (m_realtime) {
            // Samples are handed out no sooner than they would have been
            // played from the start of the first read.
            if (m_delivered == 0) m_start = std::chrono::steady_clock::now();
            const double dueSec = double(m_delivered) / m_file->outputRate();
            std::this_thread::sleep_until(
                m_start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(dueSec)));
        }
        const size_t got = m_file->read(out, count);
        m_delivered += int64_t(got);
        return got;
    }

private:
    std::unique_ptr<duetto::AudioInput> m_file;
    bool m_realtime;
    int64_t m_delivered = 0;
    std::chrono::steady_clock::time_point m_start;
};

class RawLive : public LiveInput {
public:
    RawLive(int fd, RawFormat format, int rateHz, int channels, int outputRateHz) :
        m_fd(fd),
        m_format(format),
        m_channels(channels),
        m_bytesPerFrame((format == RawFormat::S16 ? 2 : 4) * size_t(channels)),
        m_bytes(16384)
    {
        if (rateHz != outputRateHz) m_resampler.reset(new StreamResampler(rateHz, outputRateHz));
    }

    size_t read(float *out, size_t count) override {
        while (m_ready.size() - m_readyPos == 0 && !m_ended) fill();
        const size_t n = std::min(count, m_ready.size() - m_readyPos);
        std::copy(m_ready.begin() + long(m_readyPos), m_ready.begin() + long(m_readyPos + n), out);
        m_readyPos += n;
        return n;
    }

    std::string endWarning() const override {
        if (m_stray == 0) return std::string();
        return "standard input ended inside a sample frame: the last " + std::to_string(m_stray) +
               (m_stray == 1 ? " byte was" : " bytes were") + " ignored";
    }

private:
    // One read from the descriptor: whatever has arrived, as whole frames.
    void fill() {
        m_ready.clear();
        m_readyPos = 0;
        ssize_t got;
        do {
            got = ::read(m_fd, m_bytes.data() + m_held, m_bytes.size() - m_held);
        } while (got < 0 && errno == EINTR);
        if (got < 0) throw Failure(std::string("cannot read standard input: ") + std::strerror(errno));
        if (got == 0) {
            m_ended = true;
            m_stray = m_held;
        }
        const size_t total = m_held + size_t(got);
        const size_t frames = total / m_bytesPerFrame;
        m_mono.resize(frames);
        for (size_t f = 0; f < frames; ++f) m_mono[f] = frameValue(m_bytes.data() + f * m_bytesPerFrame);
        m_held = total - frames * m_bytesPerFrame;
        std::memmove(m_bytes.data(), m_bytes.data() + frames * m_bytesPerFrame, m_held);
        if (m_resampler) {
            m_resampler->process(m_mono.data(), m_mono.size(), m_ended, m_ready);
        } else {
            m_ready.swap(m_mono);
        }
    }

    // Averaging keeps the level of identical channels, as for files.
    float frameValue(const unsigned char *p) const {
        float sum = 0.0f;
        for (int c = 0; c < m_channels; ++c) sum += sampleValue(p + c * (m_bytesPerFrame / size_t(m_channels)));
        return sum / float(m_channels);
    }

    float sampleValue(const unsigned char *p) const {
        if (m_format == RawFormat::S16) {
            const int16_t v = int16_t(uint16_t(p[0]) | uint16_t(p[1]) << 8);
            return float(v) / 32768.0f;
        }
        const uint32_t bits = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                              uint32_t(p[3]) << 24;
        float v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }

    int m_fd;
    RawFormat m_format;
    int m_channels;
    size_t m_bytesPerFrame;
    std::vector<unsigned char> m_bytes;   // raw input; the first m_held bytes are a partial frame
    size_t m_held = 0;
    size_t m_stray = 0;                   // bytes of a partial frame at the end
    bool m_ended = false;
    std::vector<float> m_mono;
    std::vector<float> m_ready;           // samples at the output rate not yet handed out
    size_t m_readyPos = 0;
    std::unique_ptr<StreamResampler> m_resampler;
};

}

std::unique_ptr<LiveInput>
openLiveFile(std::unique_ptr<duetto::AudioInput> file, bool realtime)
{
    return std::unique_ptr<LiveInput>(new FileLive(std::move(file), realtime));
}

std::unique_ptr<LiveInput>
openRawInput(int fd, RawFormat format, int rateHz, int channels, int outputRateHz)
{
    return std::unique_ptr<LiveInput>(new RawLive(fd, format, rateHz, channels, outputRateHz));
}

void
StreamResampler::Deleter::operator()(SRC_STATE *s) const
{
    src_delete(s);
}

StreamResampler::StreamResampler(int fromRateHz, int toRateHz) :
    m_ratio(double(toRateHz) / double(fromRateHz))
{
    int error = 0;
    m_state.reset(src_new(SRC_SINC_MEDIUM_QUALITY, 1, &error));
    if (!m_state) throw Failure(std::string("cannot resample the live input: ") + src_strerror(error));
}

StreamResampler::~StreamResampler() = default;

void
StreamResampler::process(const float *in, size_t count, bool last, std::vector<float> &out)
{
    std::vector<float> buffer(size_t(double(count) * m_ratio) + 64);
    size_t used = 0;
    for (;;) {
        SRC_DATA data;
        std::memset(&data, 0, sizeof data);
        data.data_in = in + used;
        data.input_frames = long(count - used);
        data.data_out = buffer.data();
        data.output_frames = long(buffer.size());
        data.src_ratio = m_ratio;
        data.end_of_input = last ? 1 : 0;
        const int error = src_process(m_state.get(), &data);
        if (error) throw Failure(std::string("cannot resample the live input: ") + src_strerror(error));
        used += size_t(data.input_frames_used);
        out.insert(out.end(), buffer.begin(), buffer.begin() + data.output_frames_gen);
        // Done once the input is taken and, at the end, the tail is out.
        if (used == count && (!last || data.output_frames_gen == 0)) break;
    }
}

}
