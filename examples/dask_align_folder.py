#!/usr/bin/env python3
"""Aligns every pair of recordings in a folder on a Dask cluster.

A pair is two files NAME_a.EXT and NAME_b.EXT (any format duetto-align
reads); each alignment is written to OUT/NAME.csv as duetto-align writes
it. Without --scheduler the pairs are aligned on a local cluster of
--workers processes; with it, on the cluster whose scheduler is at that
address, whose workers must see the folders under the same paths.

    python3 examples/dask_align_folder.py recordings/ --out paths/ --workers 4
    python3 examples/dask_align_folder.py /shared/recordings --out /shared/paths \\
        --scheduler tcp://scheduler:8786 --zone-width 20

Needs Debian's python3-distributed and the duetto module (python3-duetto,
or pip install --no-build-isolation . from the checkout).
"""

import argparse
import os
import sys
from pathlib import Path

import duetto

AUDIO = {".wav", ".flac", ".ogg", ".opus", ".mp3", ".aiff", ".aif"}


def pairs_in(folder):
    """(name, path of A, path of B) for every NAME_a/NAME_b pair, by name."""
    files = {}
    for path in Path(folder).iterdir():
        if path.is_file() and path.suffix.lower() in AUDIO and path.stem[-2:] in ("_a", "_b"):
            files.setdefault(path.stem[:-2], {})[path.stem[-1]] = path
    return [(name, str(f["a"]), str(f["b"])) for name, f in sorted(files.items())
            if "a" in f and "b" in f]


def align_pair(name, path_a, path_b, out, parameters):
    """Runs on a worker: aligns one pair, writes OUT/NAME.csv when out is
    given, and sends the alignment back (it pickles whole)."""
    alignment = duetto.align_files(path_a, path_b, **parameters)
    if out:
        alignment.to_csv(os.path.join(out, name + ".csv"))
    return name, alignment


def align_folder(client, folder, out=None, **parameters):
    """Every pair of folder aligned on the client's cluster, one task per
    pair: a dict of name to Alignment."""
    if out:
        os.makedirs(out, exist_ok=True)
    pairs = pairs_in(folder)
    futures = [client.submit(align_pair, name, a, b, out, parameters, key="align-" + name, pure=False)
               for name, a, b in pairs]
    return dict(client.gather(futures))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder")
    parser.add_argument("--out", help="folder for the NAME.csv files (default: none written)")
    parser.add_argument("--scheduler", help="address of a running Dask scheduler")
    parser.add_argument("--workers", type=int, default=os.cpu_count() or 1,
                        help="processes of the local cluster (default: one per core)")
    for p in duetto.parameters():
        parser.add_argument("--" + p["keyword"].replace("_", "-"), dest=p["keyword"], help=p["summary"])
    args = parser.parse_args(argv)
    parameters = {p["keyword"]: getattr(args, p["keyword"]) for p in duetto.parameters()
                  if getattr(args, p["keyword"]) is not None}

    from dask.distributed import Client, LocalCluster
    if args.scheduler:
        client = Client(args.scheduler)
    else:
        client = Client(LocalCluster(n_workers=args.workers, threads_per_worker=1))
    with client:
        alignments = align_folder(client, args.folder, args.out, **parameters)
    for name, alignment in alignments.items():
        print("%s: %d points, %.3f s of A to %.3f s of B" %
              (name, len(alignment), alignment.duration_a, alignment.duration_b))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
