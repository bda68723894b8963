#!/usr/bin/python3
"""Writes a held-out set of synthesised tracks for the categorical engine's
evaluation: OUT/<seed>.wav (mono 16-bit, 44,100 Hz) and OUT/labels.json with
each track's exact beats, bar positions, meter and tempo map.

    /usr/bin/python3 tools/models/categorical/make_eval_set.py OUT FIRST_SEED COUNT SECONDS
    /usr/bin/python3 tools/models/categorical/make_eval_set.py OUT grooves COUNT SECONDS [PROCESSES]
    /usr/bin/python3 tools/models/categorical/make_eval_set.py OUT choice-grooves COUNT SECONDS [PROCESSES]

Seeds of this set must never be used for training or for any choice
(train.py uses 1000-1479 and 5000-5039). With "grooves" in place of the
first seed, the set is the first COUNT held-out human-made grooves of
grooves.py (Latin, swing and jazz, hip-hop: kinds never trained on).

"choice-grooves" makes the validation set on which candidate models are
compared through the engine: COUNT grooves of the choice style libraries,
from index 36 on (train.py chooses its epoch on the first 36), never the
held-out ones.
"""
import json
import os
import sys
import wave
from multiprocessing import Pool

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import grooves  # noqa: E402
import synth  # noqa: E402


FIRST_VALIDATION_GROOVE = 36


def _groove(job):
    group, index, seconds = job
    return grooves.render(group, index, seconds)


def main():
    if len(sys.argv) not in (5, 6):
        sys.exit(__doc__)
    out, first, count, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    processes = int(sys.argv[5]) if len(sys.argv) == 6 else 2
    os.makedirs(out, exist_ok=True)
    if first in ("grooves", "choice-grooves"):
        jobs = ([("held_out", i, seconds) for i in range(count)] if first == "grooves" else
                [("choice", FIRST_VALIDATION_GROOVE + i, seconds) for i in range(count)])
        with Pool(processes) as pool:
            tracks = pool.map(_groove, jobs, chunksize=1)
    else:
        tracks = (synth.render(seed, seconds) for seed in range(int(first), int(first) + count))
    labels = []
    for audio, lab in tracks:
        seed = lab["seed"]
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
