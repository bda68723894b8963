"""Arrangements rendered plainly and decoded as a user's file is, for the key
network's validation.

The synthesised validation arrangements go through the drawn sounds and the
drawn processing of the training material (sounds.py), rendered straight at
the network's rate of 22,050 Hz. These are the same generator's arrangements
made the way a user's track reaches the estimator: FluidSynth with the FluidR3
soundfont at 44,100 Hz, no processing, 30 to 90 s, drums in every second round
of 24 tracks, encoded as 192 kbit/s MP3 and decoded by ffmpeg to mono at
22,050 Hz with the engine's decoder options. A network that leans on what the
direct low-rate rendering adds or drops shows it here.
"""

import os
import random
import subprocess
import tempfile

import numpy as np

import arrangements

SAMPLE_RATE = 22050  # Hz, the network's input rate
RENDER_RATE = 44100  # Hz


def track_plan(seed, index):
    """(seconds, drums) of track `index` of a set whose track has `seed`:
    the length drawn from the seed, drums in every second round of 24."""
    return random.Random(seed * 7919).uniform(30.0, 90.0), (index // 24) % 2 == 0


def render(seed, tonic, mode, index):
    """(arrangement, mono float32 samples at 22,050 Hz) of one plain track."""
    seconds, drums = track_plan(seed, index)
    piece = arrangements.make_arrangement(seed, tonic=tonic, mode=mode, seconds=seconds, drums=drums)
    with tempfile.TemporaryDirectory() as tmp:
        wav, mp3 = os.path.join(tmp, "track.wav"), os.path.join(tmp, "track.mp3")
        arrangements.render(piece, wav, sample_rate=RENDER_RATE, file_type="wav")
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", wav, "-t", f"{piece.seconds:.3f}",
                        "-c:a", "libmp3lame", "-b:a", "192k", mp3], check=True)
        pcm = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", mp3, "-ac", "1", "-ar", str(SAMPLE_RATE),
                              "-f", "f32le", "pipe:1"], check=True, capture_output=True).stdout
    return piece, np.frombuffer(pcm, dtype="<f4").copy()
