/*
 * Supplies mono live samples from an audio file, or from raw PCM or a WAV stream on a file
 * descriptor. File input is read on the caller's thread, paced to real time if asked. Descriptor
 * input has its own thread, which waits for bytes, recognises a WAV header, mixes whole frames to
 * mono, resamples if needed and pushes into a SampleQueue that read() pops from. The queue bounds
 * what waits between the threads and carries an end, a failure or a stop across. StreamResampler
 * keeps its state between calls, so a stream can arrive in pieces.
 */
#include "LiveInput.h"

#include "AnalysisSettings.h"
#include "AudioInput.h"
#include "DuettoRules.h"
#include "Failure.h"

#include <samplerate.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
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
        if (m_stopped) return 0;
        if (m_realtime) {
            // Samples are handed out no sooner than they would have been
            // played from the start of the first read.
            if (m_delivered == 0) m_start = std::chrono::steady_clock::now();
            // The due time comes from the total handed out, not from the previous call, so small
            // delays do not add up. After 88200 samples at 44100 Hz the next read returns no
            // sooner than 2 s after the first began.
            const double dueSec = double(m_delivered) / m_file->outputRate();
            std::this_thread::sleep_until(
                m_start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(dueSec)));
            // stop() does not cut the sleep short, so the flag is looked at again after it.
            if (m_stopped) return 0;
        }
        const size_t got = m_file->read(out, count);
        m_delivered += int64_t(got);
        return got;
    }

    void stop() override { m_stopped = true; }

    std::string description() const override { return "live " + duetto::quoted(m_file->path()); }

private:
    std::unique_ptr<duetto::AudioInput> m_file;
    bool m_realtime;
    std::atomic<bool> m_stopped { false };
    int64_t m_delivered = 0;
    std::chrono::steady_clock::time_point m_start;
};

// Combining the bytes by value makes the result independent of the machine's byte order: 44 AC 00
// 00 in hex gives 0xAC44, which is 44100. The casts keep a high top byte from overflowing a signed
// int.
uint32_t little32(const unsigned char *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t little16(const unsigned char *p)
{
    return uint16_t(p[0] | p[1] << 8);
}

// What the first bytes of standard input say it holds.
struct Container {
    // NeedMore makes take() keep its bytes and ask again when more have come; Raw and Wav are
    // final.
    enum class Kind { NeedMore, Raw, Wav } kind = Kind::NeedMore;
    size_t headerBytes = 0;      // Wav: where the samples start
    uint64_t dataBytes = 0;      // Wav: bytes of samples, 0 when the header does not say
    RawFormat format = RawFormat::S16;
    int rateHz = 0;
    int channels = 0;
};

// A WAV header needs no more than this to reach its samples.
const size_t wavHeaderLimit = 1 << 20;

// Throws Failure for an audio file's header that is not a WAV one, or a
// WAV of samples that cannot be read raw.
Container recognise(const unsigned char *b, size_t n, bool atEnd)
{
    Container c;
    // Twelve bytes cover the RIFF and WAVE marks and the magics below. A shorter input that has
    // ended has nothing more to wait for and is judged as it is.
    if (n < 12 && !atEnd) return c;
    auto starts = [&](const char *magic) {
        const size_t len = std::strlen(magic);
        return n >= len && std::memcmp(b, magic, len) == 0;
    };
    struct Named { const char *magic; const char *what; };
    const Named others[] = {
        { "fLaC", "a FLAC file" }, { "OggS", "an Ogg file" }, { "FORM", "an AIFF file" },
        { "RF64", "an RF64 file" }, { ".snd", "an AU file" }, { "ID3", "an MP3 file" },
        { "caff", "a CAF file" },
    };
    // Raw samples carry no mark of their own, so whatever is not recognised counts as raw. These
    // formats are refused first, or their coded bytes would be read as samples.
    for (const Named &o : others) {
        if (starts(o.magic)) {
            throw Failure(std::string("standard input holds ") + o.what + ", not raw PCM: give the "
                          "file's name as LIVE, or decode it to raw samples first");
        }
    }
    if (!(starts("RIFF") && n >= 12 && std::memcmp(b + 8, "WAVE", 4) == 0)) {
        c.kind = Container::Kind::Raw;
        return c;
    }
    bool haveFormat = false;
    size_t at = 12;
    // Each call walks the chunks again from the first, so nothing has to be remembered between
    // calls. The loop ends when the next chunk's 8-byte head has not arrived.
    while (at + 8 <= n) {
        const uint32_t size = little32(b + at + 4);
        if (std::memcmp(b + at, "data", 4) == 0) {
            if (!haveFormat) throw Failure("standard input is a WAV file whose samples come before their format");
            c.kind = Container::Kind::Wav;
            c.headerBytes = at + 8;
            // Streamed WAVs (arecord's) give no size, or the largest there is.
            c.dataBytes = size == 0 || size >= 0x7ffff000u ? 0 : size;
            return c;
        }
        if (std::memcmp(b + at, "fmt ", 4) == 0) {
            // The fields read below lie in the chunk's first 16 bytes, so the walk waits until
            // those are there.
            if (at + 8 + 16 > n) break;
            const unsigned char *f = b + at + 8;
            uint16_t tag = little16(f);
            // A chunk of at least 40 bytes tagged 0xfffe holds the real tag 24 bytes in, so 16-bit
            // integers and 32-bit floats stored that way are accepted too.
            if (tag == 0xfffe && size >= 40 && at + 8 + 26 <= n) tag = little16(f + 24);
            c.channels = little16(f + 2);
            c.rateHz = int(little32(f + 4));
            const int bits = little16(f + 14);
            if (tag == 1 && bits == 16) {
                c.format = RawFormat::S16;
            } else if (tag == 3 && bits == 32) {
                c.format = RawFormat::F32;
            } else {
                throw Failure("standard input is a WAV file of " + std::to_string(bits) + "-bit " +
                              (tag == 3 ? "floats" : tag == 1 ? "integers" : "coded samples") +
                              ": only 16-bit integers and 32-bit floats are read from standard input");
            }
            if (c.channels < 1 || c.channels > 64) {
                throw Failure("standard input is a WAV file of " + std::to_string(c.channels) +
                              " channels, not 1 to 64");
            }
            if (c.rateHz < int(sampleRateMin)) {
                throw Failure("standard input is a WAV file at " + std::to_string(c.rateHz) + " Hz, below the " +
                              std::to_string(int(sampleRateMin)) + " Hz the analysis needs");
            }
            haveFormat = true;
        }
        // Chunks are padded to an even length: one of 27 bytes moves on by 8 + 27 + 1 = 36. The
        // result may lie past the bytes at hand, which ends the loop until more arrive.
        at += 8 + size_t(size) + (size & 1);
    }
    if (atEnd) throw Failure("standard input is a WAV file that ends inside its header");
    // Without this limit a header that never reaches its samples would make the buffer grow for as
    // long as input comes.
    if (n >= wavHeaderLimit) {
        throw Failure("standard input starts as a WAV file, but its first 1 MB holds no samples");
    }
    return c;
}

// The format, rate and channels given to the constructor hold for raw input; a WAV header replaces
// them. Once start() has run, the parsing state belongs to the reading thread, and the caller gets
// its samples through the queue.
class RawLive : public LiveInput {
public:
    RawLive(int fd, RawFormat format, int rateHz, int channels, int outputRateHz) :
        m_fd(fd),
        m_format(format),
        m_rateHz(rateHz),
        m_channels(channels),
        m_outputRateHz(outputRateHz),
        m_bytes(16384),
        m_queue(outputRateHz)
    {
        // poll() waits on descriptors, so stop() needs one to wake it: the reading thread polls
        // this pipe beside the input.
        if (::pipe2(m_wake, O_CLOEXEC) != 0) {
            throw Failure(std::string("cannot wait for standard input: ") + std::strerror(errno));
        }
    }

    ~RawLive() override {
        stop();
        // Joined before the pipe is closed, since the thread may still be polling it.
        if (m_thread.joinable()) m_thread.join();
        ::close(m_wake[0]);
        ::close(m_wake[1]);
    }

    void start() override {
        m_thread = std::thread([this] { readAll(); });
    }

    size_t read(float *out, size_t count) override { return m_queue.pop(out, count); }

    void stop() override {
        // The reading thread can be blocked in two places, so both are released: push() by the
        // queue, poll() by the pipe. The byte is never read back, so later polls return at once
        // too, and stopping twice does no harm.
        m_queue.stop();
        const char byte = 0;
        while (::write(m_wake[1], &byte, 1) < 0 && errno == EINTR) { }
    }

    std::string endWarning() const override {
        // Worth asking once read() has reported the end: m_stray is set before the queue is ended.
        if (m_stray == 0) return std::string();
        return "standard input ended inside a sample frame: the last " + std::to_string(m_stray) +
               (m_stray == 1 ? " byte was" : " bytes were") + " ignored";
    }

    std::string description() const override { return "standard input"; }

private:
    // The reading thread: everything that arrives, until the end, a
    // failure or stop().
    void readAll() {
        try {
            for (;;) {
                struct pollfd fds[2] = { { m_fd, POLLIN, 0 }, { m_wake[0], POLLIN, 0 } };
                if (::poll(fds, 2, -1) < 0) {
                    if (errno == EINTR) continue;
                    throw Failure(std::string("cannot wait for standard input: ") + std::strerror(errno));
                }
                // Looked at before the input, so that a stop wins when both are ready.
                if (fds[1].revents) return;
                if (fds[0].revents & POLLNVAL) throw Failure("standard input is closed");
                // Once the format is known less than one frame is held over, so it is an
                // unfinished header that fills the buffer. Doubling from 16384 bytes reaches 1 MB
                // in six steps, where recognise() gives up.
                if (m_held == m_bytes.size()) m_bytes.resize(m_bytes.size() * 2);   // a header
                const ssize_t got = ::read(m_fd, m_bytes.data() + m_held, m_bytes.size() - m_held);
                if (got < 0) {
                    // Nothing was read, so the loop goes back to poll() rather than treating this
                    // as the end.
                    if (errno == EINTR || errno == EAGAIN) continue;
                    throw Failure(std::string("cannot read standard input: ") + std::strerror(errno));
                }
                if (got == 0) {
                    // This last take() brings out the resampler's tail, so it has to come before
                    // the queue is ended.
                    take(0, true);
                    m_queue.end();
                    return;
                }
                take(size_t(got), false);
            }
        } catch (...) {
            // The message is kept in the queue, and read() throws it on the caller's thread after
            // the samples that came before.
            m_queue.end(duetto::currentErrorMessage());
        }
    }

    // got more bytes have arrived after the m_held ones (0 at the end).
    void take(size_t got, bool atEnd) {
        size_t total = m_held + got;
        // m_totalBytes counts the earlier arrivals, so this catches an input without a single
        // byte, not one that merely ends.
        if (atEnd && m_totalBytes + total == 0) throw Failure("standard input ended before any audio arrived");
        m_totalBytes += got;
        size_t from = 0;
        if (!m_formatKnown) {
            // Judged from the first byte each time, the held bytes and the new ones together, so a
            // header split over several reads is seen whole.
            const Container c = recognise(m_bytes.data(), total, atEnd);
            if (c.kind == Container::Kind::NeedMore) {
                m_held = total;
                return;
            }
            if (c.kind == Container::Kind::Wav) {
                from = c.headerBytes;
                m_dataLeft = c.dataBytes;
                m_format = c.format;
                m_rateHz = c.rateHz;
                m_channels = c.channels;
            }
            m_formatKnown = true;
            // Two channels of 16-bit samples make 4 bytes a frame, two of 32-bit floats 8.
            m_bytesPerFrame = (m_format == RawFormat::S16 ? 2 : 4) * size_t(m_channels);
            // Made here and not in the constructor, because a WAV header may have changed the
            // rate.
            if (m_rateHz != m_outputRateHz) m_resampler.reset(new StreamResampler(m_rateHz, m_outputRateHz));
            if (from > total) from = total;
        }
        size_t usable = total - from;
        if (m_dataLeft > 0) {
            // The header says where the samples end; what follows them is not audio.
            usable = size_t(std::min<uint64_t>(usable, m_dataLeft));
            m_dataLeft -= usable;
            if (m_dataLeft == 0) m_dataEnded = true;
        } else if (m_dataEnded) {
            usable = 0;
        }
        // Whole frames only: 4098 bytes in frames of 4 give 1024 frames, and 2 bytes stay for the
        // next call.
        const size_t frames = usable / m_bytesPerFrame;
        m_mono.resize(frames);
        for (size_t f = 0; f < frames; ++f) m_mono[f] = frameValue(m_bytes.data() + from + f * m_bytesPerFrame);
        const size_t consumed = from + frames * m_bytesPerFrame;
        m_held = m_dataEnded ? 0 : total - consumed;
        if (atEnd) m_stray = m_held;
        // The leftover moves to the front, where the next read appends to it. This comes after the
        // frames are converted, since it overwrites them; the two ranges can overlap, hence
        // memmove.
        if (m_held) std::memmove(m_bytes.data(), m_bytes.data() + consumed, m_held);
        m_ready.clear();
        if (m_resampler) {
            // Called even without new frames, since at the end this call is what brings out the
            // converter's tail.
            m_resampler->process(m_mono.data(), m_mono.size(), atEnd, m_ready);
            m_queue.push(m_ready.data(), m_ready.size());
        } else {
            m_queue.push(m_mono.data(), m_mono.size());
        }
    }

    // Averaging keeps the level of identical channels, as for files.
    float frameValue(const unsigned char *p) const {
        float sum = 0.0f;
        // The frame's size divided by the channels is one sample's size. Two channels at 0.5 give
        // 0.5, where a plain sum would give 1.0.
        for (int c = 0; c < m_channels; ++c) sum += sampleValue(p + c * (m_bytesPerFrame / size_t(m_channels)));
        return sum / float(m_channels);
    }

    float sampleValue(const unsigned char *p) const {
        if (m_format == RawFormat::S16) {
            const int16_t v = int16_t(little16(p));
            // -32768 becomes exactly -1, and 32767 just under 1.
            return float(v) / 32768.0f;
        }
        const uint32_t bits = little32(p);
        float v;
        // The bits are copied, not converted to a number; memcpy is a defined way to read them as
        // a float.
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }

    int m_fd;
    int m_wake[2] = { -1, -1 };           // written to by stop(), to end the reading thread's wait
    RawFormat m_format;
    int m_rateHz;
    int m_channels;
    int m_outputRateHz;
    size_t m_bytesPerFrame = 0;
    bool m_formatKnown = false;
    uint64_t m_dataLeft = 0;              // bytes of samples a WAV header still promises; 0: to the end
    bool m_dataEnded = false;             // a WAV's samples have all come
    uint64_t m_totalBytes = 0;
    std::vector<unsigned char> m_bytes;   // raw input; the first m_held bytes are not used yet
    size_t m_held = 0;
    size_t m_stray = 0;                   // bytes of a partial frame at the end
    std::vector<float> m_mono;
    std::vector<float> m_ready;
    std::unique_ptr<StreamResampler> m_resampler;
    SampleQueue m_queue;
    std::thread m_thread;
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

// The queue's clock starts here: the time from now to the first pop() sets how much it may hold.
SampleQueue::SampleQueue(int rateHz) :
    m_rateHz(rateHz),
    m_created(std::chrono::steady_clock::now())
{
}

size_t
SampleQueue::capacity(std::chrono::steady_clock::time_point now) const
{
    // A reader that starts late finds a longer backlog, so the limit grows with its delay. At
    // 44100 Hz, 1 s of delay gives the minimum of 2 s, 88200 samples; 10 s give 15 s, 661500
    // samples. A negative m_heldSec means that no pop() has come yet.
    const double heldSec =
        m_heldSec >= 0 ? m_heldSec : std::chrono::duration<double>(now - m_created).count();
    return size_t(std::max(2.0, 1.5 * heldSec) * m_rateHz);
}

void
SampleQueue::push(const float *samples, size_t count)
{
    if (count == 0) return;
    {
        std::unique_lock<std::mutex> guard(m_lock);
        // Before the first pop the capacity grows with time: looked at again
        // every 50 ms.
        while (!m_stopped && m_samples.size() - m_taken > capacity(std::chrono::steady_clock::now())) {
            m_room.wait_for(guard, std::chrono::milliseconds(50));
        }
        if (m_stopped) return;
        // What has been taken is dropped once it is the larger part.
        if (m_taken > 0 && m_taken >= m_samples.size() / 2) {
            m_samples.erase(m_samples.begin(), m_samples.begin() + long(m_taken));
            m_taken = 0;
        }
        m_samples.insert(m_samples.end(), samples, samples + count);
    }
    m_changed.notify_one();
}

void
SampleQueue::end(const std::string &failure)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Samples already queued stay readable; pop() reports the end or the failure once they are
        // used up.
        m_ended = true;
        m_failure = failure;
    }
    m_changed.notify_one();
}

size_t
SampleQueue::pop(float *out, size_t count)
{
    std::unique_lock<std::mutex> guard(m_lock);
    if (m_heldSec < 0) {
        // Fixed by the first pop(), and the capacity with it, so the limit no longer grows while
        // the reader is at work.
        m_heldSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_created).count();
    }
    m_changed.wait(guard, [&] { return m_stopped || m_ended || m_taken < m_samples.size(); });
    // A stop discards what is still queued, unlike an end.
    if (m_stopped) return 0;
    const size_t n = std::min(count, m_samples.size() - m_taken);
    // With samples left, n is above zero and they go out first. A normal end has an empty message
    // and returns 0.
    if (n == 0 && !m_failure.empty()) throw Failure(m_failure);
    std::copy(m_samples.begin() + long(m_taken), m_samples.begin() + long(m_taken + n), out);
    m_taken += n;
    // Released before the notify, so the woken push() does not run into a lock still held here.
    guard.unlock();
    m_room.notify_one();
    return n;
}

void
SampleQueue::stop()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopped = true;
    }
    // Either side may be waiting, pop() for samples or push() for room, so both are woken.
    m_changed.notify_all();
    m_room.notify_all();
}

bool
SampleQueue::stopped() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_stopped;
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
    // One channel, since the callers mix to mono first.
    m_state.reset(src_new(SRC_SINC_MEDIUM_QUALITY, 1, &error));
    if (!m_state) throw Failure(std::string("cannot resample the live input: ") + src_strerror(error));
}

StreamResampler::~StreamResampler() = default;

void
StreamResampler::process(const float *in, size_t count, bool last, std::vector<float> &out)
{
    // A working size, not a limit: 480 samples at a ratio of 0.5 get 240 + 64 = 304 places, and
    // the loop goes round again if the converter has not taken all its input.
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
        // Tells the converter that no more input follows, so that it gives out what it held back.
        // A call with last set therefore has to be the final one for its stream.
        data.end_of_input = last ? 1 : 0;
        const int error = src_process(m_state.get(), &data);
        if (error) throw Failure(std::string("cannot resample the live input: ") + src_strerror(error));
        used += size_t(data.input_frames_used);
        // Appended after what out already holds, so callers clear it between blocks.
        out.insert(out.end(), buffer.begin(), buffer.begin() + data.output_frames_gen);
        // Done once the input is taken and, at the end, the tail is out.
        if (used == count && (!last || data.output_frames_gen == 0)) break;
    }
}

}
