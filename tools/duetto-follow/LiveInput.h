#ifndef DUETTO_FOLLOW_LIVEINPUT_H
#define DUETTO_FOLLOW_LIVEINPUT_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct SRC_STATE_tag SRC_STATE;

namespace duetto { class AudioInput; }

namespace duetto::follow {

// The live side's audio as mono float samples at the analysis rate, handed
// out as it arrives.
class LiveInput {
public:
    virtual ~LiveInput() = default;

    // Starts taking audio in. A live source (standard input, JACK) is read
    // from then on by a thread of its own, and what arrives is kept until
    // read() takes it, however long that is: the reference can be analysed
    // meanwhile and nothing the source sends is lost. A file waits for read().
    virtual void start() { }

    // Waits for audio and fills out with up to count samples; returns how
    // many, 0 only at the end of the input or once stop() was called.
    // Throws Failure when the input fails (after the audio that came before).
    virtual size_t read(float *out, size_t count) = 0;

    // Ends the input early: read() returns 0 from now on, without waiting.
    // Safe from any thread.
    virtual void stop() = 0;

    // After the end: a one-line warning about how the input ended (a
    // partial sample frame), or empty.
    virtual std::string endWarning() const { return std::string(); }

    // What is followed, for the ready line ("standard input").
    virtual std::string description() const = 0;
};

// Raw little-endian PCM.
enum class RawFormat { S16, F32 };

// An audio file, read as fast as it goes or, with realtime, no faster than
// it would play.
std::unique_ptr<LiveInput> openLiveFile(std::unique_ptr<duetto::AudioInput> file, bool realtime);

// Raw PCM on file descriptor fd (standard input): interleaved frames of
// channels samples at rateHz, mixed to mono by averaging and resampled to
// outputRateHz. A WAV header at the start is read, and its format used;
// any other audio file's header (FLAC, Ogg, AIFF, ...) is refused, as is an
// input that ends before any audio. Reads nothing until start().
std::unique_ptr<LiveInput> openRawInput(int fd, RawFormat format, int rateHz, int channels,
                                        int outputRateHz);

// Converts mono audio from one rate to another a piece at a time
// (libsamplerate, the quality duetto-align resamples with).
class StreamResampler {
public:
    StreamResampler(int fromRateHz, int toRateHz);
    ~StreamResampler();
    StreamResampler(const StreamResampler &) = delete;
    StreamResampler &operator=(const StreamResampler &) = delete;

    // Converts in[0 .. count-1] (and, with last, flushes the converter's
    // tail) and appends the result to out.
    void process(const float *in, size_t count, bool last, std::vector<float> &out);

private:
    struct Deleter { void operator()(SRC_STATE *s) const; };
    std::unique_ptr<SRC_STATE, Deleter> m_state;
    double m_ratio;
};

// Samples handed from the thread that takes a live source in to the one
// that follows it. Until the follower first takes samples (while the
// reference is analysed), the queue holds as much as a source playing in
// real time can have sent, half as much again, so that none of it is lost;
// from then on, that much as it was when following began, and at least
// 2 s. A source faster than real time (a file through a pipe) is held up
// at that bound rather than taking memory that grows with it.
class SampleQueue {
public:
    explicit SampleQueue(int rateHz);

    // The producer's side: more samples (waits while the queue is full);
    // then the end, with a failure's message if the source failed.
    void push(const float *samples, size_t count);
    void end(const std::string &failure = std::string());

    // The consumer's side: waits for samples and takes up to count; 0 at
    // the end or once stopped. Throws Failure with the source's failure
    // once the samples before it are taken.
    size_t pop(float *out, size_t count);

    // From any thread: pop() returns 0 from now on.
    void stop();
    bool stopped() const;

private:
    size_t capacity(std::chrono::steady_clock::time_point now) const;

    mutable std::mutex m_lock;
    std::condition_variable m_changed;   // for the consumer
    std::condition_variable m_room;      // for the producer
    int m_rateHz;
    std::chrono::steady_clock::time_point m_created;
    double m_heldSec = -1;               // from creation to the first pop; -1 before it
    std::vector<float> m_samples;
    size_t m_taken = 0;          // samples of m_samples already popped
    bool m_ended = false;
    bool m_stopped = false;
    std::string m_failure;
};

}

#endif
