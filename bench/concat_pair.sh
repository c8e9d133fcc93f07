#!/usr/bin/env bash
# Makes a long pair out of an accuracy corpus (bench/accuracy/run.sh
# --corpus-only renders one): A is the synthesized pairs' A renditions one
# after another with 2 s of silence between them, B their B renditions with
# pauses of 1 to 9 s (so that the path holds A still through B's longer
# pauses and B still through A's), and B ends with a piece A does not have
# (a warped pair's rendition, three times) as an unmatched tail; each side
# is trimmed to MINUTES. Writes OUT/a.wav and OUT/b.wav (44.1 kHz mono, 16
# bits) and OUT/truth.csv (time_a_sec,time_b_sec, as the corpus's own: each
# piece's ground truth moved to where the piece starts in A and in B; points
# past either trim are left out, the tail has none), so that accuracy-score
# can score a path of the pair. Needs sox.
#
#   bench/concat_pair.sh CORPUS OUT [MINUTES]     (default 10)
set -euo pipefail
corpus=$1
out=$2
minutes=${3:-10}
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
seconds=$((minutes * 60))
pieces=()
for d in "$corpus"/s*/; do pieces+=("$(basename "$d")"); done
gap() { sox -n -r 44100 -c 1 -b 16 "$tmp/gap$1.wav" trim 0 "$1"; echo "$tmp/gap$1.wav"; }
# The pieces in turn, from the first again when they run out (an hour
# takes them about three times).
a_parts=() b_parts=() total=0 k=0
# Where the next piece starts in A and in B, in samples at 44.1 kHz.
start_a=0 start_b=0
echo time_a_sec,time_b_sec > "$tmp/truth.csv"
while [ "$total" -lt $((seconds - 90)) ]; do
  p=${pieces[$((k % ${#pieces[@]}))]}
  sox "$corpus/$p/a.wav" -r 44100 -c 1 -b 16 "$tmp/a$k.wav"
  sox "$corpus/$p/b.wav" -r 44100 -c 1 -b 16 "$tmp/b$k.wav"
  a_parts+=("$tmp/a$k.wav" "$(gap 2)")
  pause=$((1 + (k * 4) % 9))
  b_parts+=("$tmp/b$k.wav" "$(gap $pause)")
  awk -F, -v a0="$start_a" -v b0="$start_b" -v end="$seconds" '
      NR > 1 { a = $1 + a0 / 44100; b = $2 + b0 / 44100; if (a < end && b < end) printf "%.6f,%.6f\n", a, b }
    ' "$corpus/$p/truth.csv" >> "$tmp/truth.csv"
  start_a=$((start_a + $(soxi -s "$tmp/a$k.wav") + 2 * 44100))
  start_b=$((start_b + $(soxi -s "$tmp/b$k.wav") + pause * 44100))
  total=$((total + $(printf '%.0f' "$(soxi -D "$tmp/a$k.wav")")))
  k=$((k + 1))
done
tail=$(ls -d "$corpus"/w*/ | head -n 1)
sox "$tail/b.wav" -r 44100 -c 1 -b 16 "$tmp/tail.wav"
b_parts+=("$tmp/tail.wav" "$tmp/tail.wav" "$tmp/tail.wav")
sox "${a_parts[@]}" "$tmp/a-all.wav"
sox "${b_parts[@]}" "$tmp/b-all.wav"
sox "$tmp/a-all.wav" "$out/a.wav" trim 0 "$seconds"
sox "$tmp/b-all.wav" "$out/b.wav" trim 0 "$seconds"
cp "$tmp/truth.csv" "$out/truth.csv"
echo "$out: A $(soxi -D "$out/a.wav") s, B $(soxi -D "$out/b.wav") s, $k pieces"
