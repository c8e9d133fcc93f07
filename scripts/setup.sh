#!/usr/bin/env bash
# Sets up a Debian 12 machine for Duetto and builds it.
#   scripts/setup.sh [BUILD_DIR] [extra cmake options...]
# Installs the Debian packages the build, the tests and the demo need when
# they are missing (through sudo when not root), then configures and builds
# with CMake into BUILD_DIR (default: build).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:-build}
shift || true
case "$build_dir" in /*) ;; *) build_dir="$here/$build_dir" ;; esac

packages=(
  cmake g++ make pkg-config binutils
  libgtest-dev libgmock-dev libbenchmark-dev
  vamp-plugin-sdk vamp-examples
  libsndfile1-dev libsamplerate0-dev libfftw3-dev liblo-dev nlohmann-json3-dev libxml2-dev
  # MIDI scores: rendered with libfluidsynth and a General MIDI SoundFont
  # (either package provides /usr/share/sounds/sf2/default-GM.sf2).
  libfluidsynth-dev fluid-soundfont-gm timgm6mb-soundfont
  # duetto-follow --jack: a JACK client; its tests run a real server
  # (jackd2's dummy driver) fed by jack-play.
  libjack-jackd2-dev jackd2 jack-tools
  # llvm-14 brings llvm-symbolizer: the sanitizers' suppressions name
  # functions, and match nothing in a stack that is not symbolised.
  valgrind clang-14 libclang-rt-14-dev llvm-14
  man-db
  chromium python3 python3-websocket
  # The Python module: built with pybind11, tested with pytest, numpy and
  # Dask; installed with pip (setuptools, in a venv) or as python3-duetto.
  pybind11-dev python3-dev python3-numpy python3-pytest python3-distributed
  python3-setuptools python3-pip python3-venv
)

"$here/scripts/install-packages.sh" "${packages[@]}"

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S "$here" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$build_dir" -j "$jobs"
