#ifndef DUETTO_ALIGN_SPECTRUMFEED_H
#define DUETTO_ALIGN_SPECTRUMFEED_H

#include "HostSpectrum.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace duetto {

class AudioInput;
class RefinementFeatures;

// The spectra of one input, frame by frame, as the host SDK's input-domain
// adapter would make them from the blocks duetto-align cuts (SpectrumStream:
// block k starts at sample k × step, the last blocks padded with silence).
// The file is decoded and transformed on a thread of its own, which runs up
// to a few hundred frames ahead of the reader, so that decoding and the
// transforms overlap the alignment.
//
// The input belongs to the thread from construction until next() has
// returned null; read its counters only after that. Features given are fed
// every sample as it is read, on a thread of their own, and finished at the
// end of the file; they are complete once the feed is destroyed. Features
// already fed part of the stream (by an earlier feed of the same input
// from its start, or from a sample no later than the features' end) are
// fed only the samples after that part, and are never finished twice: a
// run of feeds over overlapping parts of one input makes them as one feed
// of the whole input would.
class SpectrumFeed {
public:
    // The feed starts skipSamples samples after where the input stands
    // (passed over on the thread: AudioInput::skip), and with maxSamples of
    // 0 or more, the input ends for the feed after that many samples more.
    SpectrumFeed(AudioInput &input, size_t blockSize, size_t stepSize,
                 HostSpectrum::Transform transform, RefinementFeatures *features = nullptr,
                 int64_t skipSamples = 0, int64_t maxSamples = -1);
    // Stops the thread if it is still reading.
    ~SpectrumFeed();
    SpectrumFeed(const SpectrumFeed &) = delete;
    SpectrumFeed &operator=(const SpectrumFeed &) = delete;

    // The next frame's spectrum (blockSize + 2 floats), valid until the
    // next call; null once every frame has been given. Rethrows what the
    // reading thread failed with (a decoding error), in place of the frame
    // it could not make.
    const float *next();

private:
    struct Chunk {
        std::vector<float> spectra;   // framesPerChunk spectra, one after another
        size_t frames = 0;            // how many of them are filled
    };

    void read();
    // Hands the chunk being filled over to the reader and waits for a free
    // one; false when the reader is gone instead.
    bool publish();

    AudioInput &m_input;
    const size_t m_spectrumSize;
    const size_t m_step;
    const HostSpectrum::Transform m_transform;
    RefinementFeatures *const m_features;
    const int64_t m_featuresFrom;     // the first sample of the stream the features are still to be fed
    const bool m_featuresDone;        // finished by an earlier feed
    const int64_t m_skipSamples;
    const int64_t m_maxSamples;

    std::vector<Chunk> m_chunks;   // a ring: the thread fills, the reader empties
    std::mutex m_mutex;
    std::condition_variable m_changed;
    size_t m_filled = 0;           // chunks handed over so far (guarded)
    size_t m_emptied = 0;          // chunks the reader is done with (guarded)
    bool m_ended = false;          // the thread has handed over its last chunk (guarded)
    bool m_stop = false;           // the reader is gone (guarded)
    std::exception_ptr m_error;    // what the thread failed with (guarded)

    size_t m_taken = 0;            // frames taken from the reader's chunk (reader only)
    bool m_holding = false;        // the reader is in chunk m_emptied (reader only)

    // The features' thread takes the samples over in blocks, a bounded
    // queue of them; an empty block ends the file.
    void makeFeatures();
    void handOver(std::vector<float> block);
    std::mutex m_featureMutex;
    std::condition_variable m_featureChanged;
    std::deque<std::vector<float>> m_featureQueue;   // guarded by m_featureMutex
    bool m_featureStop = false;                      // guarded by m_featureMutex
    std::thread m_featureThread;

    std::thread m_thread;          // last: started once everything above is set
};

}

#endif
