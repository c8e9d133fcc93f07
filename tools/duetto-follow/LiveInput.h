#ifndef DUETTO_FOLLOW_LIVEINPUT_H
#define DUETTO_FOLLOW_LIVEINPUT_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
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

    // Waits for audio and fills out with up to count samples; returns how
    // many, 0 only at the end of the input. Throws Failure on a read error.
    virtual size_t read(float *out, size_t count) = 0;

    // After the end: a one-line warning about how the input ended (a
    // partial sample frame), or empty.
    virtual std::string endWarning() const { return std::string(); }
};

// Raw little-endian PCM.
enum class RawFormat { S16, F32 };

// An audio file, read as fast as it goes or, with realtime, no faster than
// it would play.
std::unique_ptr<LiveInput> openLiveFile(std::unique_ptr<duetto::AudioInput> file, bool realtime);

// Raw PCM on file descriptor fd (standard input): interleaved frames of
// channels samples at rateHz, mixed to mono by averaging and resampled to
// outputRateHz. Reads nothing until the first read().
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

}

#endif
