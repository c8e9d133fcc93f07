#!/usr/bin/env bash
# Sets up and builds Duetto, generates the example pair (one tune played
# twice, B slower and in another timbre) and aligns it with duetto-align,
# printing the alignment as CSV (time in A, time in B) and drawing it as SVG.
#   scripts/demo.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:-build}
case "$build_dir" in /*) ;; *) build_dir="$here/$build_dir" ;; esac
"$here/scripts/setup.sh" "$build_dir"

out="$build_dir/example"
mkdir -p "$out"
"$build_dir/examples/duetto-example-pair" "$out"

echo
echo "Alignment of $out/a.wav (A) and $out/b.wav (B): time in A, time in B, seconds"
"$build_dir/duetto-align" "$out/a.wav" "$out/b.wav" --plot "$out/path.svg" | tee "$out/path.csv"
echo
echo "Wrote $out/path.csv and the plot $out/path.svg (open it in a browser)."
echo "Known note onsets of the pair, to compare with: $out/onsets.csv"
