#!/usr/bin/env bash
# Builds the Debian packages (scripts/package.sh), installs them with
# apt-get, checks what a user of the installed packages meets, then removes
# them and checks that nothing of them is left. Needs root (or sudo): it installs into
# /usr, so it is not part of the test suite; .ci/run runs it after the suite.
#   scripts/package-test.sh [BUILD_DIR]
#
# While the package is installed, /usr/lib/vamp holds its plug-in. The test
# suite cannot pick that copy up instead of the build's: the suite's hosts
# search only VAMP_PATH (the build folder), and duetto-align searches
# VAMP_PATH and its own folder before the standard folders, and takes the
# first copy it finds. Runs of this script on one machine take turns, and the
# package is removed on every way out.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:-build}
case "$build_dir" in /*) ;; *) build_dir="$here/$build_dir" ;; esac

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
apt() { "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=600 "$@"; }
installed() { dpkg-query -W -f='${db:Status-Abbrev}' "${1:-duetto}" 2>/dev/null | grep -q '^ii'; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

"$here/scripts/install-packages.sh" man-db bash-completion vamp-examples util-linux

exec 9>/tmp/duetto-package-test.lock
flock -w 1800 9 || { echo "another package test has held /tmp/duetto-package-test.lock for 30 minutes" >&2; exit 1; }
for package in duetto python3-duetto; do
  if installed "$package"; then
    echo "the package $package is installed already; this test installs and removes it, so remove it first" >&2
    exit 1
  fi
done

# The plain build: the example pair's generator and the reference output.
"$here/scripts/setup.sh" "$build_dir" > /dev/null
"$here/scripts/package.sh" "$build_dir"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/deb/CMakeCache.txt")
deb=$(ls -t "$build_dir"/duetto_"$version"-*_*.deb | head -n 1)
pydeb=$(ls -t "$build_dir"/python3-duetto_"$version"-*_*.deb | head -n 1)
programs=(duetto-align)
[ -x "$build_dir/deb/duetto-follow" ] && programs+=(duetto-follow)

work=$(mktemp -d)
vamp_dir_before=$([ -e /usr/lib/vamp ] && echo yes || echo no)
cleanup() {
  for package in python3-duetto duetto; do
    if installed "$package"; then apt remove "$package" > /dev/null || echo "could not remove the package $package" >&2; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
# Interrupted or killed: exit through the EXIT trap, which removes the package.
trap 'exit 130' INT
trap 'exit 143' TERM HUP

echo "== Installing $deb and $pydeb =="
apt install --no-install-recommends "$deb" "$pydeb" > "$work/apt.log" || { cat "$work/apt.log"; exit 1; }
dpkg-query -L duetto python3-duetto | grep -v "^$" | sort > "$work/listed"  # a blank line parts the packages
files=$(while read -r f; do [ -d "$f" ] || echo "$f"; done < "$work/listed")

echo "== Installed layout =="
expected="/usr/lib/vamp/duetto-vamp.so /usr/lib/vamp/duetto-vamp.cat /usr/lib/vamp/duetto-vamp.n3
/usr/share/doc/duetto/copyright /usr/share/doc/duetto/changelog.Debian.gz
/usr/share/doc/python3-duetto/copyright /usr/share/doc/python3-duetto/changelog.Debian.gz
/usr/lib/python3/dist-packages/duetto/__init__.py /usr/lib/python3/dist-packages/duetto/__init__.pyi
/usr/lib/python3/dist-packages/duetto/py.typed
/usr/lib/python3/dist-packages/duetto/_duetto$(/usr/bin/python3 -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')"
for p in "${programs[@]}"; do
  expected+=" /usr/bin/$p /usr/share/man/man1/$p.1.gz /usr/share/bash-completion/completions/$p"
done
diff <(tr ' ' '\n' <<<"$expected" | sort) <(sort <<<"$files") > "$work/layout.diff" ||
  fail "the package's files differ from the expected layout (< expected, > installed):
$(cat "$work/layout.diff")"
for f in $files; do [ -e "$f" ] || fail "$f is listed by dpkg but missing"; done

# No VAMP_PATH, and a home without Vamp folders: only the system's folders.
home="$work/home"
mkdir -p "$home"
user_env=(env -u VAMP_PATH HOME="$home" PATH=/usr/bin:/bin)

echo "== Vamp hosts find the plug-in without VAMP_PATH =="
listing=$("${user_env[@]}" vamp-simple-host -l 2>&1)
grep -q '/usr/lib/vamp/duetto-vamp.so' <<<"$listing" ||
  fail "vamp-simple-host -l does not list /usr/lib/vamp/duetto-vamp.so:
$listing"
"$build_dir/examples/duetto-example-pair" "$work" > /dev/null
"${user_env[@]}" vamp-simple-host duetto-vamp:duetto:a_b "$work/pair.wav" > "$work/host.txt" 2> "$work/host.err" ||
  fail "vamp-simple-host duetto-vamp:duetto:a_b failed: $(cat "$work/host.err")"
[ -s "$work/host.txt" ] || fail "vamp-simple-host printed no A-B timeline"

echo "== The programs run from /usr/bin =="
for p in "${programs[@]}"; do
  got=$("${user_env[@]}" "$p" --version 2>&1) || fail "$p --version failed: $got"
  [ "$got" = "$p $version" ] || fail "$p --version prints '$got', not '$p $version'"
done
VAMP_PATH="$build_dir" "$build_dir/duetto-align" "$work/a.wav" "$work/b.wav" > "$work/build.csv"
(cd "$work" && "${user_env[@]}" duetto-align a.wav b.wav > installed.csv 2> installed.err) ||
  fail "/usr/bin/duetto-align on the example pair failed: $(cat "$work/installed.err")"
cmp -s "$work/build.csv" "$work/installed.csv" ||
  fail "the installed duetto-align's path differs from the build's on the example pair"
[ "$(head -n 1 "$work/installed.csv")" = "time_a_sec,time_b_sec" ] && [ "$(wc -l < "$work/installed.csv")" -gt 100 ] ||
  fail "the installed duetto-align printed no path: $(head -n 3 "$work/installed.csv")"
if [[ " ${programs[*]} " == *" duetto-follow "* ]]; then
  (cd "$work" && "${user_env[@]}" duetto-follow a.wav b.wav > follow.out 2> follow.err) ||
    fail "/usr/bin/duetto-follow on the example pair failed: $(cat "$work/follow.err")"
  [ "$(head -n 1 "$work/follow.out")" = "live_sec,reference_sec" ] && [ "$(wc -l < "$work/follow.out")" -gt 100 ] ||
    fail "the installed duetto-follow printed no positions: $(head -n 3 "$work/follow.out")"
fi

echo "== The Python module from /usr/lib/python3/dist-packages =="
# Debian's interpreter with no PYTHONPATH, from a folder without the module:
# the installed module, which carries the plug-in and finds no copy of it.
(cd "$work" && "${user_env[@]}" /usr/bin/python3 -c '
import duetto, sys
assert duetto.__file__.startswith("/usr/lib/python3/dist-packages/duetto/"), duetto.__file__
duetto.align_files("a.wav", "b.wav").to_csv("python.csv")
import wave, numpy as np
def read(path):
    with wave.open(path) as w:
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2"), w.getframerate()
a, rate = read("a.wav")
b, _ = read("b.wav")
follower = duetto.Follower(a, rate)
positions = follower.push(b) + follower.final()
with open("python-follow.csv", "w") as f:
    f.write("live_sec,reference_sec\n" + "".join("%.6f,%.6f\n" % p for p in positions))
' > python.out 2> python.err) || fail "the installed Python module failed on the example pair: $(cat "$work/python.err")"
cmp -s "$work/build.csv" "$work/python.csv" ||
  fail "the installed Python module's path differs from duetto-align's on the example pair"
if [[ " ${programs[*]} " == *" duetto-follow "* ]]; then
  cmp -s "$work/follow.out" "$work/python-follow.csv" ||
    fail "the installed Python module's Follower differs from duetto-follow on the example pair"
fi
[ ! -s "$work/python.err" ] || fail "the installed Python module wrote to stderr: $(cat "$work/python.err")"

echo "== Manual pages and bash completion =="
for p in "${programs[@]}"; do
  page=$("${user_env[@]}" man -w "$p" 2>&1) || fail "man -w $p finds no page: $page"
  [ "$page" = "/usr/share/man/man1/$p.1.gz" ] || fail "man -w $p finds $page"
done
touch "$work/take one.wav" "$work/take two.FLAC" "$work/take notes.txt"
for p in "${programs[@]}"; do
  # bash-completion loads the file named after the command on first use.
  offered=$(cd "$work" && "${user_env[@]}" bash -c '
    . /usr/share/bash-completion/bash_completion
    _completion_loader "$1"
    fn=$(complete -p "$1" | sed -E "s/.*-F ([^ ]+).*/\1/")
    for word in -- take; do
      COMP_WORDS=("$1" "$word"); COMP_CWORD=1; COMP_LINE="$1 $word"; COMP_POINT=${#COMP_LINE}
      "$fn" "$1" "$word" "$1"; printf "%s\n" "${COMPREPLY[@]}"
    done' _ "$p" 2>&1)
  grep -qxF -- --help <<<"$offered" || fail "the installed completion offers no --help after '$p --': $offered"
  grep -qxF 'take one.wav' <<<"$offered" && grep -qxF 'take two.FLAC' <<<"$offered" ||
    fail "the installed completion does not offer the audio files after '$p take': $offered"
  ! grep -qxF "take notes.txt" <<<"$offered" || fail "the installed completion offers a text file as audio for $p"
done

echo "== Removing the packages =="
apt remove duetto python3-duetto > "$work/apt.log" ||
  { cat "$work/apt.log"; fail "apt-get remove duetto python3-duetto failed"; }
for package in duetto python3-duetto; do
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null || true)
  case "$status" in ""|un*) ;; *) fail "dpkg still records $package after apt-get remove (status '$status')" ;; esac
done
while read -r f; do
  [ -d "$f" ] && continue
  [ ! -e "$f" ] || fail "$f is left after apt-get remove"
done < "$work/listed"
for d in /usr/share/doc/duetto /usr/share/doc/python3-duetto /usr/lib/python3/dist-packages/duetto; do [ ! -e "$d" ] || fail "$d is left after apt-get remove"; done
[ "$vamp_dir_before" = yes ] || [ ! -e /usr/lib/vamp ] || fail "/usr/lib/vamp is left after apt-get remove"

if [ $failures -gt 0 ]; then
  echo "package test: $failures failure(s)"
  exit 1
fi
echo "package test: $deb and $pydeb install, work from /usr and leave nothing when removed"
