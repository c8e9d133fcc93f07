/*
 * Delivers one input as a single channel of float samples at a chosen rate, whether it comes from
 * an audio file, an array in memory or a score that is rendered. A read takes one of three paths:
 * a score yields lead-in silence and then its rendering, other inputs are mixed down chunk by
 * chunk, and a resampler stands behind that mix when the rates differ. The output rate has to be
 * set before the first read, because a score's renderer is made then and keeps its rate. All paths
 * advance one shared position and gather the peak and sample counts from which the content
 * warnings are made. A short read marks the end of the input, where the length is checked and a
 * truncated file either throws or leaves a warning.
 */
#include "AudioInput.h"

#include "DecoderMessages.h"
#include "Failure.h"
#include "RenderedScore.h"
#include "ScoreAudio.h"

#include <samplerate.h>
#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace duetto {

namespace {

// Also the size of m_interleaved in frames, so readFrames must not be asked for more than this at
// once; readMono caps each request to it.
const size_t chunkFrames = 4096;

// Takes off the whole run of stops, spaces and newlines, since callers put ")" or "; " straight
// after the text. Text made only of these comes back empty.
std::string withoutFinalStop(std::string text)
{
    while (!text.empty() && (text.back() == '.' || text.back() == ' ' || text.back() == '\n')) {
        text.pop_back();
    }
    return text;
}

// A decoder's or libsndfile's message without the labels they put in
// front ("[file.c:12] ", "Note: ", "Warning: ", "Error : ") or the final stop.
std::string decoderText(std::string text)
{
    if (!text.empty() && text[0] == '[') {
        // A text that opens with a bracket but has no "] " is kept whole.
        const size_t close = text.find("] ");
        if (close != std::string::npos) text.erase(0, close + 2);
    }
    // At most one label goes, the first that matches: "Note: Warning: x" becomes "Warning: x".
    // With position 0, rfind looks at the start of the text alone.
    for (const char *label : { "Note: ", "Warning: ", "warning: ", "Error : ", "Error: ", "error: " }) {
        if (text.rfind(label, 0) == 0) {
            text.erase(0, std::strlen(label));
            break;
        }
    }
    return withoutFinalStop(text);
}

// What the MP3 decoder's notes mean, for the ones met in practice.
std::string decoderProblem(const std::string &line)
{
    const std::string text = decoderText(line);
    if (text.find("Xing stream size off") != std::string::npos) {
        return "the stream size in its Xing header does not match the file (was it cut short or added to?)";
    }
    if (text.find("Illegal Audio-MPEG-Header") != std::string::npos ||
        text.find("resync") != std::string::npos || text.find("Skipped") == 0) {
        // "Skipped" has to open the text, while the other two phrases may stand anywhere in it.
        return "damaged MPEG frame data was skipped (" + text + ")";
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
    // Tested before fopen, which on some systems opens a folder for reading without complaint.
    if (S_ISDIR(st.st_mode)) throw Failure("cannot read " + what + ": it is a folder");
    std::FILE *probe = std::fopen(path.c_str(), "rb");
    if (!probe) throw Failure("cannot open " + what + ": " + std::strerror(errno));
    std::fclose(probe);
    // Only a regular file's size says that it is empty; a pipe or device may report 0 and still
    // deliver data.
    if (S_ISREG(st.st_mode) && st.st_size == 0) {
        throw Failure("cannot read " + what + ": the file is empty");
    }
}

// What the header of a WAV or AIFF file promises. libsndfile cuts the
// length it reports to what the file holds and says so only in its log, as
// "data : DECLARED (should be PRESENT)". Sizes that streaming writers put
// in headers they cannot go back to (0, all ones) promise nothing.
int64_t declaredFramesFromLog(SNDFILE *file, const SF_INFO &info, int64_t frames)
{
    const int type = info.format & SF_FORMAT_TYPEMASK;
    if (type != SF_FORMAT_WAV && type != SF_FORMAT_WAVEX && type != SF_FORMAT_AIFF) return frames;
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    int bytesPerSample = 0;
    // The log gives bytes, so a length in frames needs a fixed sample size. Encodings without one
    // keep the length already known.
    switch (subtype) {
    case SF_FORMAT_PCM_S8: case SF_FORMAT_PCM_U8: bytesPerSample = 1; break;
    case SF_FORMAT_PCM_16: bytesPerSample = 2; break;
    case SF_FORMAT_PCM_24: bytesPerSample = 3; break;
    case SF_FORMAT_PCM_32: case SF_FORMAT_FLOAT: bytesPerSample = 4; break;
    case SF_FORMAT_DOUBLE: bytesPerSample = 8; break;
    default: return frames;
    }
    std::vector<char> log(16384, '\0');
    sf_command(file, SFC_GET_LOG_INFO, log.data(), int(log.size()));
    const std::string text(log.data());
    // The newline ties the match to the start of a log line. Both markers are 8 characters long,
    // which the offset in the sscanf below relies on.
    const char *chunk = type == SF_FORMAT_AIFF ? "\nSSND : " : "\ndata : ";
    const size_t at = text.find(chunk);
    if (at == std::string::npos) return frames;
    unsigned long long declared = 0, present = 0;
    // Both numbers are there only when libsndfile corrected the length; a plain "data : N" fills
    // one and leaves the frames as they are.
    if (std::sscanf(text.c_str() + at + 8, "%llu (should be %llu)", &declared, &present) != 2) return frames;
    if (declared == 0 || declared >= 0xFFFFFFF0ull || declared <= present) return frames;
    // For 16-bit stereo, 400000 declared bytes at 2 * 2 bytes a frame make 100000 frames. The
    // result is never below the frames libsndfile reports.
    return std::max(frames, int64_t(declared / (unsigned long long)(bytesPerSample * info.channels)));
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
    m_role(role),
    m_what(role + " " + quoted(path))
{
    const std::string &what = m_what;
    // Comes before the test for a score, so that audio files and scores get the same messages for
    // a missing, unreadable or empty file.
    checkReadable(path, what);
    if (isMidiFile(path)) {
        // A score leaves m_file null and m_interleaved unsized, so code that serves all inputs has
        // to test m_score before it goes near readFrames.
        openScore();
        return;
    }

    SF_INFO info;
    // sf_open expects a zero format field when it opens a file for reading.
    std::memset(&info, 0, sizeof info);
    {
        DecoderMessageScope scope(m_decoderLines);
        m_file.reset(sf_open(path.c_str(), SFM_READ, &info));
    }
    if (!m_file) {
        // A failed open leaves no handle, so the null handle is asked for the error of the last
        // open.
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
    m_fileFormat = info.format;
    // A length of SF_COUNT_MAX is libsndfile's way of saying that it found
    // no end to the stream (an Ogg file cut short).
    m_lengthKnown = info.frames != SF_COUNT_MAX;
    // An unknown length becomes 0, which expectedOutputFrames then returns too; checkEnd treats
    // such a file as cut short wherever it stops.
    m_fileFrames = m_lengthKnown ? info.frames : 0;
    m_declaredFrames = declaredFramesFromLog(m_file.get(), info, m_fileFrames);
    m_outputRate = m_fileRate;
    m_interleaved.resize(chunkFrames * size_t(m_channels));
}

// Takes the description of the samples, not a converted copy: readFrames fetches them through the
// data pointer, so they must stay in place for as long as the input is read. The null m_file is
// what marks this kind of input.
AudioInput::AudioInput(const SampleArray &samples, const std::string &role, const std::string &name) :
    m_role(role),
    m_what(name),
    m_array(samples)
{
    m_fileRate = samples.rateHz;
    m_channels = samples.channels;
    m_fileFrames = samples.frames;
    m_declaredFrames = samples.frames;
    m_outputRate = m_fileRate;
    m_interleaved.resize(chunkFrames * size_t(m_channels));
}

AudioInput::~AudioInput() = default;

// Up to count frames into m_interleaved, from the file or the array.
size_t
AudioInput::readFrames(size_t count)
{
    if (m_file) {
        DecoderMessageScope scope(m_decoderLines);
        const sf_count_t got = sf_readf_float(m_file.get(), m_interleaved.data(), sf_count_t(count));
        // A negative count is passed on as no frames, which readMono takes for the end; checkEnd
        // then asks libsndfile whether there was an error.
        return got < 0 ? 0 : size_t(got);
    }
    const int64_t first = m_framesDecoded;
    // Clipped to the frames left, so at the end of the array this is 0.
    const size_t n = size_t(std::min<int64_t>(int64_t(count), m_array.frames - first));
    const char *base = static_cast<const char *>(m_array.data);
    float *out = m_interleaved.data();
    for (size_t i = 0; i < n; ++i) {
        // Strides are in bytes and independent of each other. Interleaved stereo floats have a
        // frame stride of 8 and a channel stride of 4; with one channel stored after the other,
        // the frame stride is 4 and the channel stride is one channel's whole length.
        const char *frame = base + (first + int64_t(i)) * m_array.frameStride;
        for (int c = 0; c < m_channels; ++c) {
            const char *p = frame + c * m_array.channelStride;
            float v;
            switch (m_array.type) {
            // Copied with memcpy because arbitrary strides may leave a sample unaligned for its
            // type.
            case SampleArray::Type::Float32: std::memcpy(&v, p, sizeof v); break;
            case SampleArray::Type::Float64: {
                double d;
                std::memcpy(&d, p, sizeof d);
                v = float(d);
                break;
            }
            case SampleArray::Type::Int16: {
                int16_t s;
                std::memcpy(&s, p, sizeof s);
                // -32768 becomes -1.0 and 16384 becomes 0.5.
                v = float(s) * (1.0f / 32768.0f);
                break;
            }
            }
            *out++ = v;
        }
    }
    return n;
}

// Loads the score and checks the sound font at once, so that these problems show on opening, but
// renders nothing: the output rate may still change. The frame count is the score's own length at
// scoreRateHz, without the lead-in.
void
AudioInput::openScore()
{
    m_score = std::make_shared<const Score>(Score::read(m_path, what()));
    checkSoundFont(what());
    m_fileRate = scoreRateHz;
    m_channels = 1;
    m_fileFrames = std::llround(m_score->durationSec() * scoreRateHz);
    m_declaredFrames = m_fileFrames;
    m_outputRate = m_fileRate;
}

// Fills out with what is left of the lead-in and then with rendered samples. With 1000 lead-in
// frames left and a count of 4096, it writes 1000 zeros and asks for 3096 samples. The silence is
// part of the returned count but not of the peak, the sample count or m_framesDecoded.
size_t
AudioInput::readScore(float *out, size_t count)
{
    if (!m_scoreStarted) {
        // A rendering of another rate would be other samples: rendered here.
        if (m_rendered && m_rendered->rateHz() != m_outputRate) m_rendered.reset();
        if (!m_rendered) m_renderer.reset(new ScoreRenderer(m_score, m_outputRate, what()));
        m_leadInLeft = leadInFrames();
        m_scoreStarted = true;
    }
    size_t silent = 0;
    if (m_leadInLeft > 0) {
        silent = size_t(std::min<int64_t>(m_leadInLeft, int64_t(count)));
        std::fill(out, out + silent, 0.0f);
        m_leadInLeft -= int64_t(silent);
        out += silent;
        count -= silent;
    }
    size_t got;
    if (m_rendered) {
        got = m_rendered->read(m_renderedFrom, out, count);
        m_renderedFrom += int64_t(got);
    } else {
        got = m_renderer->render(out, count);
    }
    // In a local, which the samples written cannot alias: kept in a register.
    float peak = m_peak;
    for (size_t i = 0; i < got; ++i) peak = std::max(peak, std::fabs(out[i]));
    m_peak = peak;
    // countedFrames works from the position before this block, so it has to be called before
    // m_framesDecoded moves on.
    m_samplesDecoded += countedFrames(int64_t(got));
    m_framesDecoded += int64_t(got);
    return silent + got;
}

// How many of the next frames lie at or after m_countedFrom. At position 1000 with m_countedFrom
// 1200, a block of 500 counts 300, and a block of 100 gives -100, which is raised to 0.
int64_t
AudioInput::countedFrames(int64_t frames) const
{
    return std::max<int64_t>(0, std::min(frames, m_framesDecoded + frames - m_countedFrom));
}

// Depends on the output rate: 0.5 s is 22050 frames at 44100 Hz.
int64_t
AudioInput::leadInFrames() const
{
    return std::llround(m_leadInSec * m_outputRate);
}

void
AudioInput::setOutputRate(int rateHz)
{
    m_outputRate = rateHz;
    // Dropped first, so that going back to the file's own rate returns read to the direct path.
    m_resampler.reset();
    if (rateHz == m_fileRate || m_score) return;   // a score is rendered at the rate asked for
    int error = 0;
    // One channel is enough, because readMono mixes down before the resampler sees the samples.
    m_resampler.reset(src_new(SRC_SINC_MEDIUM_QUALITY, 1, &error));
    if (!m_resampler) {
        throw Failure("cannot resample " + m_role + ": " + src_strerror(error));
    }
    // Output over input: 48000 Hz to 24000 Hz gives 0.5, so 48000 frames are expected to become
    // 24000.
    m_ratio = double(rateHz) / double(m_fileRate);
    m_pending.resize(chunkFrames);
}

int64_t
AudioInput::expectedOutputFrames() const
{
    if (m_score) return leadInFrames() + std::llround(m_score->durationSec() * m_outputRate);
    if (!m_resampler) return m_fileFrames;
    return int64_t(std::llround(double(m_fileFrames) * m_ratio));
}

// Mixes to one channel at the input's own rate. Fewer than count frames come back only at the end.
// An end that falls exactly on a full chunk goes unnoticed until the next call, which gets 0
// frames and runs checkEnd.
size_t
AudioInput::readMono(float *out, size_t count)
{
    size_t done = 0;
    while (done < count && !m_endChecked) {
        const size_t want = std::min(chunkFrames, count - done);
        const sf_count_t got = sf_count_t(readFrames(want));
        // Averaging keeps the level of a mono file and of identical channels.
        // The peak and the count in locals, which the samples written cannot
        // alias: kept in registers.
        float peak = m_peak;
        int64_t nonFinite = m_nonFinite;
        for (sf_count_t i = 0; i < got; ++i) {
            float *frame = m_interleaved.data() + size_t(i) * size_t(m_channels);
            float sum = 0.0f;
            for (int c = 0; c < m_channels; ++c) {
                // Zeroed before the sum, since a single NaN would spoil the whole mixed frame. It
                // is counted only from m_countedFrom on, as m_samplesDecoded is, so that
                // contentWarnings can compare the two.
                if (!std::isfinite(frame[c])) {
                    if (m_framesDecoded + i >= m_countedFrom) ++nonFinite;
                    frame[c] = 0.0f;
                } else {
                    // Taken per channel before mixing, so two channels that cancel each other in
                    // the mix still register as sound.
                    peak = std::max(peak, std::fabs(frame[c]));
                }
                sum += frame[c];
            }
            out[done + size_t(i)] = sum / float(m_channels);
        }
        m_peak = peak;
        m_nonFinite = nonFinite;
        done += size_t(got);
        m_samplesDecoded += countedFrames(int64_t(got)) * m_channels;
        m_framesDecoded += got;
        if (size_t(got) < want) checkEnd();
    }
    return done;
}

// Formats whose frames sit at fixed places in the file: libsndfile moves
// to any frame of them exactly.
bool
AudioInput::seekable() const
{
    // A resampler carries state from earlier input and a score has to be rendered in order, so
    // neither can jump. An array always can, as its frames are found by index.
    if (m_score || m_resampler || !m_lengthKnown) return false;
    if (!m_file) return true;
    switch (m_fileFormat & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV: case SF_FORMAT_WAVEX: case SF_FORMAT_W64: case SF_FORMAT_RF64:
    case SF_FORMAT_AIFF: case SF_FORMAT_AU: case SF_FORMAT_CAF: case SF_FORMAT_RAW:
        break;
    default:
        return false;
    }
    switch (m_fileFormat & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8: case SF_FORMAT_PCM_U8: case SF_FORMAT_PCM_16: case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32: case SF_FORMAT_FLOAT: case SF_FORMAT_DOUBLE:
        return true;
    default:
        return false;
    }
}

// Drops up to count output frames and returns how many were dropped, fewer only when the input
// ends. Seeking happens only without a resampler, when file frames and output frames are the same.
// Frames passed by seeking are not decoded, so they add nothing to the peak or the counts.
int64_t
AudioInput::skip(int64_t count)
{
    int64_t done = 0;
    // Up to the last frame the file declares; whatever lies past it is
    // read, so that the end is checked as reading finds it.
    if (seekable() && !m_endChecked && m_framesDecoded < m_fileFrames) {
        // A negative count is taken as 0, so the position never moves back.
        const int64_t to = std::min(m_fileFrames, m_framesDecoded + std::max<int64_t>(count, 0));
        bool moved = true;
        if (m_file) {
            DecoderMessageScope scope(m_decoderLines);
            moved = sf_seek(m_file.get(), sf_count_t(to), SEEK_SET) == sf_count_t(to);
        }
        if (moved) {
            done = to - m_framesDecoded;
            m_framesDecoded = to;
        }
    }
    std::vector<float> dropped(chunkFrames);
    // Reads whatever the seek did not cover. In a 10000-frame file at 9000, skipping 2000 seeks
    // over 1000, then a read gets nothing and checks the end, and 1000 is returned.
    while (done < count) {
        const size_t got = read(dropped.data(), size_t(std::min<int64_t>(count - done, int64_t(chunkFrames))));
        if (got == 0) break;
        done += int64_t(got);
    }
    return done;
}

std::string
AudioInput::atTime(int64_t frames) const
{
    char text[32];
    // Frames are divided by the file's rate, not the output rate: 66150 at 44100 Hz gives "1.500
    // s".
    std::snprintf(text, sizeof text, "%.3f s", double(frames) / m_fileRate);
    return text;
}

// The stream has ended: whether it ended where the file said it would.
void
AudioInput::checkEnd()
{
    // Set before anything can throw or return, as it stops the loop in readMono and keeps skip
    // from seeking again.
    m_endChecked = true;
    if (!m_file) return;
    const bool decoderFailed = sf_error(m_file.get()) != SF_ERR_NO_ERROR;
    const bool short_ = !m_lengthKnown || m_framesDecoded < m_declaredFrames;
    // The length is right and decoding did not fail, so lines from the decoder lead to a single
    // warning with their number and the first of them.
    if (!decoderFailed && !short_) {
        if (!m_decoderLines.empty()) {
            m_warnings.push_back(what() + ": the decoder reported " +
                                 (m_decoderLines.size() == 1 ? std::string("a problem")
                                                             : std::to_string(m_decoderLines.size()) + " problems") +
                                 ", the first: " + decoderProblem(m_decoderLines.front()));
        }
        return;
    }
    std::string problem = what() + " is truncated or corrupt: decoding stopped at " + atTime(m_framesDecoded);
    problem += m_lengthKnown ? " of " + atTime(m_declaredFrames) : ", and the file has no end";
    if (decoderFailed) problem += " (" + decoderText(sf_strerror(m_file.get())) + ")";
    if (!m_allowTruncated) {
        throw Failure(problem + (m_truncatedAdvice.empty() ? "" : "; " + m_truncatedAdvice));
    }
    m_warnings.push_back(problem + "; aligning what was read");
    // From here on expectedOutputFrames reflects what was really read.
    m_fileFrames = m_framesDecoded;
}

size_t
AudioInput::read(float *out, size_t count)
{
    if (m_score) return readScore(out, count);
    if (!m_resampler) return readMono(out, count);

    size_t produced = 0;
    while (produced < count && !m_outputEnded) {
        // Refilled only when used up, because src_process may take just part of the input and the
        // rest has to be offered again.
        if (m_pendingPos == m_pendingLen && !m_inputEnded) {
            m_pendingLen = readMono(m_pending.data(), m_pending.size());
            m_pendingPos = 0;
            // readMono falls short only at the end. If the last chunk was exactly full, the next
            // refill returns 0 and sets this.
            if (m_pendingLen < m_pending.size()) m_inputEnded = true;
        }
        SRC_DATA data;
        std::memset(&data, 0, sizeof data);
        data.data_in = m_pending.data() + m_pendingPos;
        data.input_frames = long(m_pendingLen - m_pendingPos);
        data.data_out = out + produced;
        data.output_frames = long(count - produced);
        data.src_ratio = m_ratio;
        // Tells the resampler that no more input follows, so that it gives out the samples it
        // still holds back.
        data.end_of_input = m_inputEnded ? 1 : 0;
        const int error = src_process(m_resampler.get(), &data);
        if (error) {
            throw Failure("cannot resample " + m_what + ": " +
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

namespace {

// Peaks below this (-60 dBFS) are taken for a recording with no sound in it.
const float silenceLevel = 0.001f;

}

std::vector<std::string>
contentWarnings(const AudioInput &input, const std::string &consequence)
{
    return contentWarnings(input.what(), input.samplesDecoded(), input.nonFiniteSamples(), input.peakLevel(),
                           consequence);
}

std::vector<std::string>
contentWarnings(const std::string &what, int64_t samplesDecoded, int64_t nonFiniteSamples, float peakLevel,
                const std::string &consequence)
{
    std::vector<std::string> warnings;
    const std::string meaningless = ": " + consequence;
    // Returns early because the peak leaves such samples out and would add a second warning about
    // silence. The test for more than 0 keeps an input with nothing decoded from matching as 0 ==
    // 0.
    if (samplesDecoded > 0 && nonFiniteSamples == samplesDecoded) {
        warnings.push_back(what + " holds no numbers (every sample is NaN or infinite)" + meaningless);
        return warnings;
    }
    if (nonFiniteSamples > 0) {
        warnings.push_back(what + " has " + std::to_string(nonFiniteSamples) +
                           " samples that are NaN or infinite; they were read as silence");
    }
    // Exact zero is told apart from very quiet sound: a peak of 0.0005, about -66 dBFS, gets the
    // second message, and one of exactly silenceLevel gets none. Either can follow the warning
    // about NaN samples above.
    if (peakLevel == 0.0f) {
        warnings.push_back(what + " is digital silence" + meaningless);
    } else if (peakLevel < silenceLevel) {
        warnings.push_back(what + " has no sound above -60 dBFS" + meaningless);
    }
    return warnings;
}

}
