#ifndef DUETTO_ALIGN_PROGRESS_H
#define DUETTO_ALIGN_PROGRESS_H

#include <mutex>
#include <string>

namespace duetto {

// A one-line progress bar on stderr, drawn only when it is wanted and
// stderr is a terminal, so that logs and pipes get nothing extra. Redrawn
// only when the shown percentage changes. Safe to use from several threads.
class ProgressBar {
public:
    ProgressBar(bool wanted, const std::string &label);
    ~ProgressBar();
    ProgressBar(const ProgressBar &) = delete;
    ProgressBar &operator=(const ProgressBar &) = delete;

    bool active() const { return m_active; }

    // Shows done out of total (any unit).
    void update(double done, double total);

    // Writes "duetto-align: MESSAGE" on a line of its own, above the bar.
    void printError(const std::string &message);

    // Removes the bar from the terminal; later updates draw nothing.
    void finish();

private:
    void drawLocked();
    void clearLocked();

    std::mutex m_mutex;
    const bool m_active;
    const std::string m_label;
    int m_percent = -1;
    bool m_drawn = false;
    bool m_finished = false;
};

// Inputs at least this long, in seconds, get a progress bar.
const double progressMinSec = 30.0;

}

#endif
