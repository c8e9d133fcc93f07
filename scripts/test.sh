#!/usr/bin/env bash
# Sets up and builds Duetto, then runs the whole test suite through CTest.
#   scripts/test.sh [BUILD_DIR] [extra cmake options...]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:-build}
case "$build_dir" in /*) ;; *) build_dir="$here/$build_dir" ;; esac
"$here/scripts/setup.sh" "$@"
jobs=$(nproc 2>/dev/null || echo 2)
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs"
