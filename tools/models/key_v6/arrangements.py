"""Tonal arrangements in a known key, written as MIDI and rendered with FluidSynth.

Every arrangement is a pure function of its seed: the same seed always gives
the same MIDI bytes, and FluidSynth renders the same MIDI to the same samples.
The model build and the accuracy evaluation draw from disjoint seed ranges
(see SEED_RANGES), so no evaluation track is ever heard while building.
"""

import os
import random
import struct
import subprocess
import tempfile

SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
TICKS = 480  # per quarter note

# Disjoint seed ranges: model training, model validation (used to choose the
# training settings), held-out evaluation (bench/key only).
SEED_RANGES = {
    "train": (1, 200_000),
    "validation": (200_000, 300_000),
    "evaluation": (9_000_000, 9_100_000),
}

NOTE_NAMES = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"]

QUALITY = {"maj": (0, 4, 7), "min": (0, 3, 7), "dim": (0, 3, 6)}
SEVENTH = {"maj": 11, "min": 10, "dom": 10, "dim": 9}

# Roman numeral -> (semitones above the tonic, triad quality, seventh quality).
MAJOR_CHORDS = {
    "I": (0, "maj", "maj"), "ii": (2, "min", "min"), "iii": (4, "min", "min"),
    "IV": (5, "maj", "maj"), "V": (7, "maj", "dom"), "vi": (9, "min", "min"),
}
MINOR_CHORDS = {
    "i": (0, "min", "min"), "III": (3, "maj", "maj"), "iv": (5, "min", "min"),
    "v": (7, "min", "min"), "V": (7, "maj", "dom"), "VI": (8, "maj", "maj"),
    "VII": (10, "maj", "dom"),
}

# Progressions that start on the tonic or resolve to it, so that the key
# label is the one a listener would name.
MAJOR_PROGRESSIONS = [
    ["I", "V", "vi", "IV"], ["I", "IV", "V", "I"], ["I", "vi", "IV", "V"],
    ["I", "IV", "vi", "V"], ["I", "iii", "IV", "V"], ["I", "V", "IV", "V"],
    ["I", "IV", "I", "V"], ["I", "ii", "IV", "V"], ["I", "vi", "ii", "V"],
    ["ii", "V", "I", "I"], ["IV", "V", "I", "I"], ["I", "IV", "ii", "V"],
]
MINOR_PROGRESSIONS = [
    ["i", "VI", "III", "VII"], ["i", "iv", "v", "i"], ["i", "VII", "VI", "V"],
    ["i", "iv", "VII", "III"], ["i", "VI", "iv", "V"], ["VI", "VII", "i", "i"],
    ["i", "iv", "i", "V"], ["i", "III", "VII", "VI"], ["i", "iv", "VI", "V"],
    ["i", "v", "VI", "iv"], ["iv", "V", "i", "i"], ["i", "VII", "iv", "i"],
]

MAJOR_SCALE = (0, 2, 4, 5, 7, 9, 11)
MINOR_SCALE = (0, 2, 3, 5, 7, 8, 10)

# General MIDI programs by role.
HARMONY_PROGRAMS = [0, 1, 2, 4, 5, 6, 16, 17, 19, 21, 24, 25, 26, 27, 46, 48, 49, 50, 51,
                    52, 61, 62, 88, 89, 90, 91, 92, 94, 95]
PAD_PROGRAMS = [48, 49, 50, 52, 89, 90, 91, 94, 19, 16]
BASS_PROGRAMS = [32, 33, 34, 35, 36, 37, 38, 39, 42, 43, 87]
MELODY_PROGRAMS = [0, 11, 12, 13, 40, 41, 56, 57, 60, 64, 65, 66, 68, 71, 73, 74, 75, 80,
                   81, 82, 84, 85, 104, 105, 108]

# Drum notes (channel 10).
KICK, SNARE, CLAP, CLOSED_HAT, OPEN_HAT, RIDE, CRASH, LOW_TOM, HIGH_TOM = 36, 38, 39, 42, 46, 51, 49, 45, 50


def key_name(tonic, mode):
    return f"{NOTE_NAMES[tonic]} {mode}"


class Arrangement:
    """One generated track: its key, tempo, length and MIDI bytes."""

    def __init__(self, seed, tonic, mode, seconds, tempo, midi, description):
        self.seed = seed
        self.tonic = tonic
        self.mode = mode
        self.seconds = seconds
        self.tempo = tempo
        self.midi = midi
        self.description = description

    @property
    def key(self):
        return key_name(self.tonic, self.mode)


def _varlen(value):
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    return bytes(reversed(out))


def _smf(events, tempo_bpm):
    """Format-0 standard MIDI file from (tick, order, bytes) events."""
    events = sorted(events, key=lambda e: (e[0], e[1]))
    body = bytearray()
    body += b"\x00\xff\x51\x03" + struct.pack(">I", int(round(60_000_000 / tempo_bpm)))[1:]
    last = 0
    for tick, _order, data in events:
        body += _varlen(tick - last) + data
        last = tick
    body += b"\x00\xff\x2f\x00"
    header = b"MThd" + struct.pack(">IHHH", 6, 0, 1, TICKS)
    return header + b"MTrk" + struct.pack(">I", len(body)) + bytes(body)


class _Track:
    def __init__(self):
        self.events = []

    def control(self, tick, channel, number, value):
        self.events.append((tick, 0, bytes([0xB0 | channel, number, value])))

    def program(self, tick, channel, program):
        self.events.append((tick, 0, bytes([0xC0 | channel, program])))

    def bend(self, tick, channel, value):
        self.events.append((tick, 0, bytes([0xE0 | channel, value & 0x7F, (value >> 7) & 0x7F])))

    def note(self, start, length, channel, pitch, velocity):
        if length <= 0 or not 0 <= pitch <= 127:
            return
        velocity = max(1, min(127, int(velocity)))
        # Note-offs sort before note-ons at the same tick.
        self.events.append((start, 2, bytes([0x90 | channel, pitch, velocity])))
        self.events.append((start + length, 1, bytes([0x80 | channel, pitch, 0])))


def _chord_pitches(tonic, chords, numeral, sevenths):
    offset, quality, seventh = chords[numeral]
    root = (tonic + offset) % 12
    pcs = [(root + i) % 12 for i in QUALITY[quality]]
    if sevenths:
        pcs.append((root + SEVENTH[seventh]) % 12)
    return root, pcs


def _voicing(rng, pcs, center):
    """Close voicing of the pitch classes around `center`, random inversion."""
    notes = []
    base = center - 6
    for pc in pcs:
        n = base + ((pc - base) % 12)
        notes.append(n)
    notes.sort()
    for _ in range(rng.randrange(0, len(notes))):
        notes = notes[1:] + [notes[0] + 12]
    if rng.random() < 0.3:
        notes = [notes[0] - 12] + notes
    return notes


def _harmony_part(rng, track, channel, chords_timeline, center, pattern, beat, velocity):
    for start, length, root, pcs in chords_timeline:
        notes = _voicing(rng, pcs, center)
        if pattern == "block":
            for n in notes:
                track.note(start, length - 10, channel, n, velocity + rng.randint(-8, 8))
        elif pattern == "pulse":
            step = beat if rng.random() < 0.6 else beat // 2
            t = start
            while t < start + length:
                for n in notes:
                    track.note(t, int(step * 0.8), channel, n, velocity + rng.randint(-12, 6))
                t += step
        elif pattern == "offbeat":
            t = start + beat // 2
            while t < start + length:
                for n in notes:
                    track.note(t, beat // 3, channel, n, velocity + rng.randint(-10, 6))
                t += beat
        elif pattern == "arp":
            step = beat // 2 if rng.random() < 0.6 else beat // 4
            seq = notes + [notes[0] + 12]
            if rng.random() < 0.5:
                seq = seq + seq[-2:0:-1]
            t, i = start, 0
            while t < start + length:
                track.note(t, int(step * 1.5), channel, seq[i % len(seq)], velocity + rng.randint(-10, 6))
                t += step
                i += 1
        else:  # "broken": bass note of the voicing, then the rest
            t = start
            while t < start + length:
                track.note(t, beat, channel, notes[0], velocity + rng.randint(-6, 6))
                for n in notes[1:]:
                    track.note(t + beat, beat, channel, n, velocity + rng.randint(-12, 0))
                t += 2 * beat


def _bass_part(rng, track, channel, chords_timeline, tonic, scale, beat, velocity, pattern):
    low = rng.randint(28, 36)
    for start, length, root, pcs in chords_timeline:
        r = low + ((root - low) % 12)
        fifth = r + 7
        if pattern == "whole":
            track.note(start, length - 20, channel, r, velocity)
        elif pattern == "eighths":
            t = start
            while t < start + length:
                track.note(t, beat // 2 - 20, channel, r, velocity + rng.randint(-10, 4))
                t += beat // 2
        elif pattern == "root_fifth":
            t, i = start, 0
            while t < start + length:
                track.note(t, beat - 30, channel, r if i % 2 == 0 else fifth, velocity + rng.randint(-8, 4))
                t += beat
                i += 1
        elif pattern == "octave":
            t, i = start, 0
            while t < start + length:
                track.note(t, beat // 2 - 20, channel, r if i % 2 == 0 else r + 12, velocity + rng.randint(-8, 4))
                t += beat // 2
                i += 1
        else:  # "walking": chord tones and scale steps
            t = start
            current = r
            while t < start + length:
                track.note(t, beat - 30, channel, current, velocity + rng.randint(-8, 4))
                options = [low + ((tonic + s - low) % 12) for s in scale] + [r, fifth]
                options = [o for o in options if abs(o - current) <= 7] or [r]
                current = rng.choice(options)
                t += beat


def _melody_part(rng, track, channel, chords_timeline, tonic, scale, mode, beat, bar, velocity):
    """Phrases of two bars, repeated with variation; chord tones on strong beats."""
    low = rng.randint(60, 67)
    scale_notes = sorted({n for n in range(low, low + 20) if (n - tonic) % 12 in scale})
    durations = [beat // 2, beat // 2, beat, beat, beat, 2 * beat, beat + beat // 2]
    motif = None
    phrase_len = 2 * bar
    end = chords_timeline[-1][0] + chords_timeline[-1][1]
    t0 = 0
    phrase = 0
    while t0 < end:
        if motif is None or phrase % 4 == 0 or rng.random() < 0.35:
            motif = []
            t = 0
            while t < phrase_len:
                d = rng.choice(durations)
                rest = rng.random() < 0.15
                motif.append((t, min(d, phrase_len - t), rest, rng.random(), rng.random()))
                t += d
        for (offset, d, rest, pick, jitter) in motif:
            start = t0 + offset
            if start >= end or rest:
                continue
            chord = next((c for c in chords_timeline if c[0] <= start < c[0] + c[1]), chords_timeline[-1])
            pcs = chord[3]
            strong = offset % beat == 0
            notes = scale_notes
            if strong or pick < 0.4:
                chord_notes = [n for n in scale_notes if n % 12 in pcs]
                # The leading tone of harmonic minor over a major dominant.
                if mode == "minor" and chord[2] == (tonic + 7) % 12:
                    chord_notes += [n for n in range(low, low + 20) if n % 12 == (tonic + 11) % 12]
                notes = chord_notes or scale_notes
            n = notes[int(pick * len(notes)) % len(notes)]
            track.note(start, int(d * 0.9), channel, n, velocity + int((jitter - 0.5) * 20))
        # The last phrase ends on the tonic.
        if t0 + phrase_len >= end:
            tn = [n for n in scale_notes if n % 12 == tonic]
            if tn:
                track.note(max(t0, end - 2 * beat), 2 * beat, channel, tn[0], velocity)
        t0 += phrase_len
        phrase += 1


def _drum_part(rng, track, beat, bar, end, style, velocity, start_tick=0):
    ch = 9
    t = start_tick
    bar_index = 0
    while t < end:
        fill = bar_index % 8 == 7 and rng.random() < 0.6
        for b in range(4):
            bt = t + b * beat
            if bt >= end:
                break
            if style == "rock":
                if b in (0, 2):
                    track.note(bt, beat // 4, ch, KICK, velocity)
                if b in (1, 3):
                    track.note(bt, beat // 4, ch, SNARE, velocity - 5)
                for h in range(2):
                    track.note(bt + h * beat // 2, beat // 8, ch, CLOSED_HAT, velocity - 25)
            elif style == "four":
                track.note(bt, beat // 4, ch, KICK, velocity)
                if b in (1, 3):
                    track.note(bt, beat // 4, ch, CLAP, velocity - 10)
                track.note(bt + beat // 2, beat // 8, ch, OPEN_HAT, velocity - 30)
            elif style == "break":
                if b == 0 or (b == 2 and rng.random() < 0.5):
                    track.note(bt, beat // 4, ch, KICK, velocity)
                if b == 2 and rng.random() >= 0.5:
                    track.note(bt + beat // 2, beat // 4, ch, KICK, velocity - 5)
                if b in (1, 3):
                    track.note(bt, beat // 4, ch, SNARE, velocity)
                for h in range(4):
                    track.note(bt + h * beat // 4, beat // 8, ch, CLOSED_HAT, velocity - 35 + (10 if h == 0 else 0))
            else:  # "ride"
                if b == 0:
                    track.note(bt, beat // 4, ch, KICK, velocity - 10)
                if b == 3:
                    track.note(bt, beat // 4, ch, SNARE, velocity - 20)
                track.note(bt, beat // 2, ch, RIDE, velocity - 25)
                track.note(bt + 2 * beat // 3, beat // 8, ch, RIDE, velocity - 35)
            if fill and b == 3:
                for k, tom in enumerate((HIGH_TOM, LOW_TOM, LOW_TOM, KICK)):
                    track.note(bt + k * beat // 4, beat // 8, ch, tom, velocity - 10)
        if bar_index % 8 == 0:
            track.note(t, beat, ch, CRASH, velocity - 15)
        t += bar
        bar_index += 1


def make_arrangement(seed, tonic=None, mode=None, seconds=None, drums=None, tempo=None):
    """The arrangement of `seed`. Key, length, drums and tempo are drawn from
    the seed unless given (a given tempo leaves every other draw unchanged)."""
    rng = random.Random(seed)
    if tonic is None:
        tonic = rng.randrange(12)
    if mode is None:
        mode = rng.choice(["major", "minor"])
    if seconds is None:
        seconds = rng.uniform(30.0, 60.0)
    if drums is None:
        drums = rng.random() < 0.5
    drawn_tempo = rng.uniform(72.0, 150.0)
    tempo = drawn_tempo if tempo is None else tempo
    beat = TICKS
    bar = 4 * beat
    ticks_per_second = tempo / 60.0 * TICKS
    end = int(seconds * ticks_per_second)

    chords = MAJOR_CHORDS if mode == "major" else MINOR_CHORDS
    progressions = MAJOR_PROGRESSIONS if mode == "major" else MINOR_PROGRESSIONS
    scale = MAJOR_SCALE if mode == "major" else MINOR_SCALE
    progression = rng.choice(progressions)
    if rng.random() < 0.3:
        progression = progression + rng.choice(progressions)
    chord_len = rng.choice([bar, bar, 2 * bar, bar // 2]) if tempo < 120 else rng.choice([bar, 2 * bar, 2 * bar])
    sevenths = rng.random() < 0.3

    track = _Track()
    detune_cents = rng.uniform(-25.0, 25.0) if rng.random() < 0.33 else 0.0
    bend = 8192 + int(round(detune_cents / 200.0 * 8192))

    # Drum-only intro on some drum tracks.
    intro = bar * rng.choice([2, 4]) if drums and rng.random() < 0.3 else 0

    timeline = []
    t, i = intro, 0
    while t < end:
        numeral = progression[i % len(progression)]
        root, pcs = _chord_pitches(tonic, chords, numeral, sevenths and rng.random() < 0.7)
        timeline.append((t, min(chord_len, end - t), root, pcs))
        t += chord_len
        i += 1
    # End on the tonic chord.
    if timeline:
        s, l, _, _ = timeline[-1]
        root, pcs = _chord_pitches(tonic, chords, "I" if mode == "major" else "i", False)
        timeline[-1] = (s, l, root, pcs)

    parts = []
    channels = iter([0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11])

    def setup(channel, program, volume):
        track.program(0, channel, program)
        track.control(0, channel, 7, volume)
        track.control(0, channel, 10, rng.randint(24, 104))
        track.control(0, channel, 91, rng.randint(0, 70))
        track.control(0, channel, 93, rng.randint(0, 40))
        track.bend(0, channel, bend)

    beat_t = beat
    if timeline:
        ch = next(channels)
        program = rng.choice(HARMONY_PROGRAMS)
        pattern = rng.choice(["block", "pulse", "offbeat", "arp", "broken"])
        setup(ch, program, rng.randint(85, 115))
        _harmony_part(rng, track, ch, timeline, rng.randint(55, 70), pattern, beat_t, rng.randint(70, 100))
        parts.append(f"harmony:{program}:{pattern}")

        if rng.random() < 0.35:
            ch = next(channels)
            program = rng.choice(PAD_PROGRAMS)
            setup(ch, program, rng.randint(60, 95))
            _harmony_part(rng, track, ch, timeline, rng.randint(58, 74), "block", beat_t, rng.randint(55, 85))
            parts.append(f"pad:{program}")

        if rng.random() < 0.85:
            ch = next(channels)
            program = rng.choice(BASS_PROGRAMS)
            pattern = rng.choice(["whole", "eighths", "root_fifth", "octave", "walking"])
            setup(ch, program, rng.randint(85, 120))
            _bass_part(rng, track, ch, timeline, tonic, scale, beat_t, rng.randint(80, 110), pattern)
            parts.append(f"bass:{program}:{pattern}")

        if rng.random() < 0.7:
            ch = next(channels)
            program = rng.choice(MELODY_PROGRAMS)
            setup(ch, program, rng.randint(80, 115))
            _melody_part(rng, track, ch, timeline, tonic, scale, mode, beat_t, bar, rng.randint(75, 105))
            parts.append(f"melody:{program}")

    if drums:
        style = rng.choice(["rock", "four", "break", "ride"])
        track.control(0, 9, 7, rng.randint(85, 120))
        track.control(0, 9, 91, rng.randint(0, 40))
        _drum_part(rng, track, beat, bar, end, style, rng.randint(90, 120))
        parts.append(f"drums:{style}")

    midi = _smf(track.events, tempo)
    description = (f"{key_name(tonic, mode)} {tempo:.1f}bpm {seconds:.1f}s detune={detune_cents:+.1f} "
                   f"prog={'-'.join(progression)} " + " ".join(parts))
    return Arrangement(seed, tonic, mode, seconds, tempo, midi, description)


def render(arrangement, out_path, sample_rate=22050, file_type="raw"):
    """Renders with FluidSynth into `out_path`: raw 32-bit float stereo
    frames for "raw", a float WAV file for "wav"."""
    with tempfile.TemporaryDirectory() as tmp:
        mid = os.path.join(tmp, "track.mid")
        with open(mid, "wb") as f:
            f.write(arrangement.midi)
        cmd = ["fluidsynth", "-n", "-i", "-q", "-g", "0.4", "-r", str(sample_rate),
               "-O", "float", "-T", file_type, "-o", "synth.cpu-cores=1", "-o", "synth.dynamic-sample-loading=1",
               "-F", out_path, SOUNDFONT, mid]
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def render_mono(arrangement, sample_rate=22050):
    """Mono float32 samples of the arrangement (the mean of the two channels),
    cut to the arrangement's length."""
    import numpy as np

    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "track.raw")
        render(arrangement, raw, sample_rate, "raw")
        data = np.fromfile(raw, dtype="<f4")
    frames = data.reshape(-1, 2)
    mono = frames.mean(axis=1, dtype=np.float64).astype(np.float32)
    return mono[: int(arrangement.seconds * sample_rate)]
