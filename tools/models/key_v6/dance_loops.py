"""Loop-based tracks in a known key, of the kind dance music is made of.

A short chord loop (two or four chords, one or two bars each) repeats for
the whole track over a steady groove. Many of these loops use only chords
that the relative key shares (i-VI-III-VII against I-V-vi-IV), so what
names the key is where the music rests: the bass holds or returns to the
tonic, every phrase starts on the tonic chord and the melody's long notes
fall on the tonic triad, as a listener hears it.

Scales: major; minor in its natural, harmonic (major dominant, raised
seventh) and melodic (raised sixth and seventh in rising lines) forms; and
the two modes common in house and techno, dorian and mixolydian. Modes are
labelled by their tonic and the quality of its third: dorian as the minor
key of its tonic (D dorian is D minor, 7A), mixolydian as the major key of
its tonic (G mixolydian is G major, 9B). That is what a listener names as
home and what DJ tools print; labelling by the parent scale (D dorian as
C major) would name a key whose tonic the track never rests on.

Shared cycles: a loop of chords the relative keys share sounds the same in
both keys once it is going (I-V-vi-IV in C major is i-VI-III-VII in A minor
started two chords later), so in the middle of such a loop nothing but the
stress of the tonic tells the keys apart. A share of the loops in both modes
play the same shared cycles, each in the mode's own rotation, so the material
favours neither key where the music does not; what decides is where the loop
starts, where it comes to rest and what the bass and melody stress. Many
tracks also end on the tonic chord, held for one to four bars.

Plain shared loops: half of the shared-cycle loops have no melody and a bass
that only plays each chord's root in one register, as an accompaniment
groove does. In the middle of such a loop the keys truly cannot be told
apart, so the network learns to leave them undecided there and to let the
loop's start and its tonic ending decide, instead of reading the key from
whatever chord happens to sit lowest.

Every loop is a pure function of its seed and uses arrangements.py's MIDI
writer and FluidSynth renderer.
"""

import random

import arrangements as arr

# Numeral -> (semitones above the tonic, triad quality, seventh quality).
CHORDS = {
    "major": {"I": (0, "maj", "maj"), "ii": (2, "min", "min"), "iii": (4, "min", "min"),
              "IV": (5, "maj", "maj"), "V": (7, "maj", "dom"), "vi": (9, "min", "min")},
    "natural": {"i": (0, "min", "min"), "III": (3, "maj", "maj"), "iv": (5, "min", "min"),
                "v": (7, "min", "min"), "VI": (8, "maj", "maj"), "VII": (10, "maj", "dom")},
    "harmonic": {"i": (0, "min", "min"), "III": (3, "maj", "maj"), "iv": (5, "min", "min"),
                 "V": (7, "maj", "dom"), "VI": (8, "maj", "maj"), "VII": (10, "maj", "dom")},
    "melodic": {"i": (0, "min", "min"), "ii": (2, "min", "min"), "III": (3, "maj", "maj"),
                "IV": (5, "maj", "dom"), "V": (7, "maj", "dom"), "VI": (8, "maj", "maj"),
                "VII": (10, "maj", "dom")},
    "dorian": {"i": (0, "min", "min"), "ii": (2, "min", "min"), "III": (3, "maj", "maj"),
               "IV": (5, "maj", "dom"), "v": (7, "min", "min"), "VII": (10, "maj", "maj")},
    "mixolydian": {"I": (0, "maj", "dom"), "ii": (2, "min", "min"), "IV": (5, "maj", "maj"),
                   "v": (7, "min", "min"), "vi": (9, "min", "min"), "VII": (10, "maj", "maj")},
}
SCALES = {
    "major": (0, 2, 4, 5, 7, 9, 11),
    "natural": (0, 2, 3, 5, 7, 8, 10),
    "harmonic": (0, 2, 3, 5, 7, 8, 11),
    "melodic": (0, 2, 3, 5, 7, 9, 11),
    "dorian": (0, 2, 3, 5, 7, 9, 10),
    "mixolydian": (0, 2, 4, 5, 7, 9, 10),
}
LABEL = {"major": "major", "mixolydian": "major", "natural": "minor", "harmonic": "minor", "melodic": "minor",
         "dorian": "minor"}
# Loops start on the tonic chord; the ones marked in the comments use only
# chords of the relative key as well.
LOOPS = {
    "major": [["I", "V", "vi", "IV"],  # shared with the relative minor
              ["I", "vi", "IV", "V"],  # shared
              ["I", "IV", "vi", "V"],  # shared
              ["I", "iii", "vi", "IV"],  # shared
              ["I", "IV"], ["I", "V"], ["I", "vi"], ["I", "IV", "V", "IV"], ["I", "ii", "IV", "I"]],
    "natural": [["i", "VI", "III", "VII"], ["i", "VII", "VI", "VII"], ["i", "iv", "VII", "III"],
                ["i", "VI", "VII", "i"], ["i", "III", "VII", "VI"], ["i", "iv", "v", "i"], ["i", "VII"],
                ["i", "VI"], ["i", "iv"]],
    "harmonic": [["i", "VI", "III", "V"], ["i", "iv", "V", "i"], ["i", "VI", "iv", "V"], ["i", "VII", "VI", "V"],
                 ["i", "V"]],
    "melodic": [["i", "IV", "i", "V"], ["i", "ii", "V", "i"], ["i", "VI", "IV", "V"], ["i", "IV"]],
    "dorian": [["i", "IV"], ["i", "IV", "i", "VII"], ["i", "ii"], ["i", "VII", "IV", "i"], ["i", "III", "IV", "i"],
               ["i", "v", "IV", "i"]],
    "mixolydian": [["I", "VII", "IV", "I"], ["I", "VII"], ["I", "v", "IV", "I"], ["I", "IV", "VII", "IV"],
                   ["I", "VII", "IV", "v"]],
}
SCALE_WEIGHTS = {"major": ["major"], "minor": ["natural", "natural", "harmonic", "melodic", "dorian"]}
MIXOLYDIAN_SHARE = 0.25
# Cycles of chords the relative keys share, as the major key's loop; the
# minor key plays the same cycle started on vi (RELATIVE_NUMERAL names its
# chords in the natural minor).
SHARED_CYCLES = [["I", "V", "vi", "IV"], ["I", "vi", "IV", "V"], ["I", "IV", "vi", "V"], ["I", "iii", "vi", "IV"],
                 ["I", "IV", "V", "vi"], ["I", "vi"], ["I", "V", "IV", "vi"]]
RELATIVE_NUMERAL = {"I": "III", "ii": "iv", "iii": "v", "IV": "VI", "V": "VII", "vi": "i"}
SHARED_SHARE = 0.4
ENDING_SHARE = 0.5
PLAIN_SHARE = 0.5  # of the shared-cycle loops

LEAD_PROGRAMS = [80, 81, 82, 84, 85, 87, 0, 4, 5, 11, 12, 62, 63, 73, 98]
CHORD_PROGRAMS = [0, 4, 5, 16, 18, 48, 50, 61, 62, 81, 88, 89, 90, 91, 94, 95]
BASS_PROGRAMS = [38, 39, 33, 34, 35, 36, 87, 81]


def _chord(tonic, table, numeral, seventh):
    offset, quality, seventh_quality = table[numeral]
    root = (tonic + offset) % 12
    pcs = [(root + i) % 12 for i in arr.QUALITY[quality]]
    if seventh:
        pcs.append((root + arr.SEVENTH[seventh_quality]) % 12)
    return root, pcs


def _bass(rng, track, ch, timeline, tonic, beat, velocity, pattern):
    """Bass that stresses the tonic: a tonic pedal, roots landing on the
    tonic at each phrase start, or the off-beat bass of trance; or, for
    "beats", just each chord's root on every beat, in one register."""
    low = rng.randint(28, 38)
    t_note = low + ((tonic - low) % 12)
    for k, (start, length, root, _pcs) in enumerate(timeline):
        r = low + ((root - low) % 12)
        t = start
        i = 0
        while t < start + length:
            if pattern == "pedal":
                note = t_note
                track.note(t, beat // 2 - 20, ch, note, velocity + (8 if i % 2 == 0 else -10))
                t += beat // 2
            elif pattern == "offbeat":
                track.note(t + beat // 2, beat // 2 - 30, ch, r, velocity)
                t += beat
            elif pattern == "beats":
                track.note(t, beat - 40, ch, r, velocity + (6 if i % 4 == 0 else rng.randint(-8, 2)))
                t += beat
            elif pattern == "octave":
                track.note(t, beat // 2 - 20, ch, r + (12 if i % 2 else 0), velocity + rng.randint(-8, 4))
                t += beat // 2
            else:  # "root": long roots, the first beat of each loop on the tonic an octave lower
                first = k % 4 == 0 and t == start
                track.note(t, beat - 30, ch, t_note - 12 if first and t_note - 12 >= 24 else r,
                           velocity + (10 if first else 0))
                t += beat
            i += 1


def _lead(rng, track, ch, timeline, tonic, scale, form, beat, bar, velocity):
    """One- or two-bar riffs whose strong beats sit on chord tones and whose
    long last note rests on the tonic triad; in the melodic minor the raised
    sixth and seventh appear only in rising lines."""
    low = rng.randint(60, 67)
    pool = [n for n in range(low, low + 19) if (n - tonic) % 12 in scale]
    natural = [n for n in range(low, low + 19) if (n - tonic) % 12 in SCALES["natural"]]
    rest_pcs = [(tonic + s) % 12 for s in (scale[0], scale[2], scale[4])]
    rests = [n for n in pool if n % 12 in rest_pcs]
    length = bar * rng.choice([1, 2])
    end = timeline[-1][0] + timeline[-1][1]
    steps = [beat // 2, beat // 2, beat, beat // 4]
    riff = []
    t = 0
    prev = rng.choice(rests)
    while t < length - beat:
        d = min(rng.choice(steps), length - beat - t)
        riff.append((t, d, rng.random(), rng.random()))
        t += d
    riff.append((length - beat, beat, None, None))  # the resting note
    t0 = timeline[0][0]
    while t0 < end:
        prev_note = prev
        for offset, d, pick, jitter in riff:
            start = t0 + offset
            if start >= end:
                break
            if pick is None:
                n = min(rests, key=lambda r: abs(r - prev_note)) if rng.random() < 0.6 else \
                    [r for r in rests if r % 12 == tonic][0]
                track.note(start, int(d * 1.8), ch, n, velocity + 6)
                continue
            chord = next((c for c in timeline if c[0] <= start < c[0] + c[1]), timeline[-1])
            candidates = pool
            if offset % beat == 0:
                candidates = [n for n in pool if n % 12 in chord[3]] or pool
            if form == "melodic":
                # Raised degrees only on the way up.
                candidates = [n for n in candidates if n >= prev_note or n in natural] or candidates
            near = [n for n in candidates if abs(n - prev_note) <= 7] or candidates
            n = near[int(pick * len(near)) % len(near)]
            track.note(start, int(d * 0.85), ch, n, velocity + int((jitter - 0.5) * 24))
            prev_note = n
        t0 += length


def _drums(rng, track, beat, bar, end, velocity, start_tick):
    ch = 9
    style = rng.choice(["four", "four", "offhat", "break"])
    t = start_tick
    k = 0
    while t < end:
        for b in range(4):
            bt = t + b * beat
            if bt >= end:
                break
            if style != "break" or b in (0, 2) and not (b == 2 and k % 2):
                track.note(bt, beat // 4, ch, arr.KICK, velocity)
            if style == "break" and b == 2 and k % 2:
                track.note(bt + beat // 2, beat // 4, ch, arr.KICK, velocity - 5)
            if b in (1, 3):
                track.note(bt, beat // 4, ch, arr.CLAP if style != "break" else arr.SNARE, velocity - 12)
            track.note(bt + beat // 2, beat // 8, ch, arr.OPEN_HAT if style == "offhat" else arr.CLOSED_HAT,
                       velocity - 28)
        if k % 8 == 0:
            track.note(t, beat, ch, arr.CRASH, velocity - 20)
        t += bar
        k += 1


def shared_loop(cycle, mode):
    """The loop of a shared cycle in `mode`: the cycle itself in major, or
    the cycle started on vi and named in the natural minor."""
    if mode == "major":
        return list(cycle)
    start = cycle.index("vi")
    return [RELATIVE_NUMERAL[n] for n in cycle[start:] + cycle[:start]]


def make_loop(seed, tonic, mode, seconds=None):
    """The loop track of `seed` in `tonic` and `mode` ("major" or "minor",
    the label); the scale form is drawn from the seed."""
    rng = random.Random(seed * 104729 + 17)
    if mode == "major":
        form = "mixolydian" if rng.random() < MIXOLYDIAN_SHARE else "major"
    else:
        form = rng.choice(SCALE_WEIGHTS["minor"])
    if seconds is None:
        seconds = rng.uniform(30.0, 50.0)
    tempo = rng.uniform(100.0, 140.0)
    beat, bar = arr.TICKS, 4 * arr.TICKS
    end = int(seconds * tempo / 60.0 * arr.TICKS)
    # Drawn apart from the rest so that the other draws stay as they were.
    shape = random.Random(seed * 7919 + 3)
    shared = shape.random() < SHARED_SHARE
    if shared:
        form = "major" if mode == "major" else "natural"
        loop = shared_loop(shape.choice(SHARED_CYCLES), mode)
        rng.choice(LOOPS[form])
    else:
        loop = rng.choice(LOOPS[form])
    ending = bar * shape.randint(1, 4) if shape.random() < ENDING_SHARE else 0
    plain = shared and shape.random() < PLAIN_SHARE
    table = CHORDS[form]
    per_chord = bar * (2 if len(loop) == 2 and rng.random() < 0.5 else 1)
    sevenths = rng.random() < 0.25
    drums = rng.random() < 0.75
    intro = bar * rng.choice([2, 4]) if drums and rng.random() < 0.3 else 0

    timeline = []
    t, i = intro, 0
    loop_end = max(intro + per_chord, end - ending)
    while t < loop_end:
        root, pcs = _chord(tonic, table, loop[i % len(loop)], sevenths)
        timeline.append((t, min(per_chord, loop_end - t), root, pcs))
        t += per_chord
        i += 1
    if t < end:  # the ending: the tonic chord to the last bar
        root, pcs = _chord(tonic, table, loop[0], sevenths)
        timeline.append((t, end - t, root, pcs))

    track = arr._Track()
    detune = rng.uniform(-20.0, 20.0) if rng.random() < 0.25 else 0.0
    bend = 8192 + int(round(detune / 200.0 * 8192))
    channels = iter([0, 1, 2, 3, 4, 5])
    parts = []

    def setup(ch, program, volume):
        track.program(0, ch, program)
        track.control(0, ch, 7, volume)
        track.control(0, ch, 10, rng.randint(30, 98))
        track.control(0, ch, 91, rng.randint(0, 80))
        track.bend(0, ch, bend)

    ch = next(channels)
    program = rng.choice(CHORD_PROGRAMS)
    pattern = rng.choice(["block", "pulse", "offbeat", "arp"])
    setup(ch, program, rng.randint(75, 110))
    arr._harmony_part(rng, track, ch, timeline, rng.randint(55, 70), pattern, beat, rng.randint(65, 95))
    parts.append(f"chords:{program}:{pattern}")

    if rng.random() < 0.9:
        ch = next(channels)
        program = rng.choice(BASS_PROGRAMS)
        pattern = rng.choice(["pedal", "offbeat", "octave", "root", "root"])
        if plain:
            pattern = shape.choice(["beats", "offbeat", "octave"])
        setup(ch, program, rng.randint(90, 120))
        _bass(rng, track, ch, timeline, tonic, beat, rng.randint(85, 110), pattern)
        parts.append(f"bass:{program}:{pattern}")

    if rng.random() < 0.75 and not plain:
        ch = next(channels)
        program = rng.choice(LEAD_PROGRAMS)
        setup(ch, program, rng.randint(80, 115))
        _lead(rng, track, ch, timeline, tonic, SCALES[form], form, beat, bar, rng.randint(75, 100))
        parts.append(f"lead:{program}")

    if drums:
        track.control(0, 9, 7, rng.randint(85, 120))
        _drums(rng, track, beat, bar, end, rng.randint(90, 118), 0)
        parts.append("drums")

    midi = arr._smf(track.events, tempo)
    description = (f"{arr.key_name(tonic, mode)} ({form}) {tempo:.1f}bpm {seconds:.1f}s loop={'-'.join(loop)} "
                   + (f"ending={ending // bar} " if ending else "") + ("plain " if plain else "")
                   + " ".join(parts))
    piece = arr.Arrangement(seed, tonic, mode, seconds, tempo, midi, description)
    # Where a plain shared loop stops being undecided: the start of its tonic
    # ending, or never when it has none.
    piece.undecided_until = (loop_end * 60.0 / (tempo * arr.TICKS) if ending else float("inf")) if plain else None
    return piece


def undecided_windows(piece, count, window_seconds, margin=0.5):
    """For each of the first `count` windows of `piece` (consecutive, of
    `window_seconds`): True where the window hears nothing but the middle of a
    plain shared loop, so the major key and its relative minor are equally
    right. The first window, which holds the loop's start on the tonic, and
    every window that reaches into the tonic ending are decided."""
    until = getattr(piece, "undecided_until", None)
    if until is None:
        return [False] * count
    return [i >= 1 and (i + 1) * window_seconds <= until - margin for i in range(count)]
