#ifndef DUETTO_TOOLS_SCOREREFINEMENT_H
#define DUETTO_TOOLS_SCOREREFINEMENT_H

#include "Alignment.h"
#include "Refinement.h"

#include <cstddef>
#include <vector>

// What a score's notes add to an alignment of its rendering with a
// performance: the rendering's attacks come exactly at the notes' times,
// while a performance's slow attacks (strings, brass, organ, in a room)
// build up their energy after the note starts, and a path that matches the
// energy lies that much late in the performance.
namespace duetto {

class Score;

// The distinct times at which notes of the score start, in its own seconds,
// in order.
std::vector<double> noteOnsetsSec(const Score &score);

// How an attack delay is measured and when it is taken out. The defaults
// were chosen on the accuracy corpora's score pairs.
struct AttackSettings {
    double minGapSec = 0.25;      // an onset this soon after the one before it is not measured
    double beforeSec = 0.25;      // a rise is looked for this long before the onset's moment
    double afterSec = 0.10;       // and this long after it
    double share = 0.5;           // a rise starts where it first reaches this share of its peak
    double minDelaySec = 0.018;   // a smaller delay is left as it is
    size_t minOnsets = 10;        // fewer onsets measured tell no delay
};

// The median, over the score's onsets, of how much later the performance's
// rise of onset strength (the band rises of the refinement's frames,
// summed) starts before the path's moment of the onset than the
// rendering's rise starts before the onset itself. onsetsSec are times of
// the rendering as it was analysed (lead-in included); path maps the
// rendering (A when scoreIsA, else B) to the performance. measured is set
// to the number of onsets measured; 0 when there were none.
double attackDelaySec(const std::vector<TimePair> &path, bool scoreIsA, const std::vector<double> &onsetsSec,
                      const RefinementFeatures &rendering, const RefinementFeatures &performance,
                      const AttackSettings &settings, size_t &measured);

// The path with the performance's times moved earlier by delaySec, kept at
// or after firstSec (both inputs' first frame); points that then stand
// where the point before them stands are left out.
std::vector<TimePair> movedEarlier(const std::vector<TimePair> &path, bool scoreIsA, double delaySec,
                                   double firstSec);

// The alignment of a score's rendering (A when scoreIsA) with a
// performance, its path moved earlier in the performance by the attack
// delay where that is at least minDelaySec, measured at minOnsets onsets
// or more; otherwise as it was. Only the path changes.
Alignment withoutAttackDelay(const Alignment &alignment, bool scoreIsA, const std::vector<double> &onsetsSec,
                             const RefinementFeatures &rendering, const RefinementFeatures &performance,
                             const AttackSettings &settings = AttackSettings());

}

#endif
