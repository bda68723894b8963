#!/usr/bin/python3
"""Writes a held-out set of synthesised tracks for the categorical engine's
evaluation: OUT/<seed>.wav (mono 16-bit, 44,100 Hz) and OUT/labels.json with
each track's exact beats, bar positions, meter and tempo map.

    /usr/bin/python3 tools/models/categorical/make_eval_set.py OUT FIRST_SEED COUNT SECONDS

Seeds of this set must never be used for training or for any choice
(train.py uses 1000-1479 and 5000-5039).
"""
import json
import os
import sys
import wave

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import synth  # noqa: E402


def main():
    out, first, count, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    os.makedirs(out, exist_ok=True)
    labels = []
    for seed in range(first, first + count):
        audio, lab = synth.render(seed, seconds)
        pcm = np.clip(np.round(audio * 32767.0), -32768, 32767).astype("<i2")
        with wave.open(os.path.join(out, f"{seed}.wav"), "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(synth.SR)
            w.writeframes(pcm.tobytes())
        del lab["hits"]
        labels.append(lab)
    with open(os.path.join(out, "labels.json"), "w") as fh:
        json.dump(labels, fh)


if __name__ == "__main__":
    main()
