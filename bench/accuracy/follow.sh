#!/usr/bin/env bash
# duetto-follow on the accuracy corpus: B followed live against A, scored
# causally (at each ground-truth point, the estimate of the last live frame
# at or before it), beside duetto-align's paths scored the same way.
#
#   bench/accuracy/follow.sh [options] [SETTING ...]
#     --build-dir DIR   build tree (default: build)
#     --seed N          corpus seed (default: 1)
#     --jobs N          pairs at once (default: all cores)
#     --pairs           also one line per pair
#     --band-path       also the band's own back-tracked path at the end, scored
#                       the same way (LABEL/band)
#     --band-lag N      also what the band's path says of each live frame N live
#                       frames later (LABEL/lagN; may be repeated)
#     --jumps           the jump corpus (a stretch of 8-15 s repeated or skipped)
#     --bound           with --jumps: as if the follower found the performer at the cut
#     --score           the score pairs: each synthesized pair's score.mid as the
#                       reference (beside duetto-align's score pairs)
#     --misses          also where the misses are (by how long the note before was held)
#     --known-tempo     the reference stretched to each pair's mean tempo first (a follower
#                       that knew the performer's tempo ahead)
#   SETTING: LABEL or LABEL:ID=VALUE,... (plug-in parameters by identifier;
#   offset, straight, window, weight, tempo, start, excess, roomexcess, history, quiet, peak, back, ahead, opening, kept,
#   steady, gap, hold for the estimate
#   rule; onset, onsetfloor, onsetframes, onsetgap, carry, margin for held
#   chords), changes from the follower's defaults; none: the defaults.
#
# Renders the corpus and duetto-align's paths with run.sh when they are
# missing. The sweep behind the follower's defaults:
#   bench/accuracy/follow.sh def z10:zonewidth=10 z30:zonewidth=30 d15:diagonalweight=1.5 \
#     dn1:distnorm=1 w0:window=0 w40:window=40 k03:weight=0.3 o0:offset=0 t0:tempo=0 ...
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build_dir=build
seed=1
jobs=$(nproc 2>/dev/null || echo 2)
extra=()
score=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --pairs) extra+=(--pairs); shift ;;
    --band-path) extra+=(--band-path); shift ;;
    --band-lag) extra+=(--band-lag "$2"); shift 2 ;;
    --jumps) extra+=(--jumps); shift ;;
    --bound) extra+=(--bound); shift ;;
    --score) score=1; extra+=(--score); shift ;;
    --misses) extra+=(--misses); shift ;;
    --known-tempo) extra+=(--known-tempo); shift ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "${BASH_SOURCE[0]}"; exit 0 ;;
    -*) echo "follow.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
case "$build_dir" in /*) ;; *) build_dir="$root/$build_dir" ;; esac
work="$build_dir/accuracy"
offline="$work/results-seed$seed/duetto"
[ "$score" -eq 0 ] || offline="$work/results-seed$seed/duetto-score"
if [ ! -d "$offline" ]; then
  "$here/run.sh" --build-dir "$build_dir" --seed "$seed" --jobs "$jobs" > /dev/null
fi
cmake --build "$build_dir" -j "$jobs" --target accuracy-follow > /dev/null
"$build_dir/bench/accuracy/accuracy-follow" "$work/corpus-seed$seed" --jobs "$jobs" \
  --offline "$offline" ${extra[@]+"${extra[@]}"} "$@"
