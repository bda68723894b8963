"""Arrangements rendered plainly, for the key network's validation.

The synthesised validation arrangements go through the drawn sounds and the
drawn processing of the training material (sounds.py). These are the same
arrangements rendered the way the arrangement generator renders by default:
FluidSynth with the FluidR3 soundfont, no processing, 30 to 90 s, drums in
every second round of 24 tracks. A network that leans on the drawn sounds to
tell a key from its relative one shows it here, on unprocessed material.
"""

import random

import arrangements

SAMPLE_RATE = 22050


def track_plan(seed, index):
    """(seconds, drums) of track `index` of a set whose track has `seed`:
    the length drawn from the seed, drums in every second round of 24."""
    return random.Random(seed * 7919).uniform(30.0, 90.0), (index // 24) % 2 == 0


def render(seed, tonic, mode, index):
    """(arrangement, mono samples at 22,050 Hz) of one plain track."""
    seconds, drums = track_plan(seed, index)
    piece = arrangements.make_arrangement(seed, tonic=tonic, mode=mode, seconds=seconds, drums=drums)
    return piece, arrangements.render_mono(piece, SAMPLE_RATE)
