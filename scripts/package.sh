#!/usr/bin/env bash
# Builds the Debian binary package of Duetto into BUILD_DIR (default: build),
# as BUILD_DIR/duetto_VERSION-REVISION_ARCH.deb, and checks it with lintian.
#   scripts/package.sh [BUILD_DIR]
# The package is built in its own tree, BUILD_DIR/deb, with Debian's
# hardening flags and without the tests and benchmarks.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:-build}
case "$build_dir" in /*) ;; *) build_dir="$here/$build_dir" ;; esac
tree="$build_dir/deb"

"$here/scripts/install-packages.sh" cmake g++ make pkg-config binutils dpkg-dev file lintian \
  vamp-plugin-sdk libsndfile1-dev libsamplerate0-dev

# Debian's build flags with every hardening feature (bindnow, PIE, stack
# protector, fortified functions). They change no floating-point result.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cxxflags=$(dpkg-buildflags --get CXXFLAGS)
ldflags=$(dpkg-buildflags --get LDFLAGS)

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S "$here" -B "$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DDUETTO_TESTS=OFF -DDUETTO_BENCH=OFF -DDUETTO_DEBIAN_PACKAGE=ON \
  -DDUETTO_PACKAGE_DIR="$build_dir" \
  -DCMAKE_CXX_FLAGS="$cppflags $cxxflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
  -DCMAKE_MODULE_LINKER_FLAGS="$ldflags" > /dev/null
cmake --build "$tree" -j "$jobs"
(cd "$tree" && cpack -G DEB > /dev/null)

deb=$(ls -t "$build_dir"/duetto_*.deb | head -n 1)
echo "Built $deb"
# lintian fails on errors and prints the warnings (lintian -i explains them).
# It advises against running as root, so root runs it as nobody.
as_user=()
if [ "$(id -u)" -eq 0 ] && runuser -u nobody -- test -r "$deb" 2> /dev/null; then
  as_user=(runuser -u nobody --)
fi
"${as_user[@]}" lintian --fail-on error "$deb"
