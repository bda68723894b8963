#!/usr/bin/python3
"""Renders the key network's corpus to mono 32-bit float audio at 22,050 Hz.

    /usr/bin/python3 tools/models/wendra_keynet/corpus.py SET COUNT OUT_DIR [--workers N]

SET is "train" or "validation" (seed ranges in loops.SEED_RANGES). Track i
is in key i mod 24 (0..11 major keys with tonic C..B, 12..23 minor), has
drums when (i // 24) is even, and lasts 25 to 45 seconds. Every track is
written as <seed>.f32 (raw little-endian samples) and listed in
manifest.tsv (seed, tonic, mode, drums, description), written last. Tracks
already rendered are kept, so an interrupted run continues.
"""

import argparse
import multiprocessing
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import loops  # noqa: E402


def job_for(name, index):
    start, _ = loops.SEED_RANGES[name]
    seed = start + index
    k = index % 24
    tonic, mode = k % 12, ("major" if k < 12 else "minor")
    seconds = random.Random(seed * 7919 + 3).uniform(25.0, 45.0)
    drums = (index // 24) % 2 == 0
    return seed, tonic, mode, seconds, drums


def render_one(args):
    seed, tonic, mode, seconds, drums, out_dir = args
    arr = loops.make_track(seed, tonic, mode, seconds, drums)
    path = os.path.join(out_dir, f"{seed}.f32")
    if not os.path.exists(path):
        samples = loops.base.render_mono(arr)
        samples.astype("<f4").tofile(path + ".partial")
        os.replace(path + ".partial", path)
    return f"{seed}\t{tonic}\t{mode}\t{int(drums)}\t{arr.description}"


def render_set(name, count, out_dir, workers):
    os.makedirs(out_dir, exist_ok=True)
    jobs = [job_for(name, i) + (out_dir,) for i in range(count)]
    with multiprocessing.Pool(workers) as pool:
        rows = list(pool.imap(render_one, jobs, chunksize=4))
    with open(os.path.join(out_dir, "manifest.tsv.partial"), "w") as f:
        f.write("\n".join(rows) + "\n")
    os.replace(os.path.join(out_dir, "manifest.tsv.partial"), os.path.join(out_dir, "manifest.tsv"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("set", choices=["train", "validation"])
    ap.add_argument("count", type=int)
    ap.add_argument("out_dir")
    ap.add_argument("--workers", type=int, default=3)
    a = ap.parse_args()
    render_set(a.set, a.count, a.out_dir, a.workers)


if __name__ == "__main__":
    main()
