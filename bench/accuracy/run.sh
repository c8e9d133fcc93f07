#!/usr/bin/env bash
# Duetto's accuracy benchmark: renders the corpus, aligns every pair with
# duetto-align and with the baseline (chroma, cosine distance, full-matrix
# DTW), and every synthesized pair's score (score.mid) with its B, and
# prints the error tables. See bench/accuracy/README.md.
#
#   bench/accuracy/run.sh [options]
#     --build-dir DIR   build tree to use (configured and built when needed; default: build)
#     --work DIR        corpus and results (default: BUILD/accuracy)
#     --seed N          corpus seed (default: 1)
#     --synth N         synthesized pairs (default: 24)
#     --warped N        warped pairs (default: 8)
#     --jobs N          parallel jobs (default: all cores)
#     --param ID=VALUE  plug-in parameter for the "duetto" run (may be repeated)
#     --sweep           also sweep the plug-in's parameters and print one line per setting
#     --sweep-file FILE settings to sweep (default: bench/accuracy/sweep.txt); implies --sweep
#     --corpus-only     render the corpus and stop (no alignments, no table)
#     --scores-only     the score pairs alone (no recording pairs, no baseline)
#
# Installs the Debian packages it uses when they are missing (through sudo
# when not root). The corpus is cached: only pairs whose plan changed are
# rendered again, and alignments are redone only for changed audio.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build_dir=build
work=
seed=1
synth=24
warped=8
jobs=$(nproc 2>/dev/null || echo 2)
sweep=0
corpus_only=0
scores_only=0
sweep_file="$here/sweep.txt"
duetto_params=()

while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --synth) synth=$2; shift 2 ;;
    --warped) warped=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --param) duetto_params+=(--param "$2"); shift 2 ;;
    --sweep) sweep=1; shift ;;
    --sweep-file) sweep=1; sweep_file=$2; shift 2 ;;
    --corpus-only) corpus_only=1; shift ;;
    --scores-only) scores_only=1; shift ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "${BASH_SOURCE[0]}"; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
case "$build_dir" in /*) ;; *) build_dir="$root/$build_dir" ;; esac
work=${work:-$build_dir/accuracy}
mkdir -p "$work"
work=$(cd "$work" && pwd)

# --- Debian packages ---------------------------------------------------------
packages=(
  fluidsynth fluid-soundfont-gm timgm6mb-soundfont musescore-general-soundfont-small
  sox rubberband-cli libsndfile1-dev
)
"$root/scripts/install-packages.sh" "${packages[@]}"
fonts=(
  /usr/share/sounds/sf2/FluidR3_GM.sf2
  /usr/share/sounds/sf2/TimGM6mb.sf2
  /usr/share/sounds/sf3/MuseScore_General_Lite.sf3
)
for f in "${fonts[@]}"; do
  [ -r "$f" ] || { echo "run.sh: sound font $f is missing" >&2; exit 1; }
done

# --- Build -------------------------------------------------------------------
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build_dir" -j "$jobs" --target duetto-vamp duetto-align accuracy-corpus accuracy-baseline accuracy-score
tool() {
  local found
  found=$(find "$build_dir" -name "$1" -type f -perm -u+x -not -path '*/CMakeFiles/*' -not -path '*/test-scratch/*' | head -n 1)
  [ -n "$found" ] || { echo "run.sh: $1 not found under $build_dir" >&2; exit 1; }
  echo "$found"
}
align=$(tool duetto-align)
corpus_tool=$(tool accuracy-corpus)
baseline=$(tool accuracy-baseline)
score=$(tool accuracy-score)
export VAMP_PATH="$(dirname "$(tool duetto-vamp.so)")"

# --- Corpus ------------------------------------------------------------------
corpus="$work/corpus-seed$seed"
font_args=()
for f in "${fonts[@]}"; do font_args+=(--font "$f"); done
"$corpus_tool" --out "$corpus" --seed "$seed" --synth "$synth" --warped "$warped" "${font_args[@]}"
pairs=$(head -n $((synth + warped)) "$corpus/pairs.tsv" | cut -f1)
todo=()
for p in $pairs; do [ -f "$corpus/$p/rendered" ] || todo+=("$corpus/$p/render.sh"); done
if [ ${#todo[@]} -gt 0 ]; then
  echo "Rendering ${#todo[@]} pairs into $corpus"
  # Each pair's messages go to its render.log, shown only if it fails.
  printf '%s\n' "${todo[@]}" | xargs -P "$jobs" -I{} sh -c \
    'log=$(dirname "$1")/render.log; bash "$1" > "$log" 2>&1 || { cat "$log" >&2; exit 1; }' _ {}
fi
[ "$corpus_only" -eq 0 ] || exit 0

# --- Alignments --------------------------------------------------------------
results="$work/results-seed$seed"
mkdir -p "$results/baseline"
# Baseline: one process per pair, redone when the audio is newer.
[ "$scores_only" -eq 1 ] || for p in $pairs; do
  out="$results/baseline/$p.csv"
  [ -f "$out" ] && [ "$out" -nt "$corpus/$p/rendered" ] || echo "$p"
done | xargs -P "$jobs" -I{} sh -c '"$1" "$2/{}/a.wav" "$2/{}/b.wav" > "$3/baseline/{}.csv.part" && mv "$3/baseline/{}.csv.part" "$3/baseline/{}.csv"' _ "$baseline" "$corpus" "$results"

# run_duetto METHOD [duetto-align options...]: aligns every pair (batch mode);
# with run_a and run_pairs set, the pair's file run_a with its b.wav, for
# the pairs of run_pairs.
run_duetto() {
  local method=$1
  shift
  mkdir -p "$results/$method"
  local list="$results/$method/pairs.list"
  : > "$list"
  for p in ${run_pairs:-$pairs}; do
    printf '"%s" "%s" "%s"\n' "$corpus/$p/${run_a:-a.wav}" "$corpus/$p/b.wav" "$results/$method/$p.csv" >> "$list"
  done
  "$align" --batch "$list" -j "$jobs" --no-progress "$@" 2> "$results/$method/stderr.log" \
    || echo "run.sh: duetto-align reported failures for $method (see $results/$method/stderr.log)" >&2
}

# The plug-in's own defaults, given explicitly, and the tool's defaults
# (with any --param given to this script).
plugin_defaults=(framenorm=1 distnorm=2 usespecdiff=1 usechroma=0 gradientlimit=3 zonewidth=10
                 diagonalweight=2 smooth=1)
# with_defaults ID=VALUE...: --param options for all eight parameters, the
# plug-in's defaults where no value is given.
with_defaults() {
  local d s out=()
  for d in "${plugin_defaults[@]}"; do
    for s in "$@"; do [ "${s%%=*}" = "${d%%=*}" ] && d=$s; done
    out+=(--param "$d")
  done
  echo "${out[@]}"
}
if [ "$scores_only" -eq 0 ]; then
start=$(date +%s)
run_duetto duetto ${duetto_params[@]+"${duetto_params[@]}"}
echo "duetto-align over $(echo $pairs | wc -w) pairs: $(( $(date +%s) - start )) s"
run_duetto duetto-refined --refine ${duetto_params[@]+"${duetto_params[@]}"}
run_duetto duetto-plugin-defaults $(with_defaults)

# Labels carried with the tool's defaults: truth's times in A as a list of
# times, and each synthesized pair's a.mid, carried into B's time by
# duetto-align --labels (batch lines with a fourth field), to be scored
# against truth's times in B and against b.mid's notes.
mkdir -p "$results/label-inputs" "$results/duetto-labels" "$results/duetto-midi"
list="$results/duetto-labels/pairs.list"
: > "$list"
for p in $pairs; do
  tail -n +2 "$corpus/$p/truth.csv" | cut -d, -f1 > "$results/label-inputs/$p.txt"
  printf '"%s" "%s" "%s" "%s"\n' "$corpus/$p/a.wav" "$corpus/$p/b.wav" \
    "$results/duetto-labels/$p.txt" "$results/label-inputs/$p.txt" >> "$list"
  if [ -f "$corpus/$p/b.mid" ]; then
    printf '"%s" "%s" "%s" "%s"\n' "$corpus/$p/a.wav" "$corpus/$p/b.wav" \
      "$results/duetto-midi/$p.mid" "$corpus/$p/a.mid" >> "$list"
  fi
done
"$align" --batch "$list" -j "$jobs" --no-progress ${duetto_params[@]+"${duetto_params[@]}"} \
  2> "$results/duetto-labels/stderr.log" \
  || echo "run.sh: duetto-align --labels reported failures (see $results/duetto-labels/stderr.log)" >&2

echo
echo "Accuracy on corpus seed $seed ($synth synthesized, $warped warped pairs); errors are |predicted - true| in B"
echo
"$score" "$corpus" "$results" duetto duetto-refined labels:duetto-labels midi:duetto-midi duetto-plugin-defaults baseline
fi

# --- Score pairs ---------------------------------------------------------------
# Each synthesized pair's score (score.mid: the piece's notes at their
# written beats, at one steady tempo) aligned with its B, duetto-align
# rendering the score itself; scored against score-truth.csv (every distinct
# onset at its written time and its time in B) through a view of the corpus
# whose truth.csv is that file.
score_corpus="$work/score-corpus-seed$seed"
mkdir -p "$score_corpus"
: > "$score_corpus/pairs.tsv"
for p in $pairs; do
  [ -f "$corpus/$p/score.mid" ] || continue
  mkdir -p "$score_corpus/$p"
  ln -sfn "$corpus/$p/score-truth.csv" "$score_corpus/$p/truth.csv"
  awk -F '\t' -v OFS='\t' -v p="$p" '$1 == p { $2 = "score"; print }' "$corpus/pairs.tsv" >> "$score_corpus/pairs.tsv"
done
score_pairs=$(cut -f1 "$score_corpus/pairs.tsv")
start=$(date +%s)
run_a=score.mid run_pairs=$score_pairs run_duetto duetto-score ${duetto_params[@]+"${duetto_params[@]}"}
echo
echo "Score pairs (each synthesized pair's score, rendered by duetto-align, against its B):" \
  "$(echo $score_pairs | wc -w) pairs in $(( $(date +%s) - start )) s"
run_a=score.mid run_pairs=$score_pairs run_duetto duetto-score-refined --refine ${duetto_params[@]+"${duetto_params[@]}"}
echo
"$score" "$score_corpus" "$results" duetto-score duetto-score-refined

# --- Sweep -------------------------------------------------------------------
# One setting a line: a label and the plug-in parameters, starting from the
# plug-in's defaults and changing one parameter at a time, then combinations.
if [ "$sweep" -eq 1 ]; then
  echo "== sweep (each line: setting, then per kind: median ms, p95 ms, % within 200 ms, lost pairs) =="
  labels=()
  while read -r label settings; do
    case "$label" in ''|'#'*) continue ;; esac
    run_duetto "sweep-$label" $(with_defaults $settings)
    labels+=("sweep-$label")
  done < "$sweep_file"
  "$score" --summary "$corpus" "$results" "${labels[@]}" baseline | awk '
    { line = sprintf("%-28s", $1)
      for (i = 2; i <= NF; i++) {
        split($i, kv, ":"); split(kv[2], f, ",")
        for (j in f) { split(f[j], x, "="); v[x[1]] = x[2] }
        line = line sprintf("  %s %6s %7s %5.1f%% %2d", kv[1], v["median_ms"], v["p95_ms"], v["within200"], v["lost"])
      }
      print line }'
fi
