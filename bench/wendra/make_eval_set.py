#!/usr/bin/python3
"""Synthesises the second engine's held-out evaluation set.

    /usr/bin/python3 bench/wendra/make_eval_set.py OUT_DIR [--tracks N] [--changes N]

N key tracks (default 144: six per key, all 24 keys) of 35 to 70 seconds from
the "evaluation" seed range of tools/models/wendra_keynet/loops.py, which
the key networks' build never draws from: tonic-stressed loops over chords
the relative key shares and song-like arrangements, every second round of
24 with drums, tempo 80 to 150 BPM. Then N tempo-change tracks (default 24):
40 s of one arrangement at the entry tempo followed by 75 s of the same
arrangement at the exit tempo, with a 2-second crossfade. Rendered by
FluidSynth at 44,100 Hz and encoded as 192 kbit/s MP3. Also a 5-minute
track for the performance benchmark. Writes manifest.tsv last (columns:
file, camelot, tempo, entry, exit, drums, description); an existing
manifest made by the same sources is kept.
"""

import argparse
import multiprocessing
import os
import random
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "models", "wendra_keynet"))
sys.path.insert(0, os.path.join(HERE, ".."))

import loops  # noqa: E402
import eval_sets  # noqa: E402

MINOR_ROOTS = [8, 3, 10, 5, 0, 7, 2, 9, 4, 11, 6, 1]
MAJOR_ROOTS = [11, 6, 1, 8, 3, 10, 5, 0, 7, 2, 9, 4]
CHANGE_OFFSET = 20_000
PERF_OFFSET = 50_000
PERF_SECONDS = 300.0
RATE = 44100


def camelot(tonic, mode):
    roots = MAJOR_ROOTS if mode == "major" else MINOR_ROOTS
    return f"{roots.index(tonic) + 1}{'B' if mode == 'major' else 'A'}"


def render(arr):
    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "track.raw")
        loops.base.render(arr, raw, sample_rate=RATE, file_type="raw")
        frames = np.fromfile(raw, dtype="<f4").reshape(-1, 2)
    return frames[: int(arr.seconds * RATE)]


def encode(frames, out_path):
    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "track.raw")
        frames.astype("<f4").tofile(raw)
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "f32le", "-ar", str(RATE), "-ac", "2",
                        "-i", raw, "-c:a", "libmp3lame", "-b:a", "192k", out_path], check=True)


def key_track(job):
    index, out_dir = job
    start, _ = loops.SEED_RANGES["evaluation"]
    seed = start + index
    k = index % 24
    tonic, mode = k % 12, ("major" if k < 12 else "minor")
    draw = random.Random(seed * 7919 + 5)
    seconds, tempo = draw.uniform(35.0, 70.0), draw.uniform(80.0, 150.0)
    drums = (index // 24) % 2 == 0
    arr = loops.make_track(seed, tonic, mode, seconds, drums, tempo)
    name = f"key_{index:03d}.mp3"
    encode(render(arr), os.path.join(out_dir, name))
    return f"{name}\t{camelot(tonic, mode)}\t{tempo:.4f}\t\t\t{int(drums)}\t{arr.description}"


def change_track(job):
    index, out_dir = job
    start, _ = loops.SEED_RANGES["evaluation"]
    seed = start + CHANGE_OFFSET + index
    draw = random.Random(seed * 7919 + 11)
    tonic, mode = draw.randrange(12), draw.choice(["major", "minor"])
    entry = draw.uniform(85.0, 130.0)
    ratio = draw.choice([1.08, 1.12, 1.2, 1.3, 1.5, 1.333333, 0.9, 0.85])
    exit_ = entry * ratio
    first = loops.make_loop(seed, tonic, mode, 40.0, True, entry)
    second = loops.make_loop(seed, tonic, mode, 75.0, True, exit_)
    a, b = render(first), render(second)
    fade = 2 * RATE
    ramp = np.linspace(0.0, 1.0, fade, dtype=np.float32)[:, None]
    joined = np.concatenate([a[:-fade], a[-fade:] * (1 - ramp) + b[:fade] * ramp, b[fade:]])
    name = f"change_{index:03d}.mp3"
    encode(joined, os.path.join(out_dir, name))
    return f"{name}\t{camelot(tonic, mode)}\t{entry:.4f}\t{entry:.4f}\t{exit_:.4f}\t1\tchange {first.description}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out_dir")
    ap.add_argument("--tracks", type=int, default=144)
    ap.add_argument("--changes", type=int, default=24)
    ap.add_argument("--workers", type=int, default=3)
    args = ap.parse_args()
    os.makedirs(args.out_dir, exist_ok=True)
    manifest = os.path.join(args.out_dir, "manifest.tsv")
    stamp = f"# sources {eval_sets.sources_digest(__file__, loops.__file__, loops.base.__file__)} tracks {args.tracks} changes {args.changes}"
    if eval_sets.is_current(manifest, stamp):
        print(f"evaluation set present in {args.out_dir}", file=sys.stderr)
        return
    print(f"synthesising {args.tracks} + {args.changes} evaluation tracks into {args.out_dir}", file=sys.stderr)
    with multiprocessing.Pool(args.workers) as pool:
        rows = pool.map(key_track, [(i, args.out_dir) for i in range(args.tracks)])
        rows += pool.map(change_track, [(i, args.out_dir) for i in range(args.changes)])
    start, _ = loops.SEED_RANGES["evaluation"]
    perf = loops.make_loop(start + PERF_OFFSET, 7, "minor", PERF_SECONDS, True, 124.0)
    encode(render(perf), os.path.join(args.out_dir, "perf_5min.mp3"))
    eval_sets.write_manifest(manifest, stamp, rows)


if __name__ == "__main__":
    main()
