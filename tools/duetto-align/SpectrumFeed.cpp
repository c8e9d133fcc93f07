#include "SpectrumFeed.h"

#include "AudioInput.h"
#include "Refinement.h"

#include <algorithm>
#include <cstring>

namespace duetto {

namespace {

// 16 chunks of 64 spectra of 2050 floats: about 8 MiB per input, some 20 s
// of audio ahead of the alignment at most.
const size_t chunkCount = 16;
const size_t framesPerChunk = 64;
const size_t samplesPerRead = 8192;
// Blocks of samples the features' thread may fall behind by: about 12 s.
const size_t featureBlocks = 64;

}

SpectrumFeed::SpectrumFeed(AudioInput &input, size_t blockSize, size_t stepSize,
                           HostSpectrum::Transform transform, RefinementFeatures *features,
                           int64_t skipSamples, int64_t maxSamples) :
    m_input(input),
    m_spectrumSize(blockSize + 2),
    m_step(stepSize),
    m_transform(transform),
    m_features(features),
    m_featuresFrom(features ? features->samplesPushed() : 0),
    m_featuresDone(features && features->finished()),
    m_skipSamples(skipSamples),
    m_maxSamples(maxSamples),
    m_chunks(chunkCount)
{
    for (Chunk &c : m_chunks) c.spectra.resize(framesPerChunk * m_spectrumSize);
    if (m_features && !m_featuresDone) m_featureThread = std::thread([this] { makeFeatures(); });
    m_thread = std::thread([this] { read(); });
}

SpectrumFeed::~SpectrumFeed()
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
    if (m_featureThread.joinable()) {
        {
            std::lock_guard<std::mutex> guard(m_featureMutex);
            m_featureStop = true;
        }
        m_featureChanged.notify_all();
        m_featureThread.join();
    }
}

void
SpectrumFeed::handOver(std::vector<float> block)
{
    std::unique_lock<std::mutex> lock(m_featureMutex);
    m_featureChanged.wait(lock, [this] { return m_featureStop || m_featureQueue.size() < featureBlocks; });
    m_featureQueue.push_back(std::move(block));
    m_featureChanged.notify_all();
}

void
SpectrumFeed::makeFeatures()
{
    for (;;) {
        std::vector<float> block;
        {
            std::unique_lock<std::mutex> lock(m_featureMutex);
            m_featureChanged.wait(lock, [this] { return m_featureStop || !m_featureQueue.empty(); });
            if (m_featureQueue.empty()) return;   // stopped with nothing left
            block = std::move(m_featureQueue.front());
            m_featureQueue.pop_front();
        }
        m_featureChanged.notify_all();
        if (block.empty()) {
            m_features->finish();
            return;
        }
        m_features->push(block.data(), block.size());
    }
}

bool
SpectrumFeed::publish()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_filled;
    m_changed.notify_all();
    // The next chunk to fill must be one the reader is done with.
    m_changed.wait(lock, [this] { return m_stop || m_filled - m_emptied < chunkCount; });
    return !m_stop;
}

void
SpectrumFeed::read()
{
    try {
        // Blocks transformed together: the reader takes whole chunks anyway.
        SpectrumStream stream(m_spectrumSize - 2, m_step, m_transform, true);
        // Once the reader is gone there may be no free chunk: nothing more
        // is kept, and the thread ends at its next read.
        bool stopped = false;
        auto keep = [this, &stopped](const float *spectrum, int64_t) {
            if (stopped) return;
            Chunk &chunk = m_chunks[m_filled % chunkCount];
            std::memcpy(chunk.spectra.data() + chunk.frames * m_spectrumSize, spectrum,
                        m_spectrumSize * sizeof(float));
            if (++chunk.frames == framesPerChunk) stopped = !publish();
        };
        std::vector<float> samples(samplesPerRead);
        int64_t left = m_maxSamples;
        const bool feeding = m_features && !m_featuresDone;
        // Past the input's end there is nothing left to read.
        int64_t at = left != 0 ? m_input.skip(m_skipSamples) : m_skipSamples;
        bool ended = at < m_skipSamples;
        bool more = left != 0 && !ended;
        while (more) {
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                if (m_stop) return;
            }
            const size_t want = left < 0 ? samples.size() : size_t(std::min<int64_t>(left, int64_t(samples.size())));
            const size_t got = m_input.read(samples.data(), want);
            more = got == want;
            ended = !more;
            if (left >= 0) {
                left -= int64_t(got);
                more = more && left > 0;
            }
            stream.push(samples.data(), got, keep);
            // Samples the features were fed before are passed over.
            const size_t fed = size_t(std::min<int64_t>(int64_t(got), std::max<int64_t>(0, m_featuresFrom - at)));
            if (feeding && got > fed) {
                handOver(std::vector<float>(samples.begin() + long(fed), samples.begin() + long(got)));
            }
            at += int64_t(got);
        }
        stream.finish(keep);
        if (feeding && ended) handOver(std::vector<float>());
    } catch (...) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_error = std::current_exception();
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_stop) return;
    // A chunk partly filled, at the end or by a failure, still goes over:
    // its frames come before the failure.
    if (m_chunks[m_filled % chunkCount].frames > 0) ++m_filled;
    m_ended = true;
    m_changed.notify_all();
}

const float *
SpectrumFeed::next()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_holding) {
        Chunk &chunk = m_chunks[m_emptied % chunkCount];
        if (m_taken < chunk.frames) return chunk.spectra.data() + m_spectrumSize * m_taken++;
        chunk.frames = 0;
        ++m_emptied;
        m_holding = false;
        m_changed.notify_all();
    }
    m_changed.wait(lock, [this] { return m_filled > m_emptied || m_ended; });
    if (m_filled == m_emptied) {
        if (m_error) std::rethrow_exception(m_error);
        return nullptr;
    }
    m_holding = true;
    m_taken = 1;
    return m_chunks[m_emptied % chunkCount].spectra.data();
}

}
