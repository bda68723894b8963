"""Loop arrangements in a known key, widening the key model's arrangements.

Besides the key model's song-like arrangements (tools/models/key_v6/
arrangements.py), the second engine's key network must tell a key from its
relative when both share the same chords (i-VI-III-VII in A minor against
I-V-vi-IV in C major). A listener names the tonic that the bass, the phrase
starts and the melody stress, so these loops always do so: the loop starts
on the tonic chord, the bass holds the tonic at the start and the end of
every phrase, and melody phrases start and end on the tonic.

More instruments, more drum styles, detuning, vibrato and modulation-wheel
movements, expression swells and filter sweeps are drawn from the seed.
Every loop is a pure function of its seed.
"""

import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "key_v6"))

import arrangements as base  # noqa: E402

# Disjoint seed ranges of the second engine's key network: training,
# validation (used only to choose the settings) and the held-out evaluation
# of bench/wendra (never used while building).
SEED_RANGES = {
    "train": (1_000_000, 1_100_000),
    "validation": (1_200_000, 1_300_000),
    "evaluation": (9_500_000, 9_600_000),
}

# Progressions whose chords the relative key shares, as loops: each minor
# loop has a major counterpart over the same chords with the other tonic.
MINOR_LOOPS = [
    ["i", "VI", "III", "VII"], ["i", "VII", "VI", "VII"], ["i", "III", "VII", "VI"],
    ["i", "iv", "VII", "III"], ["i", "VI", "VII", "i"], ["i", "VII", "III", "VI"],
    ["i", "iv", "VI", "VII"], ["i", "i", "VI", "VII"],
]
MAJOR_LOOPS = [
    ["I", "V", "vi", "IV"], ["I", "vi", "IV", "V"], ["I", "IV", "vi", "V"],
    ["I", "iii", "vi", "IV"], ["I", "V", "IV", "IV"], ["I", "ii", "vi", "V"],
    ["I", "I", "IV", "V"], ["I", "vi", "ii", "IV"],
]
MAJOR_LOOP_CHORDS = dict(base.MAJOR_CHORDS)
MINOR_LOOP_CHORDS = dict(base.MINOR_CHORDS)
MINOR_LOOP_CHORDS["VII"] = (10, "maj", "maj")  # natural-minor VII (no leading tone)

HARMONY_PROGRAMS = sorted(set(base.HARMONY_PROGRAMS + [3, 7, 8, 10, 18, 20, 28, 29, 45, 53, 54, 63, 80, 81,
                                                       83, 84, 86, 87, 93, 96, 98, 99, 100, 101, 103]))
BASS_PROGRAMS = sorted(set(base.BASS_PROGRAMS + [38, 39, 40, 58, 70, 81]))
MELODY_PROGRAMS = sorted(set(base.MELODY_PROGRAMS + [6, 8, 9, 10, 14, 22, 46, 53, 55, 58, 59, 61, 67, 69, 70,
                                                     72, 78, 79, 83, 86, 98, 106, 107]))
DRUM_STYLES = ["rock", "four", "break", "ride", "house", "trap"]


def _tonic_pcs(tonic, mode):
    return base._chord_pitches(tonic, MAJOR_LOOP_CHORDS if mode == "major" else MINOR_LOOP_CHORDS,
                               "I" if mode == "major" else "i", False)


def _loop_bass(rng, track, ch, timeline, tonic, beat, bar, phrase, velocity, pattern):
    """Bass on the chord roots; the tonic at the start and end of every phrase."""
    low = rng.randint(28, 38)
    t_low = low + ((tonic - low) % 12)
    for start, length, root, _pcs in timeline:
        r = low + ((root - low) % 12)
        phrase_start = start % phrase == 0
        phrase_end = (start + length) % phrase == 0
        t = start
        i = 0
        while t < start + length:
            note = r
            if (phrase_start and t == start) or (phrase_end and t + beat >= start + length):
                note = t_low
            elif pattern == "octave" and i % 2 == 1:
                note = r + 12
            elif pattern == "fifth" and i % 2 == 1:
                note = r + 7
            step = beat if pattern in ("quarters", "fifth") else beat // 2
            if pattern == "sustain":
                step = length
            accent = 14 if t == start else 0
            track.note(t, max(30, step - 30), ch, note, velocity + accent + rng.randint(-8, 4))
            t += step
            i += 1


def _loop_melody(rng, track, ch, timeline, tonic, scale, beat, bar, phrase, velocity):
    """Phrases that start and end on the tonic, scale steps between."""
    low = rng.randint(60, 69)
    scale_notes = sorted({n for n in range(low, low + 19) if (n - tonic) % 12 in scale})
    tonics = [n for n in scale_notes if n % 12 == tonic] or scale_notes[:1]
    end = timeline[-1][0] + timeline[-1][1]
    durations = [beat // 2, beat, beat, 2 * beat, beat + beat // 2]
    motif = None
    t0 = 0
    while t0 < end:
        if motif is None or rng.random() < 0.3:
            motif = []
            t = 0
            pos = rng.randrange(len(scale_notes))
            while t < phrase - 2 * beat:
                d = rng.choice(durations)
                pos = max(0, min(len(scale_notes) - 1, pos + rng.choice([-2, -1, -1, 1, 1, 2, 0])))
                motif.append((t, d, pos, rng.random() < 0.12))
                t += d
        home = tonics[rng.randrange(len(tonics))]
        track.note(t0, beat, ch, home, velocity + 8)
        for offset, d, pos, rest in motif[1:]:
            s = t0 + offset
            if s >= end or rest:
                continue
            chord = next((c for c in timeline if c[0] <= s < c[0] + c[1]), timeline[-1])
            n = scale_notes[pos]
            if offset % beat == 0 and n % 12 not in chord[3]:
                near = [m for m in scale_notes if m % 12 in chord[3]]
                if near:
                    n = min(near, key=lambda m: abs(m - n))
            track.note(s, int(d * 0.9), ch, n, velocity + rng.randint(-10, 6))
        land = t0 + phrase - 2 * beat
        if land < end:
            track.note(land, 2 * beat - 20, ch, home, velocity + 4)
        t0 += phrase


def _modulations(rng, track, ch, end, beat):
    """Vibrato (pitch-bend wobble around the track's detuning), modulation
    wheel, expression swells and filter movements on one channel."""
    kind = rng.choice(["none", "vibrato", "wheel", "swell", "filter"])
    if kind == "wheel":
        t = 0
        while t < end:
            track.control(t, ch, 1, rng.randint(0, 90))
            t += beat * rng.choice([2, 4, 8])
    elif kind == "swell":
        t = 0
        while t < end:
            for k in range(8):
                track.control(t + k * beat // 2, ch, 11, 60 + 8 * k)
            t += 4 * beat
    elif kind == "filter":
        t = 0
        while t < end:
            track.control(t, ch, 74, rng.randint(20, 127))
            t += beat
    return kind


def make_loop(seed, tonic, mode, seconds, drums, tempo=None):
    """A loop arrangement over chords that the relative key shares."""
    rng = random.Random(seed * 104729 + 17)
    drawn_tempo = rng.uniform(70.0, 160.0)
    tempo = drawn_tempo if tempo is None else tempo
    beat = base.TICKS
    bar = 4 * beat
    end = int(seconds * tempo / 60.0 * base.TICKS)
    chords = MAJOR_LOOP_CHORDS if mode == "major" else MINOR_LOOP_CHORDS
    loop = rng.choice(MAJOR_LOOPS if mode == "major" else MINOR_LOOPS)
    scale = base.MAJOR_SCALE if mode == "major" else base.MINOR_SCALE
    chord_len = rng.choice([bar, bar, 2 * bar]) if tempo < 125 else rng.choice([bar, 2 * bar])
    phrase = chord_len * len(loop)
    sevenths = rng.random() < 0.25
    detune = rng.uniform(-30.0, 30.0) if rng.random() < 0.4 else 0.0
    bend = 8192 + int(round(detune / 200.0 * 8192))
    intro = bar * rng.choice([2, 4]) if drums and rng.random() < 0.25 else 0

    timeline = []
    t, i = 0, 0
    while t < end:
        root, pcs = base._chord_pitches(tonic, chords, loop[i % len(loop)], sevenths and rng.random() < 0.6)
        timeline.append((t, min(chord_len, end - t), root, pcs))
        t += chord_len
        i += 1
    root, pcs = _tonic_pcs(tonic, mode)
    s, ln, _, _ = timeline[-1]
    timeline[-1] = (s, ln, root, pcs)

    track = base._Track()
    channels = iter([0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11])
    parts = []

    def setup(ch, program, volume):
        track.program(0, ch, program)
        track.control(0, ch, 7, volume)
        track.control(0, ch, 10, rng.randint(20, 108))
        track.control(0, ch, 91, rng.randint(0, 80))
        track.control(0, ch, 93, rng.randint(0, 50))
        track.bend(0, ch, bend)

    late = [(s + intro, ln, r, p) for s, ln, r, p in timeline if s + intro < end]
    ch = next(channels)
    program = rng.choice(HARMONY_PROGRAMS)
    pattern = rng.choice(["block", "pulse", "offbeat", "arp", "broken"])
    setup(ch, program, rng.randint(80, 112))
    base._harmony_part(rng, track, ch, late, rng.randint(55, 70), pattern, beat, rng.randint(65, 95))
    parts.append(f"harmony:{program}:{pattern}:{_modulations(rng, track, ch, end, beat)}")

    if rng.random() < 0.4:
        ch = next(channels)
        program = rng.choice(base.PAD_PROGRAMS)
        setup(ch, program, rng.randint(55, 90))
        base._harmony_part(rng, track, ch, late, rng.randint(58, 74), "block", beat, rng.randint(50, 80))
        parts.append(f"pad:{program}")

    ch = next(channels)
    program = rng.choice(BASS_PROGRAMS)
    bpattern = rng.choice(["quarters", "eighths", "octave", "fifth", "sustain"])
    setup(ch, program, rng.randint(85, 120))
    _loop_bass(rng, track, ch, late, tonic, beat, bar, phrase, rng.randint(80, 105), bpattern)
    parts.append(f"bass:{program}:{bpattern}")

    if rng.random() < 0.8:
        ch = next(channels)
        program = rng.choice(MELODY_PROGRAMS)
        setup(ch, program, rng.randint(80, 115))
        _loop_melody(rng, track, ch, late, tonic, scale, beat, bar, phrase, rng.randint(75, 100))
        kind = _modulations(rng, track, ch, end, beat)
        if kind == "vibrato":
            t = 0
            while t < end:
                for k in range(8):
                    wobble = int(300 * (1 if k % 2 else -1))
                    track.bend(t + k * beat // 8, ch, bend + wobble)
                track.bend(t + beat, ch, bend)
                t += 2 * beat
        parts.append(f"melody:{program}:{kind}")

    if drums:
        style = rng.choice(DRUM_STYLES)
        track.control(0, 9, 7, rng.randint(85, 120))
        track.control(0, 9, 91, rng.randint(0, 40))
        base_style = {"house": "four", "trap": "break"}.get(style, style)
        base._drum_part(rng, track, beat, bar, end, base_style, rng.randint(90, 120))
        if style == "trap":
            t = 0
            while t < end:
                for k in range(8):
                    track.note(t + k * beat // 2, beat // 8, 9, base.CLOSED_HAT, 70 + rng.randint(-10, 10))
                t += bar
        parts.append(f"drums:{style}")

    midi = base._smf(track.events, tempo)
    description = (f"{base.key_name(tonic, mode)} {tempo:.1f}bpm {seconds:.1f}s detune={detune:+.1f} "
                   f"loop={'-'.join(loop)} " + " ".join(parts))
    return base.Arrangement(seed, tonic, mode, seconds, tempo, midi, description)


def make_track(seed, tonic, mode, seconds, drums, tempo=None):
    """One track of the corpus: every third seed a song-like arrangement of
    the key model's generator, the others tonic-stressed loops."""
    if seed % 3 == 0:
        return base.make_arrangement(seed, tonic=tonic, mode=mode, seconds=seconds, drums=drums, tempo=tempo)
    return make_loop(seed, tonic, mode, seconds, drums, tempo)
