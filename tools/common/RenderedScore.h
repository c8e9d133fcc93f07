#ifndef DUETTO_TOOLS_RENDEREDSCORE_H
#define DUETTO_TOOLS_RENDEREDSCORE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace duetto {

class Score;
class ScoreRenderer;

// A score's rendering at one rate, kept as it is made, so that readers of
// the same score one after another (the windows of a long pair, each
// opening its inputs afresh and passing over what lies before its start)
// have it rendered once instead of each from the score's start. The
// samples are those one ScoreRenderer gives, in order. Readers may be on
// different threads; each read is whole under a lock.
class RenderedScore {
public:
    // what names the score in the renderer's messages.
    RenderedScore(std::shared_ptr<const Score> score, int rateHz, std::string what);
    ~RenderedScore();
    RenderedScore(const RenderedScore &) = delete;
    RenderedScore &operator=(const RenderedScore &) = delete;

    int rateHz() const { return m_rate; }
    const std::shared_ptr<const Score> &score() const { return m_score; }

    // Copies into out up to count samples of the rendering from sample from
    // on, rendering what is not yet made; returns how many (fewer only at
    // the rendering's end).
    size_t read(int64_t from, float *out, size_t count);

private:
    std::mutex m_mutex;
    std::shared_ptr<const Score> m_score;
    int m_rate;
    std::string m_what;
    std::unique_ptr<ScoreRenderer> m_renderer;   // made at the first read
    std::vector<float> m_samples;                // everything rendered so far
    bool m_ended = false;
};

}

#endif
