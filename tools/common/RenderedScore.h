#ifndef DUETTO_TOOLS_RENDEREDSCORE_H
#define DUETTO_TOOLS_RENDEREDSCORE_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace duetto {

class Score;
class ScoreRenderer;

// A score's rendering at one rate, kept as it is made, so that readers of
// the same score one after another (the windows of a long pair, each
// opening its inputs afresh and passing over what lies before its start)
// have it rendered once instead of each from the score's start. The
// samples are those one ScoreRenderer gives, in order.
//
// From the first read on, a thread of its own renders the whole score, as
// far ahead of the readers as it gets, so that the rendering goes on while
// the readers wait on other work (a window's end, the next one's start).
// Readers may be on different threads; a read waits for the samples it
// asks for.
class RenderedScore {
public:
    // what names the score in the renderer's messages.
    RenderedScore(std::shared_ptr<const Score> score, int rateHz, std::string what);
    // Stops the rendering where it is.
    ~RenderedScore();
    RenderedScore(const RenderedScore &) = delete;
    RenderedScore &operator=(const RenderedScore &) = delete;

    int rateHz() const { return m_rate; }
    const std::shared_ptr<const Score> &score() const { return m_score; }

    // Copies into out up to count samples of the rendering from sample from
    // on, waiting for what is not yet made; returns how many (fewer only at
    // the rendering's end). The first read starts the rendering; it throws
    // Failure, naming the score, when the synthesizer cannot start.
    size_t read(int64_t from, float *out, size_t count);

private:
    void renderAll();

    std::shared_ptr<const Score> m_score;
    int m_rate;
    std::string m_what;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::unique_ptr<ScoreRenderer> m_renderer;   // made at the first read
    std::unique_ptr<float[]> m_samples;          // room for the whole rendering
    size_t m_made = 0;                           // samples rendered so far (guarded)
    bool m_ended = false;                        // the rendering is complete (guarded)
    bool m_stop = false;                         // the destructor asks the thread to stop (guarded)
    std::exception_ptr m_failure;                // what stopped the thread, if anything (guarded)
    std::thread m_thread;
};

}

#endif
