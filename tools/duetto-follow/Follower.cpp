#include "Follower.h"

#include "AudioInput.h"
#include "BandExtras.h"
#include "DuettoPipeline.h"
#include "HostSpectrum.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace duetto::follow {

namespace {

// Estimates over which tempoRatio measures: 2 s at the usual 20 ms hop.
const size_t tempoHistoryFrames = 100;

// A frame's rise over the frames before it (EstimateRule: onsets): each
// feature's log ratio over its highest in those frames, the features that
// rise only, summed.
double riseOver(const std::vector<double> &frame, const std::vector<const std::vector<double> *> &before,
                double floor)
{
    double rise = 0;
    for (size_t i = 0; i < frame.size(); ++i) {
        double loudest = 0;
        for (const std::vector<double> *b : before) {
            if (i < b->size()) loudest = std::max(loudest, (*b)[i]);
        }
        if (frame[i] > loudest) rise += std::log((frame[i] + floor) / (loudest + floor));
    }
    return rise;
}

// The frames of the reference that start a note (EstimateRule: onsets).
std::vector<long> onsetsOf(const std::vector<std::vector<double>> &frames, const EstimateRule &rule)
{
    std::vector<long> onsets;
    if (rule.onsetThreshold <= 0) return onsets;
    std::vector<const std::vector<double> *> before;
    for (size_t k = 0; k < frames.size(); ++k) {
        before.clear();
        for (size_t b = k - std::min(k, size_t(std::max(0, rule.onsetFrames))); b < k; ++b) before.push_back(&frames[b]);
        const double rise = riseOver(frames[k], before, rule.onsetFloor);
        if (rise >= rule.onsetThreshold && (onsets.empty() || long(k) - onsets.back() >= rule.onsetGapFrames)) {
            onsets.push_back(long(k));
        }
    }
    return onsets;
}

}

ReferenceFrames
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
    BandExtras extras(settings, false);
    std::vector<float> chunk(16384);
    for (;;) {
        const size_t got = input.read(chunk.data(), chunk.size());
        stream.push(chunk.data(), got, onFrame);
        extras.push(chunk.data(), got);
        if (got < chunk.size()) break;
    }
    stream.finish(onFrame);
    extras.finish();
    ReferenceFrames frames;
    frames.extras = extras.all(features.size());
    frames.features = std::move(features);
    return frames;
}

Follower::Band::Band(const Matcher::Parameters &parameters, size_t first) :
    reference(parameters, nullptr),
    live(parameters, &reference),
    finder(&reference),
    firstReference(first),
    nextPlace(double(first))
{
    reference.setOtherMatcher(&live);
}

double
Follower::Band::placeOfRow(double row, double rate) const
{
    // Between two rows, the way from one's place to the next; before the
    // first and past the newest, at rate a row.
    if (rowPlace.empty()) return double(firstReference) + row * rate;
    if (row <= 0) return rowPlace.front() + row * rate;
    const size_t whole = size_t(row);
    if (whole + 1 < rowPlace.size()) {
        return rowPlace[whole] + (row - double(whole)) * (rowPlace[whole + 1] - rowPlace[whole]);
    }
    return rowPlace.back() + (row - double(rowPlace.size() - 1)) * rate;
}

Follower::Follower(const AnalysisSettings &settings, ReferenceFrames reference,
                   bool keepPath, EstimateRule rule, std::optional<std::vector<long>> referenceOnsets) :
    m_settings(settings),
    m_reference(std::move(reference.features)),
    m_keepPath(keepPath),
    m_rule(rule),
    m_liveExtractor(settings.extractor),
    m_liveConditioner(settings.conditioner),
    m_lineMetric(settings.matcher.distanceNorm)
{
    m_history.resize(tempoHistoryFrames);
    m_stretchHistory.resize(size_t(std::max(0, m_rule.stretchFrames)));
    const std::vector<std::vector<double>> &referenceExtras = reference.extras;
    if (!referenceExtras.empty()) {
        m_extrasSize = size_t((m_rule.bandOnsetWeight > 0 ? duetto::RefinementFeatures::onsetSize : 0) +
                              (m_rule.bandChromaWeight > 0 ? duetto::RefinementFeatures::chromaSize : 0));
    }
    if (m_extrasSize > 0) {
        m_referenceExtras.reserve(m_reference.size() * m_extrasSize);
        const std::vector<double> none(size_t(BandExtras::parts), 0.0);
        for (size_t n = 0; n < m_reference.size(); ++n) {
            weigh(n < referenceExtras.size() ? referenceExtras[n] : none, m_referenceExtras);
        }
    }
    // The band starts silenceKept frames before the reference's first
    // frame with energy: the live frames before the first note are kept
    // from the band, so the reference's silence would only hold the band
    // back (in lockstep over its first block) while the music is played.
    size_t first = 0;
    while (first < m_reference.size() && !DuettoPipeline::aboveThreshold(m_reference[first])) ++first;
    if (first == m_reference.size()) first = 0;
    first -= std::min(first, size_t(m_rule.silenceKept));
    startBand(first);
    m_estimate = double(first);
    m_printed = m_estimate;
    if (!referenceOnsets || m_rule.onsetThreshold <= 0) {
        m_referenceOnsets = onsetsOf(m_reference, m_rule);
    } else {
        // Those within the reference, in order, each once.
        std::vector<long> &known = *referenceOnsets;
        std::sort(known.begin(), known.end());
        for (long o : known) {
            if (o < 0 || o >= long(m_reference.size())) continue;
            if (m_referenceOnsets.empty() || o > m_referenceOnsets.back()) m_referenceOnsets.push_back(o);
        }
    }
    if (m_rule.onsetWeight > 0) {
        // Which reference frames start a note, and which lie within
        // onsetNearFrames of one.
        m_referenceOnsetAt.assign(m_reference.size(), 0);
        m_referenceOnsetNear.assign(m_reference.size(), 0);
        const long last = long(m_reference.size()) - 1;
        for (long o : m_referenceOnsets) {
            m_referenceOnsetAt[size_t(o)] = 1;
            for (long k = std::max(0L, o - m_rule.onsetNearFrames); k <= std::min(last, o + m_rule.onsetNearFrames); ++k) {
                m_referenceOnsetNear[size_t(k)] = 1;
            }
        }
    }
    if (m_rule.searchFrames > 0) {
        m_relocaliser.reset(new Relocaliser(m_reference, m_rule.searchStep, settings.matcher.distanceNorm,
                                            settings.matcher.diagonalWeight));
        // A search of a long reference takes longer than the delay: its
        // result is then taken (and the next search started) as many live
        // frames later as it takes at searchCellSec a cell, so that a
        // machine that fast never holds a line back waiting for it. The
        // delay depends on the sizes alone, so the lines do not depend on
        // the machine.
        const double step = double(std::max(1, m_rule.searchStep));
        const double cells = std::ceil(double(m_reference.size()) / step) *
                             std::ceil(double(m_rule.searchFrames) / step);
        m_searchDelay = std::max<long>(m_rule.searchDelayFrames,
                                       long(std::ceil(cells * m_rule.searchCellSec / settings.hopSec())));
        if (m_rule.stretchFrames > 0) {
            // As far back as a jump looks: before the oldest frame it may
            // take again (every one since played; a pause between them
            // takes it further back, to a rate of earlier still).
            const long back = m_rule.searchFrames + m_searchDelay + m_rule.verifyFrames +
                              long(std::max(0, m_rule.stretchBackFrames)) + 1;
            m_rates.assign(size_t(back), 1.0);
        }
    }
}

Follower::~Follower() = default;

void
Follower::startBand(size_t firstReference)
{
    m_band.reset(new Band(m_settings.matcher, firstReference));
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
            reach + m_band->reference.getBlockSize() + m_settings.matcher.maxRunCount - 1 : 1;
        m_band->reference.keepNewestRowsOnly(columns);
    }
}

void
Follower::weigh(const std::vector<double> &extras, std::vector<float> &into) const
{
    // The parts the rule weighs, each scaled by its weight, at float
    // precision.
    const int onsets = duetto::RefinementFeatures::onsetSize;
    const int chroma = duetto::RefinementFeatures::chromaSize;
    if (m_rule.bandOnsetWeight > 0) {
        for (int k = 0; k < onsets; ++k) into.push_back(float(m_rule.bandOnsetWeight * extras[size_t(k)]));
    }
    if (m_rule.bandChromaWeight > 0) {
        for (int k = 0; k < chroma; ++k) into.push_back(float(m_rule.bandChromaWeight * extras[size_t(onsets + k)]));
    }
}

const std::vector<double> &
Follower::bandFrame(const std::vector<double> &features, const float *extras)
{
    // The conditioned features, then the weighed extras (none: the
    // features alone).
    if (!extras) return features;
    m_bandFrame.assign(features.begin(), features.end());
    for (size_t k = 0; k < m_extrasSize; ++k) m_bandFrame.push_back(double(extras[k]));
    return m_bandFrame;
}

void
Follower::feedReference()
{
    Band &band = *m_band;
    const size_t at = size_t(band.nextPlace);
    const std::vector<double> &frame = m_reference[at];
    if (DuettoPipeline::aboveThreshold(frame)) band.lastReferenceWithEnergy = int(band.rowPlace.size());
    band.reference.consumeFeatureVector(
        bandFrame(frame, m_extrasSize > 0 ? &m_referenceExtras[at * m_extrasSize] : nullptr));
    band.rowPlace.push_back(band.nextPlace);
    band.nextPlace += m_rate;
}

void
Follower::feedReferenceAhead()
{
    // The plug-in feeder's rule (a lockstep opening, the run limit, then
    // the side the finder would expand), but with the reference's next
    // frame always at hand, the band's newest row kept aheadFrames past the
    // estimate, and the lockstep opening openingFrames long instead of a
    // whole block.
    const int blockSize = m_band->reference.getBlockSize();
    const int opening = m_rule.openingFrames < 0 ? blockSize
                                                 : std::max(1, std::min(blockSize, m_rule.openingFrames));
    while (!m_band->fed(m_reference.size())) {
        const int rows = m_band->reference.getFrameCount();
        const int columns = m_band->live.getFrameCount();
        if (rows < opening) {
            if (rows <= columns) feedReference();
            return;
        }
        if (m_band->reference.isOverrunning()) return;
        if (m_band->live.isOverrunning() ||
            m_band->rowPlace.back() < m_estimate + double(m_rule.aheadFrames) * m_rate) {
            feedReference();
            continue;
        }
        switch (m_band->finder.getExpandDirection(rows - 1, columns - 1)) {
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
Follower::follow(const float *spectrum, const std::vector<double> *extras)
{
    if (m_extrasSize > 0) {
        if (!extras) throw std::invalid_argument("Follower::follow: the live frame's band extras are missing");
        m_liveExtras.clear();
        weigh(*extras, m_liveExtras);
    }
    const std::vector<double> features = m_liveExtractor.process(spectrum);
    const std::vector<double> live = m_liveConditioner.process(features);
    const long frame = m_liveFrames++;
    if (!m_rates.empty()) m_rates[size_t(frame) % m_rates.size()] = m_rate;
    const bool onset = m_rule.onsetWeight > 0 && liveOnset(frame, live);
    const bool isPlaying = playing(features);
    if (!isPlaying && m_rule.skipQuiet) {
        // Nothing played yet, or the performer has stopped: the band
        // starts with the first note and waits through a pause, so that
        // silence cannot steer it through the reference.
        ++m_skipped;
        m_carryOnset = -2;
        return remember(m_started ? held(m_estimate) : double(m_band->firstReference));
    }
    if (m_rule.onsetWeight > 0) {
        // Kept as long as the frame itself (m_recent), for a jump that
        // feeds it to a band again.
        m_liveOnsets.emplace_back(frame, onset);
        while (long(m_liveOnsets.size()) > m_rule.searchFrames + m_searchDelay + m_rule.verifyFrames + 1) {
            m_liveOnsets.pop_front();
        }
    }
    Band &band = *m_band;
    const int column = band.live.getFrameCount();
    const double estimate = followInBand(frame, live, m_liveExtras.data(), isPlaying);
    const bool inBand = column < band.live.getFrameCount();
    if (m_relocaliser && isPlaying && inBand && relocalise(frame, live, m_liveExtras, estimate)) {
        return remember(m_estimate);
    }
    const double printed = remember(held(carried(frame, estimate)));
    if (isPlaying && inBand) measureRate(printed);
    return printed;
}

void
Follower::measureRate(double printed)
{
    // The tempo of the positions given out over the newest stretchFrames
    // played live frames of the band (since the latest jump), once there
    // have been stretchAfter of them: the rate of the rows fed from now on.
    const long size = long(m_stretchHistory.size());
    if (size == 0) return;
    m_stretchHistory[size_t(m_stretchCount % size)] = printed;
    ++m_stretchCount;
    if (m_stretchCount < std::max<long>(2, m_rule.stretchAfter)) return;
    const long span = std::min(m_stretchCount, size);
    const double oldest = m_stretchHistory[size_t((m_stretchCount - span) % size)];
    const double tempo = (printed - oldest) / double(span - 1);
    const double target = std::min(m_rule.maxTempo, std::max(m_rule.minTempo, 1.0 + m_rule.stretchShare * (tempo - 1.0)));
    m_rate = std::min(m_rate + m_rule.stretchStep, std::max(m_rate - m_rule.stretchStep, target));
}

bool
Follower::liveOnset(long frame, const std::vector<double> &live)
{
    // Every live frame, played or not, is measured against the
    // onsetFrames frames before it, kept in a ring.
    const size_t ring = size_t(std::max(0, m_rule.onsetFrames));
    if (m_liveBefore.size() != ring) m_liveBefore.assign(ring, std::vector<double>());
    m_beforeLive.clear();
    for (size_t k = 0; k < ring && long(k) < frame; ++k) m_beforeLive.push_back(&m_liveBefore[k]);
    const bool onset = riseOver(live, m_beforeLive, m_rule.onsetFloor) >= m_rule.onsetThreshold &&
                       frame - m_lastLiveOnset >= m_rule.onsetGapFrames;
    if (onset) m_lastLiveOnset = frame;
    if (ring > 0) m_liveBefore[size_t(frame) % ring].assign(live.begin(), live.end());
    return onset;
}

bool
Follower::liveOnsetAt(long frame) const
{
    for (auto it = m_liveOnsets.rbegin(); it != m_liveOnsets.rend(); ++it) {
        if (it->first == frame) return it->second;
        if (it->first < frame) break;
    }
    return false;
}

double
Follower::carried(long frame, double estimate)
{
    // The estimate, or further on through the reference's held chord at
    // the tempo, from where it came in after the chord's onset (or from
    // where it last came back).
    const std::vector<long> &onsets = m_referenceOnsets;
    if (onsets.empty() || m_rule.carryRate <= 0) return estimate;
    const long onset = long(std::upper_bound(onsets.begin(), onsets.end(), estimate,
                                             [](double place, long o) { return place < double(o); }) -
                            onsets.begin()) - 1;
    if (onset != m_carryOnset) {
        m_carryOnset = onset;
        m_carryFrame = frame;
        m_carryPlace = estimate;
    }
    if (onset < 0 || size_t(onset + 1) >= onsets.size()) return estimate;
    const double tempo = std::min(m_rule.maxTempo, std::max(m_rule.minTempo, tempoRatio()));
    const double onward = m_carryPlace + m_rule.carryRate * tempo * double(frame - m_carryFrame);
    return std::max(estimate, std::min(onward, double(onsets[size_t(onset + 1)]) - m_rule.carryMarginFrames));
}

double
Follower::followInBand(long frame, const std::vector<double> &live, const float *extras, bool isPlaying)
{
    // Once the whole reference is in the band, the live side can still
    // reach its last aheadFrames frames; after as many live frames as keep
    // every row within its block's width, a live frame joins the band only
    // when the final path needs it.
    Band &band = *m_band;
    if (band.fed(m_reference.size())) ++band.liveAfterEnd;
    const long blockSize = band.reference.getBlockSize();
    const bool referenceLeft =
        band.liveAfterEnd <= long(m_settings.matcher.maxRunCount - 1) * blockSize;
    double estimate = double(referenceFrames() - 1);
    if (referenceLeft || m_keepPath) {
        feedReferenceAhead();
        if (DuettoPipeline::aboveThreshold(live)) band.lastLiveWithEnergy = band.live.getFrameCount();
        band.live.consumeFeatureVector(bandFrame(live, m_extrasSize > 0 ? extras : nullptr));
        if (m_rule.onsetWeight > 0) {
            band.columnOnsets.push_back(liveOnsetAt(frame));
            if (long(band.columnOnsets.size()) > long(m_rule.windowFrames) + m_rule.onsetNearFrames) {
                band.columnOnsets.pop_front();
            }
        }
        if (m_keepPath) band.liveOfColumn.push_back(frame);
        if (referenceLeft) {
            estimate = std::min(band.placeOfRow(frontierEstimate(), m_rate), estimate);
        }
    }
    if (!isPlaying) estimate = m_started ? m_estimate : double(band.firstReference);
    return estimate;
}

bool
Follower::relocalise(long frame, const std::vector<double> &live, const std::vector<float> &extras,
                     double estimate)
{
    // The live frames of the band, newest last, as many as a search takes,
    // the frames that arrive while it runs and those a candidate is tracked
    // over.
    m_recent.emplace_back(frame, live);
    if (m_extrasSize > 0) m_recentExtras.push_back(extras);
    while (long(m_recent.size()) > m_rule.searchFrames + m_searchDelay + m_rule.verifyFrames) {
        m_recent.pop_front();
        if (m_extrasSize > 0) m_recentExtras.pop_front();
    }
    ++m_sinceSearch;
    if (m_tracked.frames > 0 && track(estimate)) return true;
    if (m_relocaliser->searching()) {
        if (m_sinceSearch < m_searchDelay) return false;
        // The result is taken a fixed number of frames after the search
        // began, waiting for it if need be, so that the lines do not
        // depend on how fast the machine is.
        return considerJump(m_relocaliser->wait());
    }
    if (m_sinceSearch < std::max<long>(m_rule.searchEveryFrames, m_searchDelay) ||
        long(m_recent.size()) < m_rule.searchFrames) {
        return false;
    }
    if (m_tracked.frames == 0 && m_rule.verifyFrames > 0) {
        // The band's usual fit, for telling a band that has lost the
        // performer from one that follows music that fits less well.
        const double d = fittedLine(estimate, 0).distance;
        if (d < std::numeric_limits<double>::infinity()) {
            ++m_levelCount;
            const double weight = std::max(m_rule.levelWeight, 1.0 / double(m_levelCount));
            m_bandLevel = m_levelCount == 1 ? d : m_bandLevel + weight * (d - m_bandLevel);
        }
    }
    std::vector<std::vector<double>> query;
    for (size_t k = m_recent.size() - size_t(m_rule.searchFrames); k < m_recent.size(); ++k) {
        query.push_back(m_recent[k].second);
    }
    m_searchFrame = frame;
    m_searchEstimate = m_estimate;
    m_sinceSearch = 0;
    m_relocaliser->start(std::move(query), m_estimate, long(m_rule.nearFrames), m_rule.farPenalty);
    return false;
}

bool
Follower::considerJump(const Relocaliser::Match &match)
{
    // A jump needs a match far from the estimate and clearly cheaper than
    // any match near it, and enough of the searches of the last voteFrames
    // live frames to have found the same place, moved on by the live frames
    // between them at a tempo within tempoTolerance of 1. A false match
    // lands anywhere; the true place comes back, a little further on each
    // time, even when it is not the best of every search.
    const bool far = std::fabs(double(match.end) - m_searchEstimate) > m_rule.jumpMinFrames;
    const bool clear = match.score < m_rule.jumpRatio * match.nearScore;
    while (!m_votes.empty() && m_votes.front().frame < m_searchFrame - long(m_rule.voteFrames)) {
        m_votes.pop_front();
    }
    if (!far || !clear) return false;
    const int alike = agreeing(m_votes, m_searchFrame, double(match.end));
    m_votes.push_back(Sighting { m_searchFrame, double(match.end) });
    if (alike < m_rule.agreeingSearches) return false;
    m_votes.clear();
    if (m_rule.verifyFrames <= 0) {
        jump(match);
        return true;
    }
    if (m_tracked.frames == 0) startTracking(match);
    return false;
}

double
Follower::lineDistance(double place, double slope) const
{
    // The distances of the newest windowFrames band frames against the
    // reference frames a line of that slope through place (at the newest)
    // passes through; the band's distance, its zone unbounded.
    const int frames = std::min<int>(m_rule.lineFrames, int(m_recent.size()));
    double sum = 0;
    int held = 0;
    for (int k = 0; k < frames; ++k) {
        const long i = std::lround(place - slope * double(k));
        if (i < 0 || i >= referenceFrames()) continue;
        sum += m_lineMetric.calcDistance(m_recent[m_recent.size() - 1 - size_t(k)].second, m_reference[size_t(i)]);
        ++held;
    }
    if (held == 0 || 2 * held < frames) return std::numeric_limits<double>::infinity();
    return sum / double(held);
}

Follower::Line
Follower::bestLine(double place, double slope, double slopeFactor, int slopes, int offsets) const
{
    // The cheapest line through a place within offsets frames of place, of
    // a slope within slopes factors of slopeFactor of slope (between the
    // tempo bounds).
    Line best { place, slope, std::numeric_limits<double>::infinity() };
    for (int a = -slopes; a <= slopes; ++a) {
        const double s = std::min(m_rule.maxTempo, std::max(m_rule.minTempo, slope * std::pow(slopeFactor, a)));
        for (int o = -offsets; o <= offsets; ++o) {
            const double d = lineDistance(place + double(o), s);
            if (d < best.distance) best = Line { place + double(o), s, d };
        }
    }
    return best;
}

Follower::Line
Follower::fittedLine(double place, int offsets) const
{
    // Over every tempo of the grid, then within half a step of the best.
    const int slopes = int(std::ceil(std::log(std::max(m_rule.maxTempo, 1.0 / m_rule.minTempo)) /
                                     std::log(m_rule.tempoFactor)));
    const Line coarse = bestLine(place, 1.0, m_rule.tempoFactor, slopes, offsets);
    return bestLine(coarse.place, coarse.slope, std::sqrt(m_rule.tempoFactor), 1, 0);
}

void
Follower::startTracking(const Relocaliser::Match &match)
{
    // The match's place at the newest live frame, at tempo 1 (the search
    // places it within its step), and the line into it that fits best.
    const double since = double(m_liveFrames - 1 - m_searchFrame);
    m_tracked.line = fittedLine(double(match.end) + since, m_rule.lineOffsets);
    m_tracked.frames = m_tracked.line.distance < std::numeric_limits<double>::infinity() ? 1 : 0;
    m_tracked.candidateSum = 0;
    m_tracked.bandSum = 0;
}

bool
Follower::track(double estimate)
{
    // The candidate and the band's estimate are each given the line into
    // them that fits the newest frames best; over verifyFrames live frames
    // the candidate's lines must be clearly cheaper than the band's. A
    // candidate the band comes within nearFrames of is the band's place
    // already, and so is one it comes within jumpMinFrames of, unless the
    // candidate's lines so far are still clearly cheaper (below verifyRatio
    // times the band's): a band that has lost the performer flickers
    // between rival places, and one of them can come near the true place
    // without being on it.
    Line &line = m_tracked.line;
    line = bestLine(line.place + line.slope, line.slope, std::sqrt(m_rule.tempoFactor), 1, 1);
    const double apart = std::fabs(line.place - estimate);
    const bool stillClear = apart > m_rule.nearFrames &&
                            m_tracked.candidateSum < m_rule.verifyRatio * m_tracked.bandSum;
    if ((apart <= m_rule.jumpMinFrames && !stillClear) ||
        !(line.distance < std::numeric_limits<double>::infinity())) {
        m_tracked.frames = 0;
        return false;
    }
    const Line band = fittedLine(estimate, 0);
    m_tracked.candidateSum += line.distance;
    m_tracked.bandSum += band.distance;
    if (m_tracked.frames++ < m_rule.verifyFrames) return false;
    m_tracked.frames = 0;
    const bool clear = m_tracked.candidateSum < m_rule.verifyRatio * m_tracked.bandSum;
    const bool lost = m_levelCount >= m_rule.levelSamples &&
                      m_tracked.bandSum > m_rule.lossRatio * m_bandLevel * double(m_rule.verifyFrames + 1);
    if (!(clear && lost) && !lastingWin(line)) return false;
    // The band starts where the line was searchFrames band frames ago.
    const long refed = std::min<long>(m_rule.searchFrames, long(m_recent.size()));
    Relocaliser::Match match;
    match.end = std::lround(line.place);
    match.start = std::max(0L, std::lround(line.place - line.slope * double(refed - 1)));
    m_searchFrame = m_recent.back().first;
    m_jumpFirstLive = m_recent[m_recent.size() - size_t(refed)].first;
    jump(match);
    return true;
}

int
Follower::agreeing(const std::deque<Sighting> &sightings, long frame, double place) const
{
    // How many sightings, counting this one, place the performer alike:
    // each moved on by the live frames since at tempo 1, within
    // confirmFrames plus tempoTolerance times the frames since.
    int alike = 1;
    for (const Sighting &s : sightings) {
        const double elapsed = double(frame - s.frame);
        alike += std::fabs(place - s.place - elapsed) <= m_rule.confirmFrames + m_rule.tempoTolerance * elapsed;
    }
    return alike;
}

bool
Follower::lastingWin(const Line &line)
{
    // This candidate's win, if it is one, and whether enough wins of the
    // last lastingFrames live frames, this one among them, agree on it.
    if (m_rule.lastingWins <= 0) return false;
    const long now = m_liveFrames - 1;
    while (!m_wins.empty() && double(now - m_wins.front().frame) > m_rule.lastingFrames) m_wins.pop_front();
    if (!(m_tracked.candidateSum < m_rule.lastingRatio * m_tracked.bandSum)) return false;
    const int alike = agreeing(m_wins, now, line.place);
    m_wins.push_back(Sighting { now, line.place });
    return alike >= m_rule.lastingWins && m_levelCount >= m_rule.levelSamples &&
           m_tracked.bandSum > m_rule.lastingLoss * m_bandLevel * double(m_rule.verifyFrames + 1);
}

void
Follower::jump(const Relocaliser::Match &match)
{
    // The searched frames and those since go again into a band that
    // starts where the match starts, so that the band is on the new path
    // at once; the position given out goes there too, back or forward.
    const long firstLive = m_jumpFirstLive >= 0 ? m_jumpFirstLive : m_searchFrame - m_rule.searchFrames + 1;
    m_jumpFirstLive = -1;
    m_tracked.frames = 0;
    m_votes.clear();
    m_wins.clear();
    m_carryOnset = -2;
    if (m_keepPath) {
        for (const auto &point : tracedPath(m_band->lastReferenceWithEnergy, m_band->lastLiveWithEnergy)) {
            if (point.second < firstLive) m_path.push_back(point);
        }
    }
    ++m_jumps;
    m_lastJump.liveFrame = m_liveFrames - 1;
    m_lastJump.from = m_estimate;
    if (!m_rates.empty()) {
        const long before = std::max(0L, firstLive - long(std::max(0, m_rule.stretchBackFrames)));
        m_rate = m_rates[size_t(before) % m_rates.size()];
    }
    startBand(size_t(std::max(0L, match.start - long(m_rule.jumpMarginFrames))));
    m_estimate = double(match.start);
    for (size_t k = 0; k < m_recent.size(); ++k) {
        if (m_recent[k].first < firstLive) continue;
        m_estimate = followInBand(m_recent[k].first, m_recent[k].second,
                                  m_extrasSize > 0 ? m_recentExtras[k].data() : nullptr, true);
    }
    m_lastJump.to = m_estimate;
    m_printed = m_estimate;
    m_behind = 0;
    m_historyCount = 0;
    m_recent.clear();
    m_recentExtras.clear();
    m_stretchCount = 0;
}

double
Follower::remember(double estimate)
{
    m_estimate = estimate;
    const double printed = m_rule.steady ? steady(estimate) : estimate;
    m_printed = printed;
    m_history[size_t(m_historyCount % long(tempoHistoryFrames))] = printed;
    ++m_historyCount;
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
    Matcher &band = m_band->reference;
    const int column = m_band->live.getFrameCount() - 1;
    const int lastRow = band.getFrameCount() - 1;
    auto length = [&](int i, int j) {
        return std::max(1.0, double(i + j) + m_rule.lengthOffset);
    };
    // The first comparison's length (EstimateRule::straightShare).
    const double diagonal = double(m_settings.matcher.diagonalWeight);
    auto straightLength = [&](int i, int j) {
        const double steps = double(i + j);
        const double straight = (2.0 / diagonal) * (diagonal * double(std::min(i, j)) + double(std::abs(i - j)));
        return std::max(1.0, steps + m_rule.straightShare * (straight - steps) + m_rule.lengthOffset);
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
    const double perStep = cheapest([&](int i, int j) { return band.getPathCost(i, j) / straightLength(i, j); });
    if (m_rule.windowFrames > 0 && perStep < std::numeric_limits<double>::infinity()) {
        const double slope = m_rule.tempoFrames > 0 ? pathSlope(bestRow, bestColumn) : 1.0;
        if (m_rule.onsetWeight > 0) markLiveOnsetsNear();
        cheapest([&](int i, int j) {
            return band.getPathCost(i, j) - perStep * length(i, j) +
                   m_rule.windowWeight * windowDistance(i, j, slope) +
                   m_rule.onsetWeight * onsetMisses(i, j, slope);
        });
    }
    m_band->readRow = bestRow;
    m_band->readColumn = bestColumn;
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
    Matcher &band = m_band->reference;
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

void
Follower::markLiveOnsetsNear()
{
    // The same for every frontier cell: which of the band's recent columns
    // lie within onsetNearFrames of a live onset.
    const std::deque<bool> &flags = m_band->columnOnsets;
    const long size = long(flags.size());
    m_liveOnsetNear.assign(flags.size(), 0);
    for (long at = 0; at < size; ++at) {
        if (!flags[size_t(at)]) continue;
        for (long a = std::max(0L, at - m_rule.onsetNearFrames); a <= std::min(size - 1, at + m_rule.onsetNearFrames);
             ++a) {
            m_liveOnsetNear[size_t(a)] = 1;
        }
    }
}

double
Follower::onsetMisses(int row, int column, double slope) const
{
    // Along the same straight line as windowDistance: the live onsets with
    // no onset of the reference within onsetNearFrames of the line, and
    // the reference's onsets the line crosses with no live onset within
    // onsetNearFrames frames (markLiveOnsetsNear marked those).
    const std::deque<bool> &flags = m_band->columnOnsets;
    if (m_rule.onsetWeight <= 0 || flags.empty()) return 0;
    const long newest = long(m_band->live.getFrameCount()) - 1;
    const Band &band = *m_band;
    const long end = long(m_reference.size());
    double misses = 0;
    for (int k = 0; k < m_rule.windowFrames && k <= column; ++k) {
        const long at = long(flags.size()) - 1 - (newest - long(column - k));
        if (at < 0 || at >= long(flags.size())) break;
        const long r = std::lround(double(row) - slope * double(k));
        const long i = band.frameOfRow(r, m_rate);
        if (i < 0 || i >= end) continue;
        if (flags[size_t(at)] && !m_referenceOnsetNear[size_t(i)]) misses += 1;
        const long below = std::max(-1L, band.frameOfRow(std::lround(double(row) - slope * double(k + 1)), m_rate));
        bool crossed = false;
        for (long r = below + 1; r <= i; ++r) crossed = crossed || m_referenceOnsetAt[size_t(r)];
        if (crossed && !m_liveOnsetNear[size_t(at)]) misses += 1;
    }
    return misses;
}

namespace {

// One step back along the stored step into cell (i, j); false where the
// cell stores none.
bool stepBack(const Matcher &band, int &i, int &j)
{
    switch (band.getAdvance(i, j)) {
    case Matcher::AdvanceBoth: --i; --j; return true;
    case Matcher::AdvanceThis: --i; return true;
    case Matcher::AdvanceOther: --j; return true;
    default: return false;
    }
}

}

double
Follower::pathSlope(int row, int column)
{
    // Back along the stored steps of the cheapest path into (row, column).
    const Matcher &band = m_band->reference;
    int i = row;
    int j = column;
    while (column - j < m_rule.tempoFrames && (i > 0 || j > 0) && band.isAvailable(i, j)) {
        if (!stepBack(band, i, j)) i = j = 0;
    }
    if (column - j < m_rule.tempoFrames / 2 || j < 0 || i < 0) return 1.0;
    // In rows at the rate the band's rows are fed at now: rows fed at
    // another rate cover the reference at another pace.
    const Band &b = *m_band;
    return (b.placeOfRow(double(row), m_rate) - b.placeOfRow(double(i), m_rate)) / double(column - j) / m_rate;
}

std::pair<long, long>
Follower::pathBefore(int frames) const
{
    const Band &band = *m_band;
    const Matcher &matcher = band.reference;
    const int column = band.live.getFrameCount() - 1 - frames;
    int i = band.readRow;
    int j = band.readColumn;
    if (!m_keepPath || i < 0 || column < 0) return { -1, -1 };
    while (j > column && (i > 0 || j > 0) && matcher.isAvailable(i, j)) {
        if (!stepBack(matcher, i, j)) return { -1, -1 };
    }
    if (j != column || i < 0 || size_t(j) >= band.liveOfColumn.size()) return { -1, -1 };
    return { band.frameOfRow(i, m_rate), band.liveOfColumn[size_t(j)] };
}

bool
Follower::playing(const std::vector<double> &features)
{
    double power = 0;
    for (double v : features) power += v;
    if (!m_started) {
        m_started = m_rule.startRatio <= 0 || departsFromTheRoom(features);
        if (!m_started) return false;
    }
    // The loudness a frame is measured against is the highest of the last
    // peakFrames frames, on a clock that runs pauseSlowdown times slower
    // through quiet frames: a pause, however long, is measured against the
    // music before it, not against its own room noise, while a passage that
    // stays that quiet for long enough is taken for music again.
    const bool quiet = !m_peaks.empty() && power <= m_peaks.front().second * m_rule.quietRatio;
    m_loudnessClock += quiet ? 1.0 / m_rule.pauseSlowdown : 1.0;
    while (!m_peaks.empty() && m_peaks.back().second <= power) m_peaks.pop_back();
    m_peaks.emplace_back(m_loudnessClock, power);
    while (m_peaks.front().first <= m_loudnessClock - double(m_rule.peakFrames)) m_peaks.pop_front();
    return !(power <= m_peaks.front().second * m_rule.quietRatio);
}

bool
Follower::departsFromTheRoom(const std::vector<double> &features)
{
    // Before the first note the live input is the room: each feature's
    // mean over the frames so far is its noise. The frame is measured
    // against the room at the level the frame's features have over their
    // noise, a fifth of them risen less (at least the room's own level),
    // so that a room that grows louder as a whole is still the room. It
    // departs from it when the power its features hold above startRatio
    // times their noise at that level exceeds startExcess times the room's
    // whole power at that level. Taken feature by feature, coloured noise (pink, brown,
    // low-passed), whose power lies in a few low features and so swings
    // widely from frame to frame, is measured against its own shape; a
    // note rises far above the room in the features of its partials.
    if (m_noise.empty()) m_noise.assign(features.size(), 0.0);
    bool departs = false;
    bool roomLike = true;
    if (m_noiseFrames >= m_rule.startHistory) {
        // A feature the room holds nothing of counts as risen by a factor
        // beyond any that a feature with noise can have.
        const double frames = double(m_noiseFrames);
        std::vector<double> &risen = m_risen;
        risen.resize(features.size());
        for (size_t i = 0; i < features.size(); ++i) {
            risen[i] = m_noise[i] > 0 ? features[i] / (m_noise[i] / frames)
                                      : (features[i] > 0 ? std::numeric_limits<double>::max() : 0.0);
        }
        auto fifth = risen.begin() + long(risen.size() / 5);
        std::nth_element(risen.begin(), fifth, risen.end());
        const double level = std::max(1.0, std::min(*fifth, 1e30));
        double noise = 0;
        double above = 0;
        for (size_t i = 0; i < features.size(); ++i) {
            const double mean = level * m_noise[i] / frames;
            noise += mean;
            if (features[i] > m_rule.startRatio * mean) above += features[i] - m_rule.startRatio * mean;
        }
        departs = above > m_rule.startExcess * noise && above > 0;
        roomLike = !(above > m_rule.startRoomExcess * noise);
    }
    if (!departs && roomLike) {
        for (size_t i = 0; i < features.size(); ++i) m_noise[i] += features[i];
        ++m_noiseFrames;
    }
    return departs;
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
    if (m_historyCount < long(tempoHistoryFrames)) return 1.0;
    const size_t newest = size_t((m_historyCount - 1) % long(tempoHistoryFrames));
    const size_t oldest = (newest + 1) % tempoHistoryFrames;
    const double ratio = (m_history[newest] - m_history[oldest]) / double(tempoHistoryFrames - 1);
    return m_rule.steady ? std::max(0.0, ratio) : ratio;
}

std::vector<std::pair<int, int>>
Follower::tracedPath(int lastReference, int lastColumn)
{
    // (reference frame, live frame) along the band's back-tracked path.
    Band &band = *m_band;
    band.finder.setDurations(lastReference, lastColumn);
    std::vector<int> pathx;
    std::vector<int> pathy;
    const int count = band.finder.retrievePath(m_settings.smooth, pathx, pathy);
    std::vector<std::pair<int, int>> path;
    for (int k = 0; k < count; ++k) {
        const int column = pathx[size_t(k)];
        if (column < 0 || size_t(column) >= band.liveOfColumn.size()) continue;
        // Rows that hold the same reference frame (a rate below 1) would
        // give the same point twice.
        const std::pair<int, int> point(int(band.frameOfRow(pathy[size_t(k)], m_rate)),
                                        int(band.liveOfColumn[size_t(column)]));
        if (path.empty() || point != path.back()) path.push_back(point);
    }
    return path;
}

std::vector<std::pair<int, int>>
Follower::finalPath()
{
    if (!m_keepPath) return {};
    // As in a run of the plug-in, the rest of the reference reaches the
    // band too, and the end point comes from each side's last frame with
    // energy (counted per side, which the pipeline cannot do when frames
    // arrive one side at a time). After a jump, the path so far is the
    // bands' before it, each up to where the next one took over.
    if (m_relocaliser) m_relocaliser->wait();
    while (!m_band->fed(m_reference.size())) feedReference();
    std::vector<std::pair<int, int>> path = std::move(m_path);
    for (const auto &point : tracedPath(m_band->lastReferenceWithEnergy, m_band->lastLiveWithEnergy)) {
        path.push_back(point);
    }
    return path;
}

}
