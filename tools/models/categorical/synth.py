"""Synthesised DJ tracks with exact beat, bar and tempo labels, for training
and evaluating the categorical beat and tempo network.

Every track is a pure function of its seed. A track has a tempo map (constant,
a ramp, or a step at a bar line), a meter (4/4 or 3/4), a drum pattern of one
DJ style (four on the floor, breakbeat, half-time, syncopated, swung, dembow,
drum and bass, downtempo), a bass line and a chord pad, and an arrangement
that may open with an intro without drums and hold a breakdown without drums.
Noise and a soft compressor are added at random. The beats (times, bar
positions) come from the tempo map itself, so the labels are exact.

Audio is mono float32 at 44,100 Hz, the rate the engine decodes to.
"""
import numpy as np

SR = 44100

STYLES = ["four_on_floor", "breakbeat", "half_time", "syncopated", "swung", "dembow", "drum_and_bass", "downtempo"]

# Tempo range (BPM a DJ counts) of each style.
STYLE_BPM = {
    "four_on_floor": (115.0, 150.0),
    "breakbeat": (120.0, 145.0),
    "half_time": (130.0, 160.0),
    "syncopated": (120.0, 140.0),
    "swung": (80.0, 110.0),
    "dembow": (85.0, 105.0),
    "drum_and_bass": (160.0, 180.0),
    "downtempo": (60.0, 100.0),
}

# Drum patterns on a grid of 4 steps per beat, for one 4/4 bar (16 steps):
# instrument -> steps. 3/4 bars use the first 12 steps.
PATTERNS = {
    "four_on_floor": {"kick": [0, 4, 8, 12], "snare": [4, 12], "hat": [2, 6, 10, 14], "chat": list(range(0, 16, 1))},
    "breakbeat": {"kick": [0, 10], "snare": [4, 12], "hat": list(range(0, 16, 2)), "chat": [7, 15]},
    "half_time": {"kick": [0, 3, 10], "snare": [8], "hat": list(range(0, 16, 2))},
    "syncopated": {"kick": [0, 7, 10], "snare": [4, 12], "hat": [2, 6, 10, 14], "chat": [3, 5, 11, 13]},
    "swung": {"kick": [0, 7, 10], "snare": [4, 12], "hat": list(range(0, 16, 2))},
    "dembow": {"kick": [0, 4, 8, 12], "snare": [3, 6, 11, 14], "hat": list(range(0, 16, 2))},
    "drum_and_bass": {"kick": [0, 10], "snare": [4, 12], "hat": list(range(0, 16, 2)), "chat": [14]},
    "downtempo": {"kick": [0, 9], "snare": [4, 12], "hat": [0, 4, 8, 12]},
}
PATTERNS_3 = {
    "kick": [0], "snare": [4, 8], "hat": list(range(0, 12, 2)),
}
# Swung tracks can be fast jazz swing instead (a kind of its own in the labels,
# "fast_swing"): a ride on every beat with the swung eighth before beats
# 2 and 4 ("ding, ding-a ding, ding-a"), the foot hi-hat on 2 and 4, a rare kick
# and one snare comp; the bass walks a note per beat. At these tempos the
# backbeat alone, two beats apart, looks like a slow tempo's beat, which is what
# the network has to learn not to answer.
# The share of swung tracks made fast swing: 0 for the shipped model, which was
# trained without them; 0.5 made the candidate the README describes.
FAST_SWING_SHARE = 0.0
FAST_SWING_BPM = (140.0, 195.0)
FAST_SWING_PATTERN = {"hat": [0, 4, 6, 8, 12, 14], "chat": [4, 12], "kick": [0], "snare": [11]}


def _decay(n, seconds):
    t = np.arange(n) / SR
    return np.exp(-t / seconds)


class Kit:
    """Drum sounds of one track, drawn from its generator."""

    def __init__(self, rng):
        n = int(0.35 * SR)
        t = np.arange(n) / SR
        f0, f1 = rng.uniform(120, 200), rng.uniform(40, 60)
        sweep = f1 + (f0 - f1) * np.exp(-t / rng.uniform(0.02, 0.05))
        self.kick = np.sin(2 * np.pi * np.cumsum(sweep) / SR) * _decay(n, rng.uniform(0.12, 0.3))
        self.kick += 0.3 * rng.standard_normal(n) * _decay(n, 0.004)
        n = int(0.25 * SR)
        noise = rng.standard_normal(n)
        body = np.sin(2 * np.pi * rng.uniform(160, 240) * np.arange(n) / SR)
        snare = 0.6 * noise * _decay(n, rng.uniform(0.05, 0.12)) + 0.5 * body * _decay(n, 0.05)
        self.snare = snare / np.max(np.abs(snare))
        n = int(0.12 * SR)
        hat = np.diff(rng.standard_normal(n + 1))
        self.hat = 0.5 * hat * _decay(n, rng.uniform(0.015, 0.05))
        self.chat = 0.35 * hat * _decay(n, 0.01)
        self.levels = {"kick": rng.uniform(0.7, 1.0), "snare": rng.uniform(0.4, 0.8),
                       "hat": rng.uniform(0.1, 0.35), "chat": rng.uniform(0.05, 0.2)}

    def make_plain(self, rng):
        """Another synthesiser setting: a kick of a falling sine alone, without
        the click of its attack (as many drum machines' bass drums), and
        hats and snare of unfiltered noise."""
        n = int(0.35 * SR)
        t = np.arange(n) / SR
        f1 = rng.uniform(40, 60)
        sweep = f1 + rng.uniform(60, 140) * np.exp(-t / rng.uniform(0.02, 0.05))
        self.kick = np.sin(2 * np.pi * np.cumsum(sweep) / SR) * _decay(n, rng.uniform(0.12, 0.3))
        n = int(0.25 * SR)
        self.snare = rng.uniform(-1, 1, n) * _decay(n, rng.uniform(0.05, 0.12))
        n = int(0.12 * SR)
        noise = rng.uniform(-1, 1, n)
        self.hat = 0.5 * noise * _decay(n, rng.uniform(0.015, 0.05))
        self.chat = 0.35 * noise * _decay(n, 0.01)

    def sound(self, name):
        return getattr(self, name)


def tempo_map(rng, style, seconds, bpm_range=None):
    """Beat times (s) covering [-2 beats, seconds + 2 beats] and the kind of
    map; the first tempo is drawn from `bpm_range`, by default the style's."""
    lo, hi = bpm_range or STYLE_BPM[style]
    bpm0 = rng.uniform(lo, hi)
    kind = rng.choice(["constant", "ramp", "step", "constant", "constant"])
    bpm1 = bpm0
    change_at = seconds * rng.uniform(0.3, 0.7)
    if kind == "ramp":
        bpm1 = float(np.clip(bpm0 * rng.uniform(0.9, 1.1), 60.0, 195.0))
    elif kind == "step":
        bpm1 = float(np.clip(bpm0 * rng.choice([rng.uniform(0.8, 0.95), rng.uniform(1.05, 1.2)]), 60.0, 195.0))

    def bpm_at(t):
        if kind == "ramp":
            a = np.clip(t / seconds, 0.0, 1.0)
            return bpm0 + (bpm1 - bpm0) * a
        if kind == "step":
            return bpm0 if t < change_at else bpm1
        return bpm0

    first = rng.uniform(0.0, 60.0 / bpm0)
    times = [first]
    while times[-1] < seconds + 2.0:
        times.append(times[-1] + 60.0 / bpm_at(times[-1]))
    before = [first]
    for _ in range(3):
        before.insert(0, before[0] - 60.0 / bpm0)
    return np.array(before[:-1] + times), kind, bpm0, bpm1


def render(seed, seconds=60.0):
    """(samples, labels) of the track of `seed`."""
    rng = np.random.default_rng(seed)
    style = STYLES[int(rng.integers(len(STYLES)))]
    meter = 3 if rng.random() < 0.18 else 4
    # Drawn from a generator of its own so that every other draw of the track
    # stays as it was.
    fast_swing = style == "swung" and np.random.default_rng([seed, 2]).random() < FAST_SWING_SHARE
    beats, kind, bpm0, bpm1 = tempo_map(rng, style, seconds, FAST_SWING_BPM if fast_swing else None)
    # Bar positions: beat index 3 (the first beat at or after the start of the
    # beat list's real part) is a bar start, shifted by a random offset.
    offset = int(rng.integers(meter))
    positions = (np.arange(len(beats)) + offset) % meter + 1
    n = int(seconds * SR)
    out = np.zeros(n + SR, dtype=np.float64)
    kit = Kit(rng)
    # Drawn from a generator of its own so that every other draw of the track
    # stays as it was.
    plain = np.random.default_rng([seed, 1])
    if plain.random() < 0.3:
        kit.make_plain(plain)
    swing = rng.uniform(0.55, 0.66) if style == "swung" else 0.5
    # Fast swing swings the eighths (the step halfway through a beat), at the
    # same drawn ratio stretched to a jazz player's 0.6 to 0.7 of the beat.
    eighth_swing = 0.6 + (swing - 0.55) * (0.1 / 0.11) if fast_swing else None

    # Arrangement: an intro and a breakdown without drums.
    intro = rng.uniform(4.0, 14.0) if rng.random() < 0.3 else 0.0
    brk = None
    if rng.random() < 0.35:
        b0 = rng.uniform(0.35, 0.6) * seconds
        brk = (b0, b0 + rng.uniform(5.0, 12.0))

    def drums_on(t):
        if t < intro:
            return False
        return not (brk and brk[0] <= t < brk[1])

    pattern = (FAST_SWING_PATTERN if fast_swing else PATTERNS[style]) if meter == 4 else PATTERNS_3
    steps_per_bar = 4 * meter
    hits = []
    for i in range(len(beats) - 1):
        period = beats[i + 1] - beats[i]
        step0 = (positions[i] - 1) * 4
        for name, steps in pattern.items():
            for s in steps:
                if s < step0 or s >= step0 + 4 or s >= steps_per_bar:
                    continue
                frac = (s - step0) / 4.0
                if eighth_swing is not None:
                    if s - step0 == 2:
                        frac = eighth_swing
                elif swing != 0.5 and (s % 2) == 1:
                    frac = ((s - step0) // 2) * 0.5 + swing * 0.5
                t = beats[i] + frac * period
                if 0.0 <= t < seconds and drums_on(t):
                    hits.append((t, name))
    for t, name in hits:
        snd = kit.sound(name) * kit.levels[name] * rng.uniform(0.85, 1.0)
        i0 = int(round(t * SR))
        out[i0:i0 + len(snd)] += snd[: max(0, len(out) - i0)]

    # Bass: one note per beat (or per bar half), root of a slow progression.
    roots = 40.0 * 2 ** (rng.integers(0, 12, size=4) / 12.0)
    bass_level = rng.uniform(0.1, 0.35)
    pad_level = rng.uniform(0.03, 0.12)
    bar = 0
    for i in range(len(beats) - 1):
        if positions[i] == 1:
            bar += 1
        t0, t1 = beats[i], beats[i + 1]
        if t1 <= 0.0 or t0 >= seconds:
            continue
        f = roots[(bar // 2) % 4]
        i0, i1 = max(0, int(t0 * SR)), min(n, int(t1 * SR))
        if i1 <= i0:
            continue
        tt = np.arange(i1 - i0) / SR
        if drums_on(t0):
            out[i0:i1] += bass_level * np.sin(2 * np.pi * f * tt) * np.exp(-tt / 0.2)
        # Pad: a held chord, no attack on the beat.
        chord = f * 4 * np.array([1.0, 1.26, 1.5])
        tabs = (i0 + np.arange(i1 - i0)) / SR
        out[i0:i1] += pad_level * np.sum(np.sin(2 * np.pi * chord[:, None] * tabs[None, :]), axis=0) / 3
    out = out[:n]
    if rng.random() < 0.5:  # noise floor
        out += rng.uniform(0.002, 0.03) * rng.standard_normal(n)
    peak = np.max(np.abs(out)) + 1e-9
    out = out / peak * rng.uniform(0.3, 0.9)
    if rng.random() < 0.5:  # compression
        drive = rng.uniform(1.5, 4.0)
        out = np.tanh(drive * out) / np.tanh(drive)
        out *= rng.uniform(0.5, 0.9)
    labels = {
        "seed": int(seed), "style": "fast_swing" if fast_swing else style, "meter": int(meter), "tempo_kind": str(kind),
        "bpm_start": float(bpm0), "bpm_end": float(bpm1), "seconds": float(seconds),
        "intro_seconds": float(intro),
        "beats": [float(b) for b in beats], "positions": [int(p) for p in positions],
        "hits": sorted(float(t) for t, _ in hits),
    }
    return out.astype(np.float32), labels


def frame_targets(labels, frames):
    """Per-frame training targets at 100 frames per second (frame t at t/100 s):
    phase category (64 per beat), half-beat period category (48), beat number
    (position - 1) and transient target."""
    beats = np.asarray(labels["beats"])
    positions = np.asarray(labels["positions"])
    t = np.arange(frames) / 100.0
    k = np.clip(np.searchsorted(beats, t, side="right") - 1, 0, len(beats) - 2)
    start, period = beats[k], beats[k + 1] - beats[k]
    phi = np.clip((t - start) / period, 0.0, 0.999999)
    phase = np.floor(64 * phi).astype(np.int64)
    tempo = np.clip(np.rint(period * 100.0 / 2.0) - 15, 0, 47).astype(np.int64)
    number = (positions[k] - 1).astype(np.int64)
    energy = np.zeros(frames, dtype=np.float32)
    for h in labels["hits"]:
        f = int(round(h * 100.0))
        if 0 <= f < frames:
            energy[f] = 1.0
    return phase, tempo, number, energy
