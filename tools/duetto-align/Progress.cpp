/*
 * Keeps one progress line on stderr and lets error messages pass through it: update redraws on a
 * new percentage, printError clears the line, prints and draws it again, and finish clears it for
 * good. A mutex guards the percentage and both flags; drawLocked and clearLocked expect it to be
 * held.
 */
#include "Progress.h"

#include "CleanExit.h"
#include "Failure.h"

#include <cstdio>
#include <unistd.h>

namespace duetto {

namespace {

const int barWidth = 40;

}

ProgressBar::ProgressBar(bool wanted, const std::string &label) :
    m_active(wanted && ::isatty(STDERR_FILENO)),
    m_label(label)
{
}

ProgressBar::~ProgressBar()
{
    finish();
}

void
ProgressBar::update(double done, double total)
{
    if (!m_active) return;
    // A total of zero or less counts as complete, which also avoids dividing by zero.
    int percent = total > 0 ? int(100.0 * done / total) : 100;
    percent = percent < 0 ? 0 : percent > 100 ? 100 : percent;
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_finished || percent == m_percent) return;
    m_percent = percent;
    drawLocked();
}

void
ProgressBar::printError(const std::string &message)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_drawn) clearLocked();
    duetto::printError(message);
    if (m_active && !m_finished && m_percent >= 0) drawLocked();
}

void
ProgressBar::finish()
{
    if (!m_active) return;
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_drawn) clearLocked();
    m_finished = true;
}

void
ProgressBar::drawLocked()
{
    // Rounds down, so 99 percent fills 39 places and only 100 fills all 40.
    const int filled = m_percent * barWidth / 100;
    std::string line = "\r" + m_label + " [";
    line.append(size_t(filled), '#');
    line.append(size_t(barWidth - filled), '.');
    line += "] " + std::to_string(m_percent) + "%";
    writeTerminalLine(line, true);
    m_drawn = true;
}

void
ProgressBar::clearLocked()
{
    // Carriage return, erase to the end of the line.
    writeTerminalLine("\r\033[K", false);
    m_drawn = false;
}

}
