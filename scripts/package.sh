#!/usr/bin/env bash
# Builds the Debian binary packages of Duetto into BUILD_DIR (default:
# build), BUILD_DIR/duetto_VERSION-REVISION_ARCH.deb (the plug-in and the
# programs) and BUILD_DIR/python3-duetto_VERSION-REVISION_ARCH.deb (the
# Python module), and checks them with lintian.
#   scripts/package.sh [BUILD_DIR]
# The package is built in its own tree, BUILD_DIR/deb, with Debian's
# hardening flags and without the tests and benchmarks.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:-build}
case "$build_dir" in /*) ;; *) build_dir="$here/$build_dir" ;; esac
tree="$build_dir/deb"

"$here/scripts/install-packages.sh" cmake g++ make pkg-config binutils dpkg-dev file lintian \
  vamp-plugin-sdk libsndfile1-dev libsamplerate0-dev libfftw3-dev liblo-dev libjack-jackd2-dev \
  python3 python3-dev pybind11-dev libfluidsynth-dev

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

# The Python module as python3-duetto, of the same version: the extension
# (with the plug-in linked in, so it needs no duetto-vamp.so), its Python
# files and type stubs in Debian's folder for Python 3 modules. Its
# dependencies are the extension's libraries (dpkg-shlibdeps), the Python
# it was built for and numpy.
stage="$tree/python3-duetto"
rm -rf "$stage"
DESTDIR="$stage" cmake --install "$tree" --component python --strip > /dev/null
extension=$(ls "$stage"/usr/lib/python3/dist-packages/duetto/_duetto*.so)
find "$stage" -type d -exec chmod 0755 {} + && find "$stage" -type f -exec chmod 0644 {} +
full_version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg-deb -f "$deb" Architecture)
libraries=$(cd "$tree/packaging/shlibdeps" && dpkg-shlibdeps -O "-e$extension" 2> /dev/null)
libraries=${libraries#shlibs:Depends=}
python_version=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
python_next="${python_version%.*}.$(( ${python_version#*.} + 1 ))"
mkdir -p "$stage/DEBIAN"
(cd "$stage" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) > "$stage/DEBIAN/md5sums"
cat > "$stage/DEBIAN/control" <<CONTROL
Package: python3-duetto
Source: duetto
Version: $full_version
Architecture: $arch
Maintainer: $(dpkg-deb -f "$deb" Maintainer)
Installed-Size: $(du -sk --exclude=DEBIAN "$stage" | cut -f1)
Depends: $libraries, python3 (>= $python_version~), python3 (<< $python_next), python3-numpy
Section: python
Priority: optional
Description: align two recordings of the same music (Python 3 module)
 Duetto lines up two performances of the same piece: for every moment of
 performance A it finds the matching moment of performance B, with a banded
 dynamic time warping search that keeps only a band around the ongoing
 alignment.
 .
 This package holds the Python 3 module duetto: duetto.align aligns two
 numpy arrays of samples (duetto.align_files two audio files) as the
 program duetto-align does, and returns the path with a vectorised time
 map; duetto.Follower follows a live performance block by block against a
 reference, as duetto-follow does. The plug-in's parameters are keyword
 arguments, the GIL is released while aligning, and type stubs come along.
CONTROL
pydeb="$build_dir/python3-duetto_${full_version}_${arch}.deb"
dpkg-deb --build --root-owner-group -Zxz "$stage" "$pydeb" > /dev/null
echo "Built $pydeb"
# lintian fails on errors and prints the warnings (lintian -i explains them).
# It advises against running as root, so root runs it as nobody.
as_user=()
if [ "$(id -u)" -eq 0 ] && runuser -u nobody -- test -r "$deb" 2> /dev/null; then
  as_user=(runuser -u nobody --)
fi
"${as_user[@]}" lintian --fail-on error "$deb" "$pydeb"
