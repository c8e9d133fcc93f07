#include "AudioInput.h"

#include "Failure.h"

#include <samplerate.h>
#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <sys/stat.h>

namespace duettoalign {

namespace {

const size_t chunkFrames = 4096;

std::string withoutFinalStop(std::string text)
{
    while (!text.empty() && (text.back() == '.' || text.back() == ' ' || text.back() == '\n')) {
        text.pop_back();
    }
    return text;
}

// Problems that the file system can name more clearly than libsndfile.
void checkReadable(const std::string &path, const std::string &what)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        throw Failure("cannot open " + what + ": " + std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) throw Failure("cannot read " + what + ": it is a folder");
    std::FILE *probe = std::fopen(path.c_str(), "rb");
    if (!probe) throw Failure("cannot open " + what + ": " + std::strerror(errno));
    std::fclose(probe);
    if (S_ISREG(st.st_mode) && st.st_size == 0) {
        throw Failure("cannot read " + what + ": the file is empty");
    }
}

}

void
AudioInput::FileCloser::operator()(SNDFILE *f) const
{
    sf_close(f);
}

void
AudioInput::ResamplerDeleter::operator()(SRC_STATE *s) const
{
    src_delete(s);
}

AudioInput::AudioInput(const std::string &path, const std::string &role) :
    m_path(path),
    m_role(role)
{
    const std::string what = role + " " + quoted(path);
    checkReadable(path, what);

    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    m_file.reset(sf_open(path.c_str(), SFM_READ, &info));
    if (!m_file) {
        const std::string reason = withoutFinalStop(sf_strerror(nullptr));
        if (sf_error(nullptr) == SF_ERR_UNRECOGNISED_FORMAT) {
            throw Failure("cannot read " + what + ": not in a format libsndfile reads (" + reason + ")");
        }
        throw Failure("cannot read " + what + ": " + reason);
    }
    if (info.frames <= 0 || info.channels <= 0) {
        throw Failure("cannot read " + what + ": it holds no audio");
    }
    if (info.samplerate <= 0) {
        throw Failure("cannot read " + what + ": it has no valid sample rate");
    }
    m_fileRate = info.samplerate;
    m_channels = info.channels;
    m_fileFrames = info.frames;
    m_outputRate = m_fileRate;
    m_interleaved.resize(chunkFrames * size_t(m_channels));
}

AudioInput::~AudioInput() = default;

void
AudioInput::setOutputRate(int rateHz)
{
    m_outputRate = rateHz;
    m_resampler.reset();
    if (rateHz == m_fileRate) return;
    int error = 0;
    m_resampler.reset(src_new(SRC_SINC_MEDIUM_QUALITY, 1, &error));
    if (!m_resampler) {
        throw Failure("cannot resample " + m_role + ": " + src_strerror(error));
    }
    m_ratio = double(rateHz) / double(m_fileRate);
    m_pending.resize(chunkFrames);
}

int64_t
AudioInput::expectedOutputFrames() const
{
    if (!m_resampler) return m_fileFrames;
    return int64_t(std::llround(double(m_fileFrames) * m_ratio));
}

size_t
AudioInput::readMono(float *out, size_t count)
{
    size_t done = 0;
    while (done < count) {
        const size_t want = std::min(chunkFrames, count - done);
        const sf_count_t got = sf_readf_float(m_file.get(), m_interleaved.data(), sf_count_t(want));
        if (got <= 0) {
            if (sf_error(m_file.get()) != SF_ERR_NO_ERROR) {
                throw Failure("cannot decode " + m_role + " " + quoted(m_path) + ": " +
                              withoutFinalStop(sf_strerror(m_file.get())));
            }
            break;
        }
        // Averaging keeps the level of a mono file and of identical channels.
        for (sf_count_t i = 0; i < got; ++i) {
            const float *frame = m_interleaved.data() + size_t(i) * size_t(m_channels);
            float sum = 0.0f;
            for (int c = 0; c < m_channels; ++c) sum += frame[c];
            out[done + size_t(i)] = sum / float(m_channels);
        }
        done += size_t(got);
        if (size_t(got) < want) break;
    }
    return done;
}

size_t
AudioInput::read(float *out, size_t count)
{
    if (!m_resampler) return readMono(out, count);

    size_t produced = 0;
    while (produced < count && !m_outputEnded) {
        if (m_pendingPos == m_pendingLen && !m_inputEnded) {
            m_pendingLen = readMono(m_pending.data(), m_pending.size());
            m_pendingPos = 0;
            if (m_pendingLen < m_pending.size()) m_inputEnded = true;
        }
        SRC_DATA data;
        std::memset(&data, 0, sizeof data);
        data.data_in = m_pending.data() + m_pendingPos;
        data.input_frames = long(m_pendingLen - m_pendingPos);
        data.data_out = out + produced;
        data.output_frames = long(count - produced);
        data.src_ratio = m_ratio;
        data.end_of_input = m_inputEnded ? 1 : 0;
        const int error = src_process(m_resampler.get(), &data);
        if (error) {
            throw Failure("cannot resample " + m_role + " " + quoted(m_path) + ": " +
                          src_strerror(error));
        }
        m_pendingPos += size_t(data.input_frames_used);
        produced += size_t(data.output_frames_gen);
        // Once all input is in, a call that yields nothing means the
        // resampler has flushed its tail.
        if (m_inputEnded && m_pendingPos == m_pendingLen && data.output_frames_gen == 0) {
            m_outputEnded = true;
        }
    }
    return produced;
}

}
