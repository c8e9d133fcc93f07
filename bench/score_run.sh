#!/usr/bin/env bash
# Times duetto-align end to end on a MIDI score against a performance of it,
# both given as MIDI files, so that both are rendered (libfluidsynth, the
# default SoundFont) and aligned in one run, as a user runs it; prints the
# wall-clock and CPU seconds, the real-time factor (the score's length over
# the wall time) and the peak resident memory (from /usr/bin/time -v).
#
#   bench/score_run.sh [options] [-- duetto-align options...]
#     --build-dir DIR   build tree (configured and built when needed; default: build)
#     --minutes N       the score's length (default: 30)
#     --runs N          runs (default: 1)
#
# The score: a melody in eighth notes over a chord every half note, at 120
# quarter notes a minute, from a seeded generator; the performance: the same
# notes on another instrument (program 1) at 111 a minute. Both are written
# once into BUILD/bench-score/MINUTES/.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build_dir=build
minutes=30
runs=1
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir=$2; shift 2 ;;
    --minutes) minutes=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --) shift; break ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "${BASH_SOURCE[0]}"; exit 0 ;;
    *) echo "score_run.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
case "$build_dir" in /*) ;; *) build_dir="$root/$build_dir" ;; esac

"$root/scripts/install-packages.sh" time python3
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build_dir" -j "$(nproc 2>/dev/null || echo 2)" --target duetto-vamp duetto-align > /dev/null

dir="$build_dir/bench-score/$minutes"
mkdir -p "$dir"
python3 - "$dir" "$minutes" <<'PY'
import random, struct, sys
folder, minutes = sys.argv[1], int(sys.argv[2])

def vlq(n):
    out = [n & 0x7f]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7f))
        n >>= 7
    return bytes(reversed(out))

def midi(tempo_us, program, notes):
    events = [(0, 1, b"\xff\x51\x03" + tempo_us.to_bytes(3, "big")), (0, 1, b"\xff\x58\x04\x04\x02\x18\x08"),
              (0, 1, bytes([0xc0, program]))]
    for tick, length, pitch in notes:
        events.append((tick, 1, bytes([0x90, pitch, 90])))
        events.append((tick + length, 0, bytes([0x80, pitch, 0])))
    events.sort(key=lambda e: (e[0], e[1]))
    track, last = b"", 0
    for tick, _, data in events:
        track += vlq(tick - last) + data
        last = tick
    track += b"\x00\xff\x2f\x00"
    return b"MThd" + struct.pack(">IHHH", 6, 0, 1, 480) + b"MTrk" + struct.pack(">I", len(track)) + track

rng = random.Random(7)
scale = [0, 2, 4, 5, 7, 9, 11]
notes = []
for quarter in range(minutes * 120):
    for eighth in range(2):
        notes.append((quarter * 480 + eighth * 240, 220, 60 + rng.choice(scale) + 12 * rng.randrange(2)))
    if quarter % 2 == 0:
        root = 48 + rng.choice(scale)
        notes += [(quarter * 480, 900, root + step) for step in (0, 4, 7)]
for name, tempo, program in (("score.mid", 500000, 0), ("performance.mid", 540000, 1)):
    data = midi(tempo, program, notes)
    path = folder + "/" + name
    try:
        same = open(path, "rb").read() == data
    except OSError:
        same = False
    if not same:
        open(path, "wb").write(data)
PY

printf '%7s %4s %8s %8s %8s %9s  %s\n' minutes run "wall s" "cpu s" "x rt" "peak MiB" "options"
for run in $(seq 1 "$runs"); do
  report="$dir/time.txt"
  /usr/bin/time -v -o "$report" "$build_dir/duetto-align" --no-progress "$@" \
    -o "$dir/path.csv" "$dir/score.mid" "$dir/performance.mid"
  awk -v minutes="$minutes" -v run="$run" -v what="$*" -F': ' '
    /Elapsed \(wall clock\)/ { n = split($2, p, ":"); wall = 0; for (i = 1; i <= n; i++) wall = wall * 60 + p[i] }
    /User time/ { cpu += $2 } /System time/ { cpu += $2 }
    /Maximum resident set size/ { peak = $2 / 1024 }
    END { printf "%7s %4s %8.2f %8.2f %8.0f %9.0f  %s\n", minutes, run, wall, cpu, minutes * 60 / wall, peak, what }
  ' "$report"
done
