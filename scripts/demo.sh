#!/usr/bin/env bash
# Sets up and builds Duetto, generates the example pair (one tune played
# twice, B slower and in another timbre) and aligns it, printing the A-B
# timeline: for moments of A, the matching time in B.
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
echo "A-B timeline of the example pair (time in B, seconds: time in A, seconds),"
echo "as the plug-in reports it through vamp-simple-host:"
VAMP_PATH="$build_dir" vamp-simple-host duetto-vamp:duetto:a_b "$out/pair.wav" 2>/dev/null
