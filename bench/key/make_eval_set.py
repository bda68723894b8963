#!/usr/bin/python3
"""Synthesises the held-out key evaluation set.

    /usr/bin/python3 bench/key/make_eval_set.py OUT_DIR [--tracks N] [--first I]

N tracks (default 96: four per key, all 24 keys) of 30 to 90 seconds from
the "evaluation" seed range, which the key network's build never draws from,
starting at track index I (default 0; the tracks from 96 on make a second set
of the same recipe on seeds no earlier set used).
Every second round of 24 has drums; instruments, voicings, tempo, detuning and
arrangement come from each track's seed. Rendered by FluidSynth at 44,100 Hz
and encoded as 192 kbit/s MP3, as users' files are. Also writes a 5-minute
track for the performance benchmark. Writes manifest.tsv last; an existing
manifest made by the same sources is kept.
"""

import argparse
import multiprocessing
import os
import random
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "models", "key_v6"))
sys.path.insert(0, os.path.join(HERE, ".."))

import arrangements  # noqa: E402
import eval_sets  # noqa: E402

CAMELOT = {
    ("C", "major"): "8B", ("C", "minor"): "5A", ("C#", "major"): "3B", ("C#", "minor"): "12A",
    ("D", "major"): "10B", ("D", "minor"): "7A", ("D#", "major"): "5B", ("D#", "minor"): "2A",
    ("E", "major"): "12B", ("E", "minor"): "9A", ("F", "major"): "7B", ("F", "minor"): "4A",
    ("F#", "major"): "2B", ("F#", "minor"): "11A", ("G", "major"): "9B", ("G", "minor"): "6A",
    ("G#", "major"): "4B", ("G#", "minor"): "1A", ("A", "major"): "11B", ("A", "minor"): "8A",
    ("A#", "major"): "6B", ("A#", "minor"): "3A", ("B", "major"): "1B", ("B", "minor"): "10A",
}
PERF_SEED_OFFSET = 50_000
PERF_SECONDS = 300.0


def encode(arrangement, out_path):
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "track.wav")
        arrangements.render(arrangement, wav, sample_rate=44100, file_type="wav")
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", wav, "-t", f"{arrangement.seconds:.3f}",
                        "-c:a", "libmp3lame", "-b:a", "192k", out_path], check=True)


def make_track(job):
    index, out_dir = job
    start, _ = arrangements.SEED_RANGES["evaluation"]
    seed = start + index
    k = index % 24
    tonic, mode = k % 12, ("major" if k < 12 else "minor")
    seconds = random.Random(seed * 7919).uniform(30.0, 90.0)
    drums = (index // 24) % 2 == 0
    arr = arrangements.make_arrangement(seed, tonic=tonic, mode=mode, seconds=seconds, drums=drums)
    name = f"track_{index:03d}.mp3"
    encode(arr, os.path.join(out_dir, name))
    camelot = CAMELOT[(arrangements.NOTE_NAMES[tonic], mode)]
    return f"{name}\t{camelot}\t{seconds:.3f}\t{int(drums)}\t{arr.description}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out_dir")
    ap.add_argument("--tracks", type=int, default=96)
    ap.add_argument("--first", type=int, default=0)
    ap.add_argument("--workers", type=int, default=4)
    args = ap.parse_args()
    os.makedirs(args.out_dir, exist_ok=True)
    manifest = os.path.join(args.out_dir, "manifest.tsv")
    stamp = f"# sources {eval_sets.sources_digest(__file__, arrangements.__file__)} tracks {args.tracks}" + (f" first {args.first}" if args.first else "")
    if eval_sets.is_current(manifest, stamp):
        print(f"evaluation set present in {args.out_dir}", file=sys.stderr)
        return
    print(f"synthesising {args.tracks} evaluation tracks into {args.out_dir}", file=sys.stderr)
    with multiprocessing.Pool(args.workers) as pool:
        rows = pool.map(make_track, [(i, args.out_dir) for i in range(args.first, args.first + args.tracks)])
    start, _ = arrangements.SEED_RANGES["evaluation"]
    perf = arrangements.make_arrangement(start + PERF_SEED_OFFSET, tonic=7, mode="minor", seconds=PERF_SECONDS,
                                         drums=True)
    encode(perf, os.path.join(args.out_dir, "perf_5min.mp3"))
    eval_sets.write_manifest(manifest, stamp, rows)


if __name__ == "__main__":
    main()
