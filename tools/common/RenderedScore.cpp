#include "RenderedScore.h"

#include "ScoreAudio.h"

#include <algorithm>

namespace duetto {

namespace {

// Rendered at least this much at a time, so that small reads do not wake
// the renderer's parts for a few samples each.
const size_t renderChunk = 1 << 16;

}

RenderedScore::RenderedScore(std::shared_ptr<const Score> score, int rateHz, std::string what) :
    m_score(std::move(score)),
    m_rate(rateHz),
    m_what(std::move(what))
{
}

RenderedScore::~RenderedScore() = default;

size_t
RenderedScore::read(int64_t from, float *out, size_t count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const size_t start = size_t(std::max<int64_t>(from, 0));
    while (!m_ended && m_samples.size() < start + count) {
        if (!m_renderer) {
            m_renderer.reset(new ScoreRenderer(m_score, m_rate, m_what));
            // At once, so that growing never holds two copies.
            m_samples.reserve(size_t(m_renderer->totalFrames()));
        }
        const size_t before = m_samples.size();
        const size_t wanted = std::max(renderChunk, start + count - before);
        m_samples.resize(before + wanted);
        const size_t got = m_renderer->render(m_samples.data() + before, wanted);
        m_samples.resize(before + got);
        if (got < wanted) {
            m_ended = true;
            m_renderer.reset();
        }
    }
    if (start >= m_samples.size()) return 0;
    const size_t n = std::min(count, m_samples.size() - start);
    std::copy(m_samples.begin() + long(start), m_samples.begin() + long(start + n), out);
    return n;
}

}
