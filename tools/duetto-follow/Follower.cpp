#include "Follower.h"

#include "AudioInput.h"
#include "DuettoPipeline.h"
#include "HostSpectrum.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace duetto::follow {

namespace {

// Estimates over which tempoRatio measures: 2 s at the usual 20 ms hop.
const size_t tempoHistoryFrames = 100;

}

std::vector<std::vector<double>>
featuresOf(duetto::AudioInput &input, const AnalysisSettings &settings)
{
    FeatureExtractor extractor(settings.extractor);
    FeatureConditioner conditioner(settings.conditioner);
    duetto::SpectrumStream stream(settings.blockSamples, settings.stepSamples,
                                       duetto::HostSpectrum::Transform::HostSdk);
    std::vector<std::vector<double>> features;
    auto onFrame = [&](const float *spectrum, int64_t) {
        features.push_back(conditioner.process(extractor.process(spectrum)));
    };
    std::vector<float> chunk(16384);
    for (;;) {
        const size_t got = input.read(chunk.data(), chunk.size());
        stream.push(chunk.data(), got, onFrame);
        if (got < chunk.size()) break;
    }
    stream.finish(onFrame);
    return features;
}

Follower::Follower(const AnalysisSettings &settings, std::vector<std::vector<double>> reference,
                   bool keepPath, EstimateRule rule) :
    m_settings(settings),
    m_reference(std::move(reference)),
    m_keepPath(keepPath),
    m_rule(rule),
    m_liveExtractor(settings.extractor),
    m_liveConditioner(settings.conditioner),
    m_referenceMatcher(settings.matcher, nullptr),
    m_liveMatcher(settings.matcher, &m_referenceMatcher)
{
    m_referenceMatcher.setOtherMatcher(&m_liveMatcher);
    m_history.reserve(tempoHistoryFrames);
    // The band starts silenceKept frames before the reference's first
    // frame with energy: a longer silence would hold the band back for as
    // long, while a little of it takes up what the live input holds before
    // its first note.
    while (m_firstReference < m_reference.size() &&
           !DuettoPipeline::aboveThreshold(m_reference[m_firstReference])) {
        ++m_firstReference;
    }
    if (m_firstReference == m_reference.size()) m_firstReference = 0;
    m_firstReference -= std::min(m_firstReference, size_t(m_rule.silenceKept));
    m_nextReference = m_firstReference;
    m_estimate = double(m_firstReference);
    m_printed = m_estimate;
    m_finder.reset(new Finder(&m_referenceMatcher));
    if (!m_keepPath) {
        // Only the final path needs the band's older rows. The estimate
        // reads the newest column, the newest row, and behind a cell of
        // either the cells of a path back over fewer than tempoFrames live
        // frames (pathSlope) and the distances of fewer than windowFrames
        // live frames (windowDistance). The newest row starts B live frames
        // before the live count it was made at, and the live side has taken
        // at most maxRunCount frames since, so every cell read lies in the
        // newest max(tempoFrames, windowFrames) + B + maxRunCount - 1
        // columns. An estimate that reads further back must widen this.
        const int reach = std::max(m_rule.tempoFrames, m_rule.windowFrames);
        const int columns = reach > 0 ?
            reach + m_referenceMatcher.getBlockSize() + settings.matcher.maxRunCount - 1 : 1;
        m_referenceMatcher.keepNewestRowsOnly(columns);
    }
}

void
Follower::feedReference()
{
    const std::vector<double> &frame = m_reference[m_nextReference];
    if (DuettoPipeline::aboveThreshold(frame)) {
        m_lastReferenceWithEnergy = int(m_nextReference - m_firstReference);
    }
    m_referenceMatcher.consumeFeatureVector(frame);
    ++m_nextReference;
}

void
Follower::feedReferenceAhead()
{
    // The plug-in feeder's rule (a lockstep opening over the first block,
    // the run limit, then the side the finder would expand), but with the
    // reference's next frame always at hand, and besides it the band's
    // newest row kept aheadFrames past the estimate.
    const int blockSize = m_referenceMatcher.getBlockSize();
    while (m_nextReference < m_reference.size()) {
        const int rows = m_referenceMatcher.getFrameCount();
        const int columns = m_liveMatcher.getFrameCount();
        if (rows < blockSize) {
            if (rows <= columns) feedReference();
            return;
        }
        if (m_referenceMatcher.isOverrunning()) return;
        if (m_liveMatcher.isOverrunning() ||
            double(rows - 1) < m_estimate - double(m_firstReference) + double(m_rule.aheadFrames)) {
            feedReference();
            continue;
        }
        switch (m_finder->getExpandDirection(rows - 1, columns - 1)) {
        case Matcher::AdvanceThis:
            feedReference();
            continue;
        case Matcher::AdvanceOther:
            return;
        case Matcher::AdvanceNone:
        case Matcher::AdvanceBoth:
            feedReference();
            return;
        }
    }
}

double
Follower::follow(const float *spectrum)
{
    const std::vector<double> features = m_liveExtractor.process(spectrum);
    const std::vector<double> live = m_liveConditioner.process(features);
    const long frame = m_liveFrames++;
    const bool isPlaying = playing(frame, features);
    if (!isPlaying && m_rule.skipQuiet) {
        // Nothing played yet, or the performer has stopped: the band
        // starts with the first note and waits through a pause, so that
        // silence cannot steer it through the reference.
        skipLiveFrame();
        return remember(frame, m_started ? held(m_estimate) : double(m_firstReference));
    }
    const long bandFrame = frame - m_skipped;

    // Once the whole reference is in the band, the live side can still
    // reach its last aheadFrames frames; after as many live frames as keep
    // every row within its block's width, a live frame joins the band only
    // when the final path needs it.
    if (m_nextReference == m_reference.size()) ++m_liveAfterEnd;
    const long blockSize = m_referenceMatcher.getBlockSize();
    const bool referenceLeft =
        m_liveAfterEnd <= long(m_settings.matcher.maxRunCount - 1) * blockSize;
    double estimate = double(referenceFrames() - 1);
    if (referenceLeft || m_keepPath) {
        feedReferenceAhead();
        if (DuettoPipeline::aboveThreshold(live)) m_lastLiveWithEnergy = int(bandFrame);
        m_liveMatcher.consumeFeatureVector(live);
        ++m_liveQueued;
        if (referenceLeft) {
            estimate = std::min(frontierEstimate() + double(m_firstReference), estimate);
        }
    }
    if (!isPlaying) estimate = m_started ? m_estimate : double(m_firstReference);
    return remember(frame, held(estimate));
}

void
Follower::skipLiveFrame()
{
    ++m_skipped;
    if (!m_keepPath) return;
    const int column = int(m_liveQueued);
    if (!m_gaps.empty() && m_gaps.back().first == column) {
        m_gaps.back().second = m_skipped;
    } else {
        m_gaps.emplace_back(column, m_skipped);
    }
}

long
Follower::liveFrameOfColumn(int column) const
{
    // The last gap at or before the column says how many live frames were
    // kept from the band before it.
    auto after = std::upper_bound(m_gaps.begin(), m_gaps.end(), column,
        [](int c, const std::pair<int, long> &gap) { return c < gap.first; });
    return column + (after == m_gaps.begin() ? 0 : (after - 1)->second);
}

double
Follower::remember(long frame, double estimate)
{
    m_estimate = estimate;
    const double printed = m_rule.steady ? steady(estimate) : estimate;
    m_printed = printed;
    if (m_history.size() < tempoHistoryFrames) {
        m_history.push_back(printed);
    } else {
        m_history[size_t(frame) % tempoHistoryFrames] = printed;
    }
    return printed;
}

double
Follower::steady(double estimate)
{
    // Forward at once; back only when the estimate has stayed more than
    // backGapFrames behind for backHoldFrames live frames in a row (the
    // performer went back), not when it flickers between rival places.
    if (m_liveFrames <= 1 || estimate >= m_printed) {
        m_behind = 0;
        return estimate;
    }
    if (m_printed - estimate <= m_rule.backGapFrames) {
        m_behind = 0;
        return m_printed;
    }
    if (++m_behind < m_rule.backHoldFrames) return m_printed;
    m_behind = 0;
    return estimate;
}

double
Follower::frontierEstimate()
{
    Matcher &band = m_referenceMatcher;
    const int column = m_liveMatcher.getFrameCount() - 1;
    const int lastRow = band.getFrameCount() - 1;
    auto length = [&](int i, int j) {
        return std::max(1.0, double(i + j) + m_rule.lengthOffset);
    };
    // The newest column: the live frame against every reference frame the
    // band holds for it. The newest row: the newest reference frame against
    // earlier live frames; a cell there means the live side has moved on
    // past that reference frame.
    const std::pair<int, int> rows = band.getRowRange(column);
    const int rowsEnd = std::min(rows.second, lastRow + 1);
    const std::pair<int, int> columns = band.getColRange(lastRow);
    const int columnsEnd = m_rule.tempoFrames < 0 ? columns.first : std::min(columns.second, column);

    // The frontier cell with the lowest value of cost(i, j): the column's
    // cells first, top down, then the row's, left to right; the first of
    // equal values wins.
    int bestRow = lastRow;
    int bestColumn = column;
    auto cheapest = [&](auto cost) {
        double best = std::numeric_limits<double>::infinity();
        auto consider = [&](int i, int j) {
            if (!band.isAvailable(i, j)) return;
            const double c = cost(i, j);
            if (c < best) {
                best = c;
                bestRow = i;
                bestColumn = j;
            }
        };
        for (int i = rows.first; i < rowsEnd; ++i) consider(i, column);
        for (int j = columns.first; j < columnsEnd; ++j) consider(lastRow, j);
        return best;
    };

    // By path cost per step; then, with the window, every frontier cell
    // again by its excess over that per-step cost and the distances of the
    // recent stretch into it at the tempo of the path into the cheapest
    // cell.
    const double perStep = cheapest([&](int i, int j) { return band.getPathCost(i, j) / length(i, j); });
    if (m_rule.windowFrames > 0 && perStep < std::numeric_limits<double>::infinity()) {
        const double slope = m_rule.tempoFrames > 0 ? pathSlope(bestRow, bestColumn) : 1.0;
        cheapest([&](int i, int j) {
            return band.getPathCost(i, j) - perStep * length(i, j) +
                   m_rule.windowWeight * windowDistance(i, j, slope);
        });
    }
    if (bestColumn == column) return double(bestRow);
    if (m_rule.tempoFrames == 0) return double(lastRow);
    return double(lastRow) + double(column - bestColumn) * pathSlope(lastRow, bestColumn);
}

double
Follower::windowDistance(int row, int column, double slope)
{
    // The distances of live frames column, column - 1, ... against the
    // reference frames a straight line of that slope passes through, as
    // far back as windowFrames frames; a stretch of which the band holds
    // fewer than half is out of the running (infinite).
    Matcher &band = m_referenceMatcher;
    double sum = 0;
    int held = 0;
    for (int k = 0; k < m_rule.windowFrames && k <= column; ++k) {
        const long i = std::lround(double(row) - slope * double(k));
        if (i < 0) break;
        if (!band.isInRange(int(i), column - k)) continue;
        sum += band.getDistance(int(i), column - k);
        ++held;
    }
    if (2 * held < m_rule.windowFrames) return std::numeric_limits<double>::infinity();
    return sum * double(m_rule.windowFrames) / double(held);
}

double
Follower::pathSlope(int row, int column)
{
    // Back along the stored steps of the cheapest path into (row, column).
    Matcher &band = m_referenceMatcher;
    int i = row;
    int j = column;
    while (column - j < m_rule.tempoFrames && (i > 0 || j > 0) && band.isAvailable(i, j)) {
        switch (band.getAdvance(i, j)) {
        case Matcher::AdvanceBoth: --i; --j; break;
        case Matcher::AdvanceThis: --i; break;
        case Matcher::AdvanceOther: --j; break;
        default: i = 0; j = 0; break;
        }
    }
    if (column - j < m_rule.tempoFrames / 2 || j < 0 || i < 0) return 1.0;
    return double(row - i) / double(column - j);
}

bool
Follower::playing(long frame, const std::vector<double> &features)
{
    double power = 0;
    for (double v : features) power += v;
    if (m_floorPower < 0 || power < m_floorPower) m_floorPower = power;
    if (!m_started) {
        m_started = m_rule.startRatio <= 0 ||
                    (power > 0 && power > m_floorPower * m_rule.startRatio);
        if (!m_started) return false;
    }
    while (!m_peaks.empty() && m_peaks.back().second <= power) m_peaks.pop_back();
    m_peaks.emplace_back(frame, power);
    while (m_peaks.front().first <= frame - m_rule.peakFrames) m_peaks.pop_front();
    return !(power <= m_peaks.front().second * m_rule.quietRatio);
}

double
Follower::held(double estimate)
{
    if (m_liveFrames <= 1) return estimate;
    return std::max(estimate, m_estimate - m_rule.maxBackFrames);
}

double
Follower::tempoRatio() const
{
    if (m_history.size() < tempoHistoryFrames) return 1.0;
    const size_t newest = size_t(m_liveFrames - 1) % tempoHistoryFrames;
    const size_t oldest = (newest + 1) % tempoHistoryFrames;
    const double ratio = (m_history[newest] - m_history[oldest]) / double(tempoHistoryFrames - 1);
    return m_rule.steady ? std::max(0.0, ratio) : ratio;
}

std::vector<std::pair<int, int>>
Follower::finalPath()
{
    std::vector<std::pair<int, int>> path;
    if (!m_keepPath) return path;
    // As in a run of the plug-in, the rest of the reference reaches the
    // band too, and the end point comes from each side's last frame with
    // energy (counted per side, which the pipeline cannot do when frames
    // arrive one side at a time).
    while (m_nextReference < m_reference.size()) feedReference();
    m_finder->setDurations(m_lastReferenceWithEnergy, m_lastLiveWithEnergy);
    std::vector<int> pathx;
    std::vector<int> pathy;
    const int count = m_finder->retrievePath(m_settings.smooth, pathx, pathy);
    for (int k = 0; k < count; ++k) {
        path.emplace_back(pathy[size_t(k)] + int(m_firstReference), int(liveFrameOfColumn(pathx[size_t(k)])));
    }
    return path;
}

}
