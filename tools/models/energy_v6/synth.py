"""Synthesised dance-music tracks with a known DJ energy, for fitting and
evaluating the energy v6 trees.

A track is a sequence of sections (intro, main, break, drop, outro) over one
tempo. Each section has its own drum pattern, loudness, brightness and bass
weight; the instruments are a kick, a snare/clap, closed and open hats,
percussion, a bass line, a chord pad and a plucked lead, all rendered with
numpy/scipy at 22,050 Hz in stereo.

LABELLING RULE (what DJs mean by energy). For every section s:

    drums  = drum density of its pattern, 0..1: the weighted number of hits
             per bar (kick 1.0, snare/clap 0.8, open hat 0.5, closed hat 0.35,
             percussion 0.5) over 15, capped at 1
    loud   = (RMS level in dBFS + 32) / 24, clipped to 0..1
    tempo  = (BPM - 70) / 105, clipped to 0..1
    bright = brightness, 0..1 (pad filter cut-off, hat and lead level)
    bass   = bass weight, 0..1 (level of the bass line and kick body)

    e(s) = 0.32 drums + 0.24 loud + 0.12 tempo + 0.14 bright + 0.18 bass,
           times 0.8 when the section has no drums at all (a break without
           drums feels lower than its other qualities alone say)

and for a span of the track (the whole track, or one of its thirds):

    label = 1 + 9 (0.7 Q75 + 0.3 M)

where Q75 is the time-weighted 75th percentile of e over the span (DJs rate a
track by its main sections and drops, not its intro) and M its time-weighted
mean (long quiet intros and breaks still pull it down), clipped to 1..10.
"""
import numpy as np
from scipy import signal

SR = 22050

HIT_WEIGHTS = {"kick": 1.0, "snare": 0.8, "ohat": 0.5, "chat": 0.35, "perc": 0.5}
DRUM_FULL_SCALE = 15.0


def clip01(x):
    return float(min(1.0, max(0.0, x)))


def section_energy(sec, bpm):
    drums = sec["drums"]
    loud = clip01((sec["rms_db"] + 32.0) / 24.0)
    tempo = clip01((bpm - 70.0) / 105.0)
    e = 0.32 * drums + 0.24 * loud + 0.12 * tempo + 0.14 * sec["bright"] + 0.18 * sec["bass"]
    if drums == 0.0:
        e *= 0.8
    return e


def weighted_quantile(values, weights, q):
    order = np.argsort(values, kind="stable")
    v = np.asarray(values)[order]
    w = np.asarray(weights, dtype=np.float64)[order]
    c = np.cumsum(w)
    i = min(int(np.searchsorted(c, c[-1] * q, side="left")), len(v) - 1)
    return float(v[i])


def span_label(sections, bpm, start, end):
    """Label of the samples start..end-1 of a track (labelling rule above)."""
    values, weights = [], []
    for sec in sections:
        overlap = min(end, sec["end"]) - max(start, sec["start"])
        if overlap > 0:
            values.append(section_energy(sec, bpm))
            weights.append(overlap)
    q75 = weighted_quantile(values, weights, 0.75)
    mean = float(np.average(values, weights=weights))
    return min(10.0, max(1.0, 1.0 + 9.0 * (0.7 * q75 + 0.3 * mean)))


# ---------------------------------------------------------------- instruments

def env_decay(n, tau_s):
    return np.exp(-np.arange(n) / (tau_s * SR))


def kick(rng, body):
    n = int(0.35 * SR)
    t = np.arange(n) / SR
    f0 = rng.uniform(40, 55)
    freq = f0 + (150.0 - f0) * np.exp(-t / 0.03)
    phase = 2 * np.pi * np.cumsum(freq) / SR
    x = np.sin(phase) * env_decay(n, 0.08 + 0.12 * body)
    click = rng.standard_normal(n) * env_decay(n, 0.002) * 0.3
    return x * (0.4 + 0.6 * body) + click


def snare(rng):
    n = int(0.25 * SR)
    noise = signal.lfilter(*signal.butter(2, [1200 / (SR / 2), 6000 / (SR / 2)], "band"), rng.standard_normal(n))
    tone = np.sin(2 * np.pi * rng.uniform(170, 220) * np.arange(n) / SR) * env_decay(n, 0.04)
    return (noise * env_decay(n, 0.06) * 0.8 + tone * 0.5) * 0.8


def hat(rng, open_):
    n = int((0.25 if open_ else 0.06) * SR)
    noise = signal.lfilter(*signal.butter(2, 6500 / (SR / 2), "high"), rng.standard_normal(n))
    return noise * env_decay(n, 0.08 if open_ else 0.012) * 0.5


def perc(rng):
    n = int(0.12 * SR)
    f = rng.uniform(300, 900)
    return np.sin(2 * np.pi * f * np.arange(n) / SR) * env_decay(n, 0.03) * 0.5


def place(out, shot, pos, gain=1.0):
    if pos >= len(out):
        return
    m = min(len(shot), len(out) - pos)
    out[pos:pos + m] += shot[:m] * gain


def saw(phase):
    return 2.0 * (phase / (2 * np.pi) % 1.0) - 1.0


def lowpass(x, cutoff):
    cutoff = min(max(cutoff, 40.0), SR / 2 * 0.95)
    return signal.lfilter(*signal.butter(2, cutoff / (SR / 2)), x)


# ---------------------------------------------------------------- sections

def drum_pattern(rng, d):
    """Hits per 16-step bar for a drum density parameter d (0..1)."""
    hits = []
    if d <= 0.05:
        return hits
    if d < 0.2:
        hits.append(("perc", 0))
        if rng.uniform() < 0.5:
            hits.append(("perc", 8))
        return hits
    hits += [("kick", s) for s in (0, 4, 8, 12)]
    if d > 0.35:
        hits += [("chat", s) for s in (2, 6, 10, 14)]
    if d > 0.45:
        hits += [("snare", 4), ("snare", 12)]
    if d > 0.6:
        hits += [("chat", s) for s in (0, 4, 8, 12)]
        hits += [("ohat", 2 + 8 * int(rng.uniform() < 0.5))]
    if d > 0.75:
        hits += [("chat", s) for s in range(1, 16, 2)]
        hits += [("kick", int(rng.choice([10, 14])))]
    if d > 0.88:
        hits += [("perc", int(s)) for s in rng.choice(16, size=4, replace=False)]
        hits += [("snare", 15)]
    return hits


def render_section(rng, sec, bpm, n, chord, shots):
    step = int(round(60.0 / bpm / 4 * SR))
    left = np.zeros(n)
    right = np.zeros(n)
    t = np.arange(n) / SR

    hits = drum_pattern(rng, sec["drums_param"])
    weight = sum(HIT_WEIGHTS[k] for k, _ in hits)
    sec["drums"] = clip01(weight / DRUM_FULL_SCALE)
    bright, bass = sec["bright"], sec["bass"]
    drums = np.zeros(n)
    hats = np.zeros(n)
    bar = 16 * step
    for b0 in range(0, n, bar):
        for kind, s in hits:
            pos = b0 + s * step
            if kind == "kick":
                place(drums, shots["kick"], pos, 1.0)
            elif kind == "snare":
                place(drums, shots["snare"], pos, 0.7)
            elif kind in ("chat", "ohat"):
                place(hats, shots[kind], pos, 0.25 + 0.6 * bright)
            else:
                place(drums, shots["perc"], pos, 0.6)
    left += drums + hats * 0.8
    right += drums + hats * 1.2

    # Bass line: eighth notes on the chord root, level from the bass weight.
    if bass > 0.02:
        root = chord[0] / 2
        notes = np.where((np.arange(n) // (2 * step)) % 8 == 7, root * 1.5, root)
        phase = 2 * np.pi * np.cumsum(notes) / SR
        gate = env_decay(2 * step, 0.12)[np.arange(n) % (2 * step)]
        line = lowpass(saw(phase) * 0.6 + np.sin(phase) * 0.6, 150 + 350 * bright) * gate
        left += line * bass * 1.4
        right += line * bass * 1.4

    # Pad: detuned chord, brighter and buzzier with the brightness.
    pad = np.zeros(n)
    for f in chord:
        for detune in (0.997, 1.003):
            ph = 2 * np.pi * f * detune * t + rng.uniform(0, 2 * np.pi)
            pad += (1 - bright) * np.sin(ph) * 0.25 + bright * saw(ph) * 0.25
    pad = lowpass(pad, 300 + 7000 * bright ** 1.5) * (0.5 + 0.3 * (1 - sec["drums"]))
    left += pad
    right += np.roll(pad, 200)

    # Lead plucks on sixteenths when the section is bright.
    if bright > 0.45:
        pitches = np.array(chord) * 4
        idx = (np.arange(n) // step) % len(pitches)
        ph = 2 * np.pi * np.cumsum(pitches[idx]) / SR
        pluck = np.sign(np.sin(ph)) * env_decay(step, 0.05)[np.arange(n) % step]
        lead = lowpass(pluck, 2000 + 5000 * bright) * (bright - 0.45) * 0.8
        left += lead * 1.1
        right += lead * 0.9

    # Loudness: scale to the section's RMS level, soft-limit the peaks.
    mix = np.stack([left, right], axis=1)
    rms = np.sqrt(np.mean(mix ** 2)) + 1e-12
    mix *= 10 ** (sec["rms_db"] / 20.0) / rms
    peak = np.max(np.abs(mix))
    if peak > 0.98:
        mix = np.tanh(mix / 0.98) * 0.98
    sec["rms_db"] = float(20 * np.log10(np.sqrt(np.mean(mix ** 2)) + 1e-12))
    return mix


STRUCTURES = [
    ["main"],
    ["intro", "main", "outro"],
    ["intro", "main", "break", "drop", "outro"],
    ["main", "break", "main"],
    ["intro", "break", "drop"],
    ["break"],
]
SHARES = {"intro": 0.15, "main": 0.35, "break": 0.15, "drop": 0.3, "outro": 0.12}
KIND_CHANGE = {  # drums, loud dB, bright, bass
    "intro": (-0.35, -4.0, -0.15, -0.4),
    "main": (0.0, 0.0, 0.0, 0.0),
    "break": (-1.0, -6.0, 0.05, -0.7),
    "drop": (0.12, 1.5, 0.1, 0.15),
    "outro": (-0.4, -4.0, -0.2, -0.4),
}


def make_track(seed, seconds):
    """Returns (stereo float32 [n, 2], bpm, sections) for one track."""
    rng = np.random.default_rng(seed)
    u = rng.uniform()
    n_total = int(seconds * SR)
    bpm = float(np.clip(70 + 105 * (0.55 * u + 0.45 * rng.uniform()), 70, 178))
    base = {
        "drums": clip01(u + rng.normal(0, 0.25)),
        "rms_db": -31 + 23 * clip01(u + rng.normal(0, 0.2)),
        "bright": clip01(u + rng.normal(0, 0.25)),
        "bass": clip01(u + rng.normal(0, 0.25)),
    }
    kinds = STRUCTURES[int(rng.integers(len(STRUCTURES)))] if seconds >= 40 else ["main"]
    shares = np.array([SHARES[k] * rng.uniform(0.7, 1.3) for k in kinds])
    bounds = np.concatenate([[0], np.cumsum(shares / shares.sum())]) * n_total
    bounds = np.round(bounds).astype(int)
    root = 55.0 * 2 ** (rng.integers(0, 12) / 12)
    minor = rng.uniform() < 0.6
    chord = [root * 2, root * 2 * 2 ** ((3 if minor else 4) / 12), root * 2 * 2 ** (7 / 12)]
    shots = {"kick": kick(rng, base["bass"]), "snare": snare(rng), "chat": hat(rng, False),
             "ohat": hat(rng, True), "perc": perc(rng)}
    sections, parts = [], []
    for i, kind in enumerate(kinds):
        dd, dl, db, dbass = KIND_CHANGE[kind]
        sec = {
            "kind": kind,
            "start": int(bounds[i]),
            "end": int(bounds[i + 1]),
            "drums_param": clip01(base["drums"] + dd) if kind != "break" else 0.0,
            "rms_db": float(np.clip(base["rms_db"] + dl, -40, -7)),
            "bright": clip01(base["bright"] + db),
            "bass": clip01(base["bass"] + dbass),
        }
        parts.append(render_section(rng, sec, bpm, sec["end"] - sec["start"], chord, shots))
        sections.append(sec)
    audio = np.concatenate(parts, axis=0)
    # Short fades at the section joins and the ends.
    fade = int(0.05 * SR)
    ramp = np.linspace(0, 1, fade)[:, None]
    audio[:fade] *= ramp
    audio[-fade:] *= ramp[::-1]
    return audio.astype(np.float32), bpm, sections


def track_labels(n, bpm, sections):
    """Label of the whole track and of its three profile thirds."""
    whole = span_label(sections, bpm, 0, n)
    thirds = []
    start = 0
    for part in range(3):
        size = n // 3 + (1 if part < n % 3 else 0)
        thirds.append(span_label(sections, bpm, start, start + size))
        start += size
    return whole, thirds
