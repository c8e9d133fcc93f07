/*
 * Renders a score once into a buffer sized for the whole of it and copies ranges out to readers.
 * read() sets up the renderer, buffer and thread, then sleeps until renderAll() has published
 * enough samples or ended. The mutex guards the progress count and the end, stop and failure
 * state, while samples are written and copied outside it.
 */
#include "RenderedScore.h"

#include "ScoreAudio.h"

#include <algorithm>

namespace duetto {

namespace {

// Made and handed to the readers this much at a time.
const size_t renderChunk = 1 << 16;

}

RenderedScore::RenderedScore(std::shared_ptr<const Score> score, int rateHz, std::string what) :
    m_score(std::move(score)),
    m_rate(rateHz),
    m_what(std::move(what))
{
}

RenderedScore::~RenderedScore()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    // Joined with the mutex released, since renderAll() must take it to see m_stop; a chunk
    // already being rendered is finished first.
    if (m_thread.joinable()) m_thread.join();
}

void
RenderedScore::renderAll()
{
    const size_t total = size_t(m_renderer->totalFrames());
    size_t made = 0;
    try {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_stop) return;
            }
            // Past made the thread alone writes; the readers read below it.
            const size_t wanted = std::min(renderChunk, total - made);
            const size_t got = wanted > 0 ? m_renderer->render(m_samples.get() + made, wanted) : 0;
            made += got;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_made = made;
                // A total of 100000 is published as 65536, then 100000 with the end set.
                m_ended = got < wanted || made == total;
            }
            m_changed.notify_all();
            if (got < wanted || made == total) break;
        }
    } catch (...) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_failure = std::current_exception();
            m_ended = true;
        }
        m_changed.notify_all();
    }
    // The synthesizers' memory is given back as soon as the score is made.
    m_renderer.reset();
}

size_t
RenderedScore::read(int64_t from, float *out, size_t count)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_thread.joinable() && !m_ended) {
        m_renderer.reset(new ScoreRenderer(m_score, m_rate, m_what));
        m_samples.reset(new float[size_t(m_renderer->totalFrames())]);
        // Started last, so that a throw above leaves no thread and the next read tries again.
        m_thread = std::thread([this] { renderAll(); });
    }
    const size_t start = size_t(std::max<int64_t>(from, 0));
    m_changed.wait(lock, [&] { return m_ended || m_made >= start + count; });
    // After a failure every read throws, even for samples made before it.
    if (m_failure) std::rethrow_exception(m_failure);
    if (start >= m_made) return 0;
    const size_t n = std::min(count, m_made - start);
    // Samples below m_made are not written again, so the copy needs no lock.
    lock.unlock();
    std::copy(m_samples.get() + start, m_samples.get() + start + n, out);
    return n;
}

}
