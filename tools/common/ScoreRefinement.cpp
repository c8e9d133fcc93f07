#include "ScoreRefinement.h"

#include "ScoreAudio.h"

#include <algorithm>
#include <cmath>

namespace duetto {

namespace {

// The performance's time of a moment of the rendering along the path:
// linear between points, the middle where the path holds the rendering's
// time, the path's end points' times before and after it.
double alongPath(const std::vector<TimePair> &path, bool scoreIsA, double scoreSec)
{
    auto s = [&](const TimePair &p) { return scoreIsA ? p.timeASec : p.timeBSec; };
    auto o = [&](const TimePair &p) { return scoreIsA ? p.timeBSec : p.timeASec; };
    size_t k = 0;
    while (k < path.size() && s(path[k]) < scoreSec) ++k;
    if (k == path.size()) return o(path.back());
    if (s(path[k]) == scoreSec) {
        size_t e = k;
        while (e + 1 < path.size() && s(path[e + 1]) == scoreSec) ++e;
        return (o(path[k]) + o(path[e])) / 2;
    }
    if (k == 0) return o(path.front());
    const TimePair &p = path[k - 1], &q = path[k];
    return o(p) + (o(q) - o(p)) * (scoreSec - s(p)) / (s(q) - s(p));
}

// A frame's onset strength: its band rises summed, in band order.
double onsetStrength(const RefinementFeatures &f, size_t n)
{
    double sum = 0;
    const float *rise = f.onsets(n);
    for (int e = 0; e < RefinementFeatures::onsetSize; ++e) sum += rise[e];
    return sum;
}

// Where the strongest rise from t - beforeSec to t + afterSec starts: the
// first frame of the run of frames up to its peak that reach share of the
// peak, moved back between that frame and the one before it to where the
// strength, taken as linear between them, reaches the share. False where
// the window holds no rise.
bool riseStartSec(const RefinementFeatures &f, double t, const AttackSettings &settings, double &startSec)
{
    const double hop = double(f.hopSamples()) / f.rateHz();
    const long first = std::max(0L, long(std::ceil((t - settings.beforeSec - f.offsetSec()) / hop)));
    const long last = std::min(long(f.frames()) - 1, long(std::floor((t + settings.afterSec - f.offsetSec()) / hop)));
    if (last <= first) return false;
    long peak = first;
    double top = onsetStrength(f, size_t(first));
    for (long n = first + 1; n <= last; ++n) {
        const double x = onsetStrength(f, size_t(n));
        if (x > top) {
            top = x;
            peak = n;
        }
    }
    if (top <= 0) return false;
    const double level = settings.share * top;
    long r = peak;
    while (r - 1 >= first && onsetStrength(f, size_t(r - 1)) >= level) --r;
    double at = double(r);
    if (r > first) {
        const double x0 = onsetStrength(f, size_t(r - 1)), x1 = onsetStrength(f, size_t(r));
        at = double(r - 1) + (level - x0) / (x1 - x0);
    }
    startSec = f.timeOf(at);
    return true;
}

}

std::vector<double> noteOnsetsSec(const Score &score)
{
    std::vector<double> onsets;
    for (const Score::Event &e : score.events()) {
        if ((e.bytes[0] & 0xf0) != 0x90 || e.bytes[2] == 0) continue;
        if (onsets.empty() || e.sec > onsets.back()) onsets.push_back(e.sec);
    }
    return onsets;
}

double attackDelaySec(const std::vector<TimePair> &path, bool scoreIsA, const std::vector<double> &onsetsSec,
                      const RefinementFeatures &rendering, const RefinementFeatures &performance,
                      const AttackSettings &settings, size_t &measured)
{
    std::vector<double> delays;
    for (size_t k = 0; k < onsetsSec.size() && !path.empty(); ++k) {
        const double s = onsetsSec[k];
        if (k > 0 && s - onsetsSec[k - 1] < settings.minGapSec) continue;
        const double p = alongPath(path, scoreIsA, s);
        double renderingRise = 0, performanceRise = 0;
        if (!riseStartSec(rendering, s, settings, renderingRise)) continue;
        if (!riseStartSec(performance, p, settings, performanceRise)) continue;
        delays.push_back((p - performanceRise) - (s - renderingRise));
    }
    measured = delays.size();
    if (delays.empty()) return 0;
    std::nth_element(delays.begin(), delays.begin() + long(delays.size() / 2), delays.end());
    return delays[delays.size() / 2];
}

std::vector<TimePair> movedEarlier(const std::vector<TimePair> &path, bool scoreIsA, double delaySec,
                                   double firstSec)
{
    std::vector<TimePair> out;
    TimePair before { firstSec, firstSec };
    for (TimePair p : path) {
        double &t = scoreIsA ? p.timeBSec : p.timeASec;
        t = std::max(firstSec, t - delaySec);
        if (p.timeASec == before.timeASec && p.timeBSec == before.timeBSec) continue;
        out.push_back(p);
        before = p;
    }
    if (out.empty()) out.push_back(before);
    return out;
}

Alignment withoutAttackDelay(const Alignment &alignment, bool scoreIsA, const std::vector<double> &onsetsSec,
                             const RefinementFeatures &rendering, const RefinementFeatures &performance,
                             const AttackSettings &settings)
{
    size_t measured = 0;
    const double delay = attackDelaySec(alignment.path, scoreIsA, onsetsSec, rendering, performance, settings,
                                        measured);
    if (measured < settings.minOnsets || delay < settings.minDelaySec) return alignment;
    Alignment out = alignment;
    out.path = movedEarlier(alignment.path, scoreIsA, delay, alignment.frameOffsetSec);
    return out;
}

}
