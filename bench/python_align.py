#!/usr/bin/env python3
"""The Python module against duetto-align on a ten-minute pair (pipeline-run's
music, as bench/align_run.sh uses, written once into BUILD/bench-audio/10/).

    /usr/bin/python3 bench/python_align.py [--build-dir build] [--runs 5] [--threads 4]

Prints, each as the median of --runs (one warm-up first):
  - the wall seconds of duetto-align on the two WAV files (a process, as a
    user runs it) and of duetto.align on the same audio already in memory
    (int16 arrays, as the files hold it), and their ratio;
  - how far the peak resident memory of a fresh process rises above what
    it held before, while it aligns the files (duetto.align_files), the
    int16 arrays and float32 arrays: the arrays are read in place, so the
    three are alike (a copy of the inputs would add their size);
  - the CPU seconds of one alignment against its wall seconds;
  - --threads pairs aligned one after another and in as many threads at
    once (the GIL is released while aligning), and the speed-up.
"""

import argparse
import os
import resource
import statistics
import subprocess
import sys
import threading
import time
import wave

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def read_wav(path):
    with wave.open(path) as w:
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").copy(), w.getframerate()


def rise_process(build, mode, audio):
    """MiB by which a fresh process's peak resident memory rises, while it
    aligns once, above what it held before: the aligner's own memory plus
    any copy it makes of the inputs."""
    script = (
        "import sys, resource, wave, numpy as np, duetto\n"
        "mode, a_path, b_path = sys.argv[1:]\n"
        "def read(p):\n"
        "    with wave.open(p) as w:\n"
        "        return np.frombuffer(w.readframes(w.getnframes()), dtype='<i2').copy(), w.getframerate()\n"
        "def resident():\n"
        "    with open('/proc/self/status') as f:\n"
        "        return next(int(l.split()[1]) for l in f if l.startswith('VmRSS')) / 1024\n"
        "if mode != 'files':\n"
        "    a, rate = read(a_path); b, _ = read(b_path)\n"
        "    if mode == 'float32':\n"
        "        a = a.astype(np.float32) / 32768; b = b.astype(np.float32) / 32768\n"
        "before = resident()\n"
        "if mode == 'files':\n"
        "    duetto.align_files(a_path, b_path)\n"
        "else:\n"
        "    duetto.align(a, b, rate)\n"
        "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024 - before,\n"
        "      0 if mode == 'files' else (a.nbytes + b.nbytes) / 2**20)\n")
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    out = subprocess.run([sys.executable, "-c", script, mode, audio + "/a.wav", audio + "/b.wav"],
                         env=env, check=True, capture_output=True, text=True).stdout.split()
    return float(out[0]), float(out[1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--threads", type=int, default=4)
    args = parser.parse_args()
    build = os.path.abspath(args.build_dir)
    sys.path.insert(0, os.path.join(build, "python"))
    import duetto

    audio = os.path.join(build, "bench-audio", "10")
    if not os.path.exists(os.path.join(audio, "done")):
        os.makedirs(audio, exist_ok=True)
        subprocess.run([os.path.join(build, "bench", "pipeline-run"), "10", "wav", audio], check=True)
        open(os.path.join(audio, "done"), "w").close()
    a, rate = read_wav(os.path.join(audio, "a.wav"))
    b, _ = read_wav(os.path.join(audio, "b.wav"))
    program = [os.path.join(build, "duetto-align"), "--no-progress", "-o", os.devnull,
               os.path.join(audio, "a.wav"), os.path.join(audio, "b.wav")]

    def timed(work):
        start = time.perf_counter()
        work()
        return time.perf_counter() - start

    cli, module = [], []
    for run in range(args.runs + 1):
        c = timed(lambda: subprocess.run(program, check=True))
        m = timed(lambda: duetto.align(a, b, rate))
        if run:
            cli.append(c)
            module.append(m)
    print("ten-minute pair, %d runs (medians):" % args.runs)
    print("  duetto-align on the files     %6.2f s" % statistics.median(cli))
    print("  duetto.align on the arrays    %6.2f s   (%.3f of duetto-align's, pair by pair median %.3f)" %
          (statistics.median(module), statistics.median(module) / statistics.median(cli),
           statistics.median(m / c for m, c in zip(module, cli))))

    for mode in ("files", "int16", "float32"):
        rise, held = rise_process(build, mode, audio)
        print("  peak resident memory while aligning, above what was held before: %-7s %4.0f MiB%s"
              % (mode, rise, "" if mode == "files" else " (the arrays: %.0f MiB)" % held))

    before = resource.getrusage(resource.RUSAGE_SELF)
    wall = timed(lambda: duetto.align(a, b, rate))
    after = resource.getrusage(resource.RUSAGE_SELF)
    cpu = after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
    print("  one alignment: %.2f CPU s in %.2f s (%.1f cores busy: each input is transformed on a thread"
          " of its own)" % (cpu, wall, cpu / wall))

    n = args.threads
    pairs = [(a.copy(), b.copy()) for _ in range(n)]
    serial, parallel = [], []
    for run in range(max(2, args.runs // 2) + 1):
        s = timed(lambda: [duetto.align(x, y, rate) for x, y in pairs])
        threads = [threading.Thread(target=duetto.align, args=(x, y, rate)) for x, y in pairs]

        def together():
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        p = timed(together)
        if run:
            serial.append(s)
            parallel.append(p)
    print("  %d pairs one after another %6.2f s, in %d threads %6.2f s: %.2f times faster (on %d cores)" %
          (n, statistics.median(serial), n, statistics.median(parallel),
           statistics.median(serial) / statistics.median(parallel), len(os.sched_getaffinity(0))))


if __name__ == "__main__":
    main()
