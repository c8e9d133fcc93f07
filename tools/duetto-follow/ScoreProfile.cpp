#include "ScoreProfile.h"

#include "BandExtras.h"
#include "FeatureExtractor.h"
#include "Refinement.h"
#include "ScoreAudio.h"

#include <algorithm>
#include <cmath>

namespace duetto::follow {

namespace {

const int drumChannel = 9;
const double startPower = 0.01;       // a note's at velocity 127, of a full-scale sine's
const double decaySec = 0.15;         // the power falls by e this often from the start
const double releaseSec = 0.05;       // and this often after the end
const double silentRatio = 1e-6;      // a note this far below its start is silent
const double spread = 1.0;            // added to every class's log power while a note sounds
const double scoreShare = 0.5;        // of the score's profile in the blend
const int windowPoints = 4;           // powers averaged over a window

// The chroma feature each bin of a window of windowSamples adds its power
// to: the extractor's own map, read off by passing it one bin at a time.
std::vector<int> chromaFeatureOfBins(int rateHz, size_t windowSamples)
{
    FeatureExtractor::Parameters parameters { float(rateHz), int(windowSamples) };
    parameters.useChromaFrequencyMap = true;
    const FeatureExtractor extractor(parameters);
    const size_t bins = windowSamples / 2 + 1;
    std::vector<float> spectrum(2 * bins, 0.0f);
    std::vector<int> features(bins, 0);
    for (size_t k = 0; k < bins; ++k) {
        spectrum[2 * k] = 1.0f;
        const std::vector<double> powers = extractor.process(spectrum.data());
        features[k] = int(std::max_element(powers.begin(), powers.end()) - powers.begin());
        spectrum[2 * k] = 0.0f;
    }
    return features;
}

}

ScoreProfile::ScoreProfile(const duetto::Score &score, int rateHz, size_t windowSamples) :
    m_rate(rateHz),
    m_windowSec(double(windowSamples) / rateHz),
    m_floor(std::pow(10.0, duetto::RefinementSettings().floorDb / 10.0))
{
    const std::vector<int> features = chromaFeatureOfBins(rateHz, windowSamples);
    const double binHz = double(rateHz) / double(windowSamples);
    const double silentAfter = -std::log(silentRatio);
    // The note each channel's key holds (an index into m_notes; -1: none).
    std::vector<long> held(16 * 128, -1);
    for (const duetto::Score::Event &e : score.events()) {
        const int type = e.bytes[0] & 0xf0;
        const int channel = e.bytes[0] & 0x0f;
        if ((type != 0x90 && type != 0x80) || channel == drumChannel) continue;
        const int key = e.bytes[1] & 0x7f;
        long &note = held[size_t(channel * 128 + key)];
        // A note ends at its release, or when its key is struck again.
        if (note >= 0) m_notes[size_t(note)].offSec = e.sec;
        note = -1;
        if (type != 0x90 || e.bytes[2] == 0) continue;
        note = long(m_notes.size());
        const double velocity = double(e.bytes[2] & 0x7f) / 127.0;
        Note n { e.sec, score.lastNoteEndSec(), 0, startPower * velocity * velocity, {} };
        const double fundamentalHz = 440.0 * std::pow(2.0, (key - 69) / 12.0);
        for (int h = 0; h < harmonics; ++h) {
            const long bin = std::lround(fundamentalHz * (h + 1) / binHz);
            n.classes[h] = bin < long(features.size()) ? features[size_t(bin)] : -1;
        }
        m_notes.push_back(n);
    }
    for (Note &n : m_notes) {
        n.offSec = std::max(n.offSec, n.onSec);
        const double heldFor = n.offSec - n.onSec;
        // Silent while held, or so long after its end.
        n.silentSec = heldFor >= decaySec * silentAfter ? n.onSec + decaySec * silentAfter
                                                        : n.offSec + releaseSec * (silentAfter - heldFor / decaySec);
        m_longestSec = std::max(m_longestSec, n.silentSec - n.onSec);
    }
    std::stable_sort(m_notes.begin(), m_notes.end(), [](const Note &a, const Note &b) { return a.onSec < b.onSec; });
}

double
ScoreProfile::powerAt(const Note &note, double sec) const
{
    if (sec < note.onSec || sec >= note.silentSec) return 0;
    double power = note.power * std::exp(-(std::min(sec, note.offSec) - note.onSec) / decaySec);
    if (sec > note.offSec) power *= std::exp(-(sec - note.offSec) / releaseSec);
    return power;
}

bool
ScoreProfile::of(double startSec, double *profile) const
{
    const double endSec = startSec + m_windowSec;
    // Only notes started within the longest a note sounds before the
    // window can sound in it.
    auto first = std::lower_bound(m_notes.begin(), m_notes.end(), startSec - m_longestSec,
                                  [](const Note &n, double sec) { return n.onSec < sec; });
    double powers[duetto::RefinementFeatures::chromaSize] = {};
    bool sounding = false;
    for (auto n = first; n != m_notes.end() && n->onSec < endSec; ++n) {
        double mean = 0;
        for (int p = 0; p < windowPoints; ++p) {
            mean += powerAt(*n, startSec + (p + 0.5) / windowPoints * m_windowSec);
        }
        mean /= windowPoints;
        if (mean <= 0) continue;
        sounding = true;
        for (int h = 0; h < harmonics; ++h) {
            const double square = double((h + 1) * (h + 1));
            if (n->classes[h] >= 0) powers[n->classes[h]] += mean / (square * square);
        }
    }
    if (!sounding) return false;
    double sum = 0;
    for (double &p : powers) {
        p = std::log1p(p / m_floor) + spread;
        sum += p;
    }
    for (int k = 0; k < duetto::RefinementFeatures::chromaSize; ++k) profile[k] = powers[k] / sum;
    return true;
}

void
blendScoreProfile(ReferenceFrames &frames, const duetto::Score &score, double leadInSec,
                  const AnalysisSettings &settings)
{
    const BandExtras windows(settings, false);
    const ScoreProfile profile(score, settings.rateHz, windows.windowSamples());
    const size_t at = size_t(duetto::RefinementFeatures::onsetSize);
    double notes[duetto::RefinementFeatures::chromaSize];
    for (size_t n = 0; n < frames.extras.size(); ++n) {
        const long frame = windows.refinementFrame(long(n));
        if (frame < 0) continue;
        const double startSec = double(frame) * double(windows.hopSamples()) / settings.rateHz - leadInSec;
        if (!profile.of(startSec, notes)) continue;
        std::vector<double> &extras = frames.extras[n];
        for (int k = 0; k < duetto::RefinementFeatures::chromaSize; ++k) {
            extras[at + size_t(k)] = (1 - scoreShare) * extras[at + size_t(k)] + scoreShare * notes[k];
        }
    }
}

}
