#!/usr/bin/env bash
# Times duetto-align end to end (decoding, analysis, alignment, writing the
# CSV) on generated pairs of WAV files, as a user runs it, and prints per run
# the wall-clock and CPU seconds, the real-time factor and the peak resident
# memory (from /usr/bin/time -v).
#
#   bench/align_run.sh [options] [-- duetto-align options...]
#     --build-dir DIR   build tree (configured and built when needed; default: build)
#     --minutes LIST    pair lengths, comma-separated (default: 10,60)
#     --runs N          runs per length and program (default: 1)
#     --tool PATH       a duetto-align binary to time (default: BUILD/duetto-align);
#                       may be repeated to compare builds side by side, one run of
#                       each in turn (each finds the plug-in beside itself)
#     --corpus-pair N   instead, pieces of the accuracy corpus of seed N one after
#                       another, with pauses and an unmatched tail (bench/concat_pair.sh;
#                       render the corpus first: bench/accuracy/run.sh --seed N --corpus-only)
#     --beside-plugin   after each run, the same program as the plug-in alone: one
#                       run at a 10 s zone, no refinement (--zone-width 10 --no-refine)
#
# The pairs are pipeline-run's music (a tune in a bright timbre against the
# same tune in a mellow one, its tempo swaying), 44.1 kHz 16-bit mono,
# written once into BUILD/bench-audio/MINUTES/ and reused. Options after --
# go to duetto-align (e.g. -- --zone-width 10); without them it runs with
# its own defaults.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build_dir=build
minutes_list=10,60
runs=1
tools=()
corpus_seed=
beside_plugin=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir=$2; shift 2 ;;
    --minutes) minutes_list=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --tool) tools+=("$2"); shift 2 ;;
    --corpus-pair) corpus_seed=$2; shift 2 ;;
    --beside-plugin) beside_plugin=1; shift ;;
    --) shift; break ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "${BASH_SOURCE[0]}"; exit 0 ;;
    *) echo "align_run.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
case "$build_dir" in /*) ;; *) build_dir="$root/$build_dir" ;; esac
[ ${#tools[@]} -gt 0 ] || tools=("$build_dir/duetto-align")

"$root/scripts/install-packages.sh" time
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build_dir" -j "$(nproc 2>/dev/null || echo 2)" --target duetto-vamp duetto-align pipeline-run > /dev/null

printf '%7s %4s %8s %8s %8s %9s  %s\n' minutes run "wall s" "cpu s" "x rt" "peak MiB" "program and options"
# time_run MINUTES RUN AUDIO TOOL OPTIONS...: one timed run, one line.
time_run() {
  local minutes=$1 run=$2 audio=$3 tool=$4
  shift 4
  local report="$audio/time.txt"
  /usr/bin/time -v -o "$report" "$tool" --no-progress "$@" \
    -o "$audio/path.csv" "$audio/a.wav" "$audio/b.wav"
  awk -v minutes="$minutes" -v run="$run" -v what="$tool $*" -F': ' '
        /Elapsed \(wall clock\)/ { n = split($2, p, ":"); wall = 0; for (i = 1; i <= n; i++) wall = wall * 60 + p[i] }
        /User time/ { cpu += $2 } /System time/ { cpu += $2 }
        /Maximum resident set size/ { peak = $2 / 1024 }
        END { printf "%7s %4s %8.2f %8.2f %8.0f %9.0f  %s\n", minutes, run, wall, cpu, minutes * 60 / wall, peak, what }
      ' "$report"
}

for minutes in ${minutes_list//,/ }; do
  if [ -n "$corpus_seed" ]; then
    audio="$build_dir/bench-audio/corpus-seed$corpus_seed-$minutes"
    if [ ! -f "$audio/done" ]; then
      "$root/scripts/install-packages.sh" sox
      "$here/concat_pair.sh" "$build_dir/accuracy/corpus-seed$corpus_seed" "$audio" "$minutes"
      touch "$audio/done"
    fi
  else
    audio="$build_dir/bench-audio/$minutes"
    if [ ! -f "$audio/done" ]; then
      mkdir -p "$audio"
      "$build_dir/bench/pipeline-run" "$minutes" wav "$audio"
      touch "$audio/done"
    fi
  fi
  for run in $(seq 1 "$runs"); do
    for tool in "${tools[@]}"; do
      time_run "$minutes" "$run" "$audio" "$tool" "$@"
      [ "$beside_plugin" -eq 0 ] || time_run "$minutes" "$run" "$audio" "$tool" --zone-width 10 --no-refine
    done
  done
done
