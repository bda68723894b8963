"""Human-made grooves with exact beat, bar and tempo labels, for training,
choosing and evaluating the categorical beat and tempo network.

The drum, bass, chord and pad parts come from the style libraries of
Debian's `mma` package, written by people (rock, pop, country, soul, funk,
ballads, dance, waltzes in 3/4, Latin, swing, hip-hop). MMA plays a chord
chart with a groove's main pattern, its intro, its fills at phrase ends and
its sustained ("Sus") or fuller ("Plus") variants in later sections; the
tempo is constant, steps at a section or drifts bar by bar. The labels are
read back from the MIDI file MMA wrote: beats at every quarter note through
its tempo events, bar positions from its time signature, drum onsets from the
notes of the drum channel. Tracks are rendered through the key network's
drawn sounds (tools/models/key_v6/sounds.py: FluidSynth with FluidR3 GM or
MuseScore General, TiMidity++ with freepats, drawn settings), then get the
same noise and compression as the synthesised tracks (synth.py).

Three disjoint groups of style libraries (`check_disjoint` refuses overlap):
training, choice (validation) and held-out. The held-out kinds (Latin,
swing and jazz, hip-hop) are never trained on, so the held-out set measures
music of a kind the network has not heard.

Every track is a pure function of its group and index. Audio is mono
float32 at 44,100 Hz; labels as synth.render's.
"""
import os
import random
import re
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "bench", "key"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, os.path.join(ROOT, "tools", "models", "key_v6"))

import make_groove_set as mma_charts  # noqa: E402
import midi_events  # noqa: E402
import sounds  # noqa: E402

SR = 44100
MMA_LIB = "/usr/share/mma/lib"
SEEDS = {"train": 3_100_000, "choice": 3_500_000, "held_out": 3_900_000}

# Group -> kind -> style library files.
LIBRARIES = {
    "train": {
        "rock": ["stdlib/50srock", "stdlib/60srock", "stdlib/basicrock", "stdlib/bubblerock", "stdlib/folkrock",
                 "pflib/8beat1", "pflib/16beat1", "pflib/metal1", "pflib/rock1", "kara/K50s_rock"],
        "pop": ["stdlib/8beat", "stdlib/softrock", "casio/pop", "kara/2beatp", "stdlib/twist", "stdlib/jive",
                "stdlib/zydeco", "kara/happyshuffle"],
        "dance": ["casio/house", "casio/techno", "stdlib/trance", "casio/dance1", "casio/dancepop1",
                  "alexis/teamtechno", "casio/8beatdance"],
        "soul": ["stdlib/rb", "stdlib/dsoul", "stdlib/bvfunk", "kara/Kfunk1", "kara/8beatmotown", "stdlib/strut"],
        "country": ["stdlib/bluegrass", "stdlib/countryswing", "stdlib/folk", "stdlib/hillcountry",
                    "yamaha/western", "stdlib/shuffleboggie"],
        "ballad": ["stdlib/ballad", "stdlib/popballad", "stdlib/pianoballad", "stdlib/rockballad",
                   "stdlib/guitarballad", "stdlib/rb-ballad"],
        "waltz": ["stdlib/waltz", "stdlib/countrywaltz", "stdlib/vienesewaltz", "stdlib/rockwaltz",
                  "stdlib/frenchwaltz", "stdlib/arpeggiowaltz"],
    },
    "choice": {
        "rock": ["pflib/highfive", "pflib/metal2", "pflib/8beat2"],
        "pop": ["stdlib/folkballad", "kara/fasttwist", "casio/funk1"],
        "dance": ["casio/rave", "casio/dance2", "casio/trance1"],
        "waltz": ["stdlib/fastwaltz", "stdlib/broadwaywaltz"],
    },
    "held_out": {
        "latin": ["stdlib/merengue", "stdlib/salsa", "stdlib/mambo", "stdlib/samba", "stdlib/chacha",
                  "stdlib/rhumba", "stdlib/bossanova", "stdlib/son", "stdlib/beguine", "stdlib/bolero"],
        "swing": ["stdlib/swing", "stdlib/jazzcombo", "stdlib/fastswing", "stdlib/easyswing",
                  "stdlib/bigband", "stdlib/jazzwaltz"],
        "hiphop": ["alexis/hiphop"],
    },
}
TEMPO_RANGE = {"waltz": (90, 190), "dance": (112, 145), "ballad": (60, 95), "hiphop": (80, 100),
               "swing": (90, 220), "latin": (90, 190), "rock": (78, 190), "country": (78, 200)}
# Share of the training and choice tracks that get a sung-like lead and, apart
# from it, a sustained pad over the chords (held-out tracks get neither, so
# that set stays the same).
LEAD_SHARE = 0.5
PAD_SHARE = 0.3
DEFAULT_TEMPO = (78, 165)


def check_disjoint():
    files = {g: {f for fs in kinds.values() for f in fs} for g, kinds in LIBRARIES.items()}
    for a, b in (("train", "choice"), ("train", "held_out"), ("choice", "held_out")):
        if files[a] & files[b]:
            raise ValueError(f"style libraries in both {a} and {b}: {sorted(files[a] & files[b])}")


def grooves_of(library):
    """The groove names a style library file defines, in file order."""
    with open(os.path.join(MMA_LIB, library + ".mma"), errors="replace") as fh:
        return [m.group(1) for m in re.finditer(r"^\s*DefGroove\s+(\S+)", fh.read(), re.IGNORECASE | re.MULTILINE)]


def plan(group, index):
    """The MMA chart of track `index` of `group` and a description of it."""
    rng = random.Random(SEEDS[group] + index)
    kinds = sorted(LIBRARIES[group])
    kind = kinds[index % len(kinds)]
    library = rng.choice(LIBRARIES[group][kind])
    names = grooves_of(library)
    plain = [n for n in names if not re.search(r"intro|end|fill|break", n, re.IGNORECASE)]
    main = plain[0]
    variants = [n for n in plain[1:] if n.lower().startswith(main.lower()[:4])] or [main]
    fills = [n for n in names if "fill" in n.lower()]
    intros = [n for n in names if "intro" in n.lower()]
    lo, hi = TEMPO_RANGE.get(kind, DEFAULT_TEMPO)
    tempo = rng.randint(lo, hi)
    tonic, mode = rng.randrange(12), rng.choice(["major", "minor"])
    loop = rng.choice(mma_charts.MAJOR_LOOPS if mode == "major" else mma_charts.MINOR_LOOPS)
    drift = rng.choice(["constant", "constant", "step", "drift"])
    bars = rng.randint(20, 36)
    key_name = (mma_charts.NOTE_NAMES if mode == "major" else mma_charts.MINOR_NAMES)[tonic]
    lines = [f"RndSeed {SEEDS[group] + index}", f"Tempo {tempo}", f"KeySig {key_name} {mode}", f"Use {library}"]
    current = None
    section_grooves = [main if s % 2 == 0 else rng.choice(variants) for s in range(bars // 8 + 1)]
    step_bar = rng.randint(bars // 3, 2 * bars // 3)
    bpm = float(tempo)
    for bar in range(1, bars + 1):
        if intros and bar <= 4 and rng.random() < 0.5 and (bar == 1 or current in intros):
            groove = intros[0]
        elif fills and bar % 8 == 0:
            groove = rng.choice(fills)
        else:
            groove = section_grooves[(bar - 1) // 8]
        if groove != current:
            lines.append(f"Groove {groove}")
            current = groove
        if drift == "step" and bar == step_bar:
            bpm = tempo * rng.choice([0.9, 0.94, 1.06, 1.1])
            lines.append(f"Tempo {bpm:.0f}")
        elif drift == "drift" and bar > 1:
            bpm = float(np.clip(bpm + rng.uniform(-1.0, 1.0), tempo * 0.93, tempo * 1.07))
            lines.append(f"Tempo {bpm:.2f}")
        lines.append(f"{bar} {mma_charts.chord_name(tonic, mode, loop[(bar - 1) % len(loop)])}")
    chords = [loop[(bar - 1) % len(loop)] for bar in range(1, bars + 1)]
    return "\n".join(lines) + "\n", {"kind": kind, "library": library, "tempo": tempo, "drift": drift,
                                     "tonic": tonic, "mode": mode, "chords": chords}


SCALES = {"major": [0, 2, 4, 5, 7, 9, 11], "minor": [0, 2, 3, 5, 7, 8, 10]}
# Formants (Hz) of a few sung vowels: a, e, i, o, u.
VOWELS = [(800, 1200, 2500), (500, 1900, 2600), (320, 2300, 3000), (500, 900, 2500), (350, 750, 2400)]


def _harmonic_tone(f0, weights, rng):
    """Sum of harmonics of the per-sample frequency track `f0` (Hz) with the
    per-harmonic `weights`; each harmonic starts at a random phase."""
    phase = 2.0 * np.pi * np.cumsum(f0) / SR
    out = np.zeros(len(f0))
    for k, w in enumerate(weights, start=1):
        if w > 0:
            out += w * np.sin(k * phase + rng.uniform(0, 2 * np.pi))
    return out


def _envelope(n, attack, release):
    env = np.ones(n)
    a, r = min(n, int(attack * SR)), min(n, int(release * SR))
    env[:a] = np.linspace(0.0, 1.0, a)
    if r:
        env[n - r:] *= np.linspace(1.0, 0.0, r)
    return env


def sung_lead(beats, info, rng, n):
    """A sung-like melody over the track: phrases of legato notes on the
    key's scale, 1/2 to 4 beats long and often off the beat, with glides,
    a delayed vibrato and vowel formants, and rests between phrases. Its
    onsets are soft and follow no drum, as a vocal's do."""
    scale = SCALES[info["mode"]]
    out = np.zeros(n)
    period = float(np.median(np.diff(beats)))
    t = rng.uniform(0, 4) * period
    degree = rng.integers(0, 7)
    base = 57 + info["tonic"] % 12
    vibrato_rate, vibrato_depth = rng.uniform(4.5, 6.5), rng.uniform(0.2, 0.7)
    while t < n / SR:
        phrase_end = t + rng.integers(2, 5) * 4 * period
        prev = None
        while t < min(phrase_end, n / SR):
            length = rng.choice([0.5, 1.0, 1.0, 1.5, 2.0, 3.0, 4.0]) * period
            degree = int(np.clip(degree + rng.integers(-2, 3), -3, 10))
            midi = base + 12 * (degree // 7) + scale[degree % 7]
            start, stop = int(t * SR + rng.normal(0, 0.015) * SR), int((t + length) * SR)
            start, stop = max(start, 0), min(stop, n)
            if stop - start > SR // 20:
                m = stop - start
                tt = np.arange(m) / SR
                target = 440.0 * 2 ** ((midi - 69) / 12)
                f0 = np.full(m, target)
                if prev is not None:  # glide from the last note
                    g = min(m, int(0.05 * SR))
                    f0[:g] = np.geomspace(prev, target, g)
                f0 *= 2 ** (vibrato_depth / 12 * np.sin(2 * np.pi * vibrato_rate * tt) * np.clip(tt / 0.3 - 0.5, 0, 1))
                formants = VOWELS[rng.integers(len(VOWELS))]
                harmonics = np.arange(1, int(5000 / target) + 1) * target
                weights = sum(np.exp(-0.5 * ((harmonics - f) / (80 + 0.08 * f)) ** 2) * g
                              for f, g in zip(formants, (1.0, 0.6, 0.3))) / np.arange(1, len(harmonics) + 1) ** 0.5
                note = _harmonic_tone(f0, weights, rng) * _envelope(m, rng.uniform(0.02, 0.09), rng.uniform(0.05, 0.15))
                out[start:stop] += note * rng.uniform(0.6, 1.0)
                prev = target
            t += length
        t = phrase_end + rng.integers(1, 3) * 2 * period
    return out


def pad(beats, meter, info, rng, n):
    """A sustained chord pad: the chart's chord of each bar as a slow-attack
    tone of soft harmonics, two slightly detuned voices per note."""
    out = np.zeros(n)
    chords = mma_charts.MAJOR_CHORDS if info["mode"] == "major" else mma_charts.MINOR_CHORDS
    weights = 1.0 / np.arange(1, 9) ** 1.5
    for bar, numeral in enumerate(info["chords"]):
        first = bar * meter
        if first >= len(beats) - 1:
            break
        last = min(first + meter, len(beats) - 1)
        start, stop = int(beats[first] * SR), min(int(beats[last] * SR), n)
        if stop - start < SR // 10:
            continue
        offset, suffix = chords[numeral]
        root = 48 + (info["tonic"] + offset) % 12
        third = 3 if suffix.startswith("m") else 4
        m = stop - start
        note = np.zeros(m)
        for midi in (root, root + third, root + 7):
            f = 440.0 * 2 ** ((midi - 69) / 12)
            for detune in (-0.004, 0.004):
                note += _harmonic_tone(np.full(m, f * (1 + detune)), weights, rng)
        out[start:stop] += note * _envelope(m, rng.uniform(0.2, 0.8), 0.3)
    return out


def with_voices(audio, beats, meter, info, rng):
    """`audio` with, at drawn shares, a sung-like lead and a pad mixed in at
    a drawn level relative to the track's own."""
    level = np.sqrt(np.mean(audio ** 2)) + 1e-9
    for share, make in ((LEAD_SHARE, lambda: sung_lead(beats, info, rng, len(audio))),
                        (PAD_SHARE, lambda: pad(beats, meter, info, rng, len(audio)))):
        if rng.random() < share:
            voice = make()
            rms = np.sqrt(np.mean(voice ** 2))
            if rms > 0:
                audio = audio + voice / rms * level * rng.uniform(0.3, 1.0)
    return audio


def midi_timeline(data):
    """(division, tempo events [(tick, microseconds per quarter)], time
    signature numerator, drum note-on ticks, last tick) of a MIDI file."""
    division = midi_events.division(data)
    tempos, meters, drums, last = [], [], [], 0
    for tick, status, kind, payload in midi_events.events(data):
        if status == 0xFF:
            if kind == 0x51:
                tempos.append((tick, int.from_bytes(payload, "big")))
            elif kind == 0x58:
                meters.append((tick, payload[0]))
        elif status & 0xF0 == 0x90 and payload[1] > 0:
            last = max(last, tick)
            if status & 0x0F == 9:
                drums.append(tick)
    numerators = {n for _t, n in meters}
    if len(numerators) != 1:
        raise RuntimeError(f"time signatures {meters}: one meter expected")
    return division, sorted(tempos), numerators.pop(), sorted(drums), last


def tick_seconds(ticks, division, tempos):
    """Seconds of each tick through the tempo events."""
    ticks = np.asarray(ticks, dtype=np.float64)
    out = np.zeros_like(ticks)
    marks = [(0, tempos[0][1] if tempos and tempos[0][0] == 0 else 500000)] + [t for t in tempos if t[0] > 0]
    elapsed = 0.0
    for k, (start, us) in enumerate(marks):
        stop = marks[k + 1][0] if k + 1 < len(marks) else np.inf
        sel = (ticks >= start) & (ticks < stop)
        out[sel] = elapsed + (ticks[sel] - start) * us / 1e6 / division
        if np.isfinite(stop):
            elapsed += (stop - start) * us / 1e6 / division
    return out


def render(group, index, seconds=45.0):
    """(samples, labels) of track `index` of `group`: at most `seconds` long
    (the chart's length otherwise)."""
    check_disjoint()
    source, info = plan(group, index)
    rng = np.random.default_rng(SEEDS[group] + index)
    sound = sounds.draw_sound(f"categorical:{group}:{index}")
    with tempfile.TemporaryDirectory() as tmp:
        mid, data = mma_charts.make_midi(source, tmp)
        division, tempos, meter, drum_ticks, last = midi_timeline(data)
        if meter not in (3, 4):
            raise RuntimeError(f"{group} {index}: meter {meter}")
        paths = {"mid": mid, "out": os.path.join(tmp, "out.raw"), "cfg": os.path.join(tmp, "settings.cfg"),
                 "rate": str(SR)}
        with open(paths["cfg"], "w") as fh:
            fh.write("\n".join(sound.settings) + "\n")
        subprocess.run([c.format(**paths) for c in sound.command], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        if sound.command[0] == "timidity":
            audio = np.fromfile(paths["out"], dtype="<i2").astype(np.float64) / 32768.0
        else:
            audio = np.fromfile(paths["out"], dtype="<f4").reshape(-1, 2).mean(axis=1, dtype=np.float64)
    beat_ticks = np.arange(0, last + division, division)
    beats = tick_seconds(beat_ticks, division, tempos)
    length = min(seconds, float(beats[-1]))
    n = int(length * SR)
    audio = np.pad(audio[:n], (0, max(0, n - len(audio))))
    if group != "held_out":
        audio = with_voices(audio, beats, meter, info, np.random.default_rng([SEEDS[group] + index, 7]))
    if rng.random() < 0.5:  # noise floor
        audio += rng.uniform(0.002, 0.02) * rng.standard_normal(n)
    audio = audio / (np.max(np.abs(audio)) + 1e-9) * rng.uniform(0.3, 0.9)
    if rng.random() < 0.5:  # compression
        drive = rng.uniform(1.5, 4.0)
        audio = np.tanh(drive * audio) / np.tanh(drive) * rng.uniform(0.5, 0.9)
    positions = np.arange(len(beats)) % meter + 1
    bpm = 60e6 / np.array([us for _t, us in tempos] or [500000])
    labels = {
        "seed": int(SEEDS[group] + index), "style": info["kind"], "groove": info["library"], "meter": int(meter),
        "tempo_kind": info["drift"], "bpm_start": float(bpm[0]), "bpm_end": float(bpm[-1]),
        "seconds": float(length), "intro_seconds": 0.0,
        "beats": [float(b) for b in beats], "positions": [int(p) for p in positions],
        "hits": [float(t) for t in tick_seconds(drum_ticks, division, tempos) if t < length],
    }
    return audio.astype(np.float32), labels
