#!/usr/bin/python3
"""Feeds the energy bench: held-out synthesised tracks (same synthesiser and
labelling rule as tools/models/energy_v6, other seeds) on standard output in
the bench's --accuracy format, or one long track as raw float32 stereo.

    heldout.py tracks COUNT          -> labelled tracks on stdout
    heldout.py long SECONDS FILE     -> raw float32 stereo into FILE
"""
import multiprocessing
import struct
import sys
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "models" / "energy_v6"))
import synth  # noqa: E402
import train  # noqa: E402

HELDOUT_SEED = 424242  # the training corpus uses train.TRAIN_SEED


def render(job):
    seed, seconds = job
    audio, bpm, sections = synth.make_track(seed, seconds)
    label, _ = synth.track_labels(len(audio), bpm, sections)
    return audio, label


def tracks(count):
    jobs = train.corpus_jobs(HELDOUT_SEED, count)
    out = sys.stdout.buffer
    with multiprocessing.Pool(3) as pool:
        for audio, label in pool.imap(render, jobs):
            out.write(struct.pack("<QId", audio.shape[0], audio.shape[1], label))
            out.write(np.ascontiguousarray(audio, dtype="<f4").tobytes())
    out.flush()


def long_track(seconds, path):
    # Built from 60 s pieces so that rendering stays light on memory.
    rng = np.random.default_rng(HELDOUT_SEED + int(seconds))
    with open(path, "wb") as f:
        remaining = seconds
        while remaining > 0:
            piece = min(60.0, remaining)
            audio, _, _ = synth.make_track(int(rng.integers(1 << 30)), piece)
            f.write(np.ascontiguousarray(audio, dtype="<f4").tobytes())
            remaining -= piece


if __name__ == "__main__":
    if sys.argv[1] == "tracks":
        tracks(int(sys.argv[2]))
    else:
        long_track(float(sys.argv[2]), sys.argv[3])
