#!/usr/bin/python3
"""Grooves played as a band would, for the tempo model's corpus.

The drum synthesiser (dj_synth.cpp) makes all of the other tracks; here the
same kinds of music are written as General MIDI (drum kit on channel 10,
bass, keys or organ, guitar chop, pads, horns) and rendered through the
key network's sounds (tools/models/key_v6/sounds.py: FluidSynth with
FluidR3 GM or MuseScore General, TiMidity with freepats, drawn settings and
processing), so the ranker also hears sampled kits and instruments.

Styles: drum and bass (two-step, chopped breaks, rollers, the half-time
feel over full-tempo hats or ride, sparse half-time), the off-beat styles
(ska over a walking bass, rocksteady, reggae one drop, rockers and
steppers with the guitar's chop and the organ's bubble), and a share of
house, techno, trance, Latin (salsa with clave, bell and tumbao, merengue
with guira and tambora, mambo with brass hits) and pop/rock. The label is
the tempo a DJ counts: half-time drum and bass at its full tempo.

Arrangement: beatless intros of pads or keys (sparse intro), DJ intros of
drums alone, breakdowns without drums after 32 or 48 bars, fills and
crashes at phrase ends, swing, timing and velocity jitter.

Every track is a pure function of its seed; tracks share a drawn sound in
batches of BATCH consecutive seeds (one synthesiser start per batch), so a
range of seeds aligned to BATCH always renders the same. Rendering is
single-threaded (FluidSynth with one core). Seeds 1 on are training
material, 200001 on validation (tools/models/bpm_v6/train.py).

    band_grooves.py rows FROM TO --tool BPM_V6_ROWS [--cache FILE]
        renders seeds FROM..TO-1 and prints the rows tool's lines for them
    band_grooves.py wav SEED FILE
        one track as a 16-bit WAV file (for listening)
"""

import argparse
import os
import random
import subprocess
import sys
import tempfile
import wave

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "key_v6"))

import arrangements as arr  # noqa: E402
import sounds  # noqa: E402

RATE = 22050
SECONDS = 90.0
RENDER_SECONDS = 93.0  # rendered longer, then cut: a detuned track runs up to 2 % faster
BATCH = 8
STEP = arr.TICKS // 4  # a sixteenth note

# General MIDI drum notes (channel 10).
KICK, ACOUSTIC_KICK, SNARE, ELECTRIC_SNARE, RIM, CLAP = 36, 35, 38, 40, 37, 39
HAT, PEDAL_HAT, OPEN_HAT, RIDE, RIDE_BELL, CRASH, TAMBOURINE = 42, 44, 46, 51, 53, 49, 54
COWBELL, HI_BONGO, LO_BONGO, MUTE_CONGA, OPEN_CONGA, LOW_CONGA = 56, 60, 61, 62, 63, 64
HI_TIMBALE, LO_TIMBALE, CABASA, MARACAS, GUIRO, CLAVES, LOW_TOM, MID_TOM, HIGH_TOM = 65, 66, 69, 70, 74, 75, 45, 47, 50

# Drum patterns: a string of sixteenths per bar (16) or per two bars (32);
# "X" accent, "x" hit, "g" ghost. Each variant maps drum notes to patterns.
EIGHTHS = "x.x.x.x.x.x.x.x."
SIXTEENTHS = "xxxxxxxxxxxxxxxx"
OFFBEAT = "..x...x...x...x."
FOUR = "x...x...x...x..."
BACKBEAT = "....x.......x..."
DNB_DRUMS = [
    {KICK: "x.........x.....", SNARE: BACKBEAT.upper(), HAT: EIGHTHS},  # two-step
    {KICK: "x.........x.....", SNARE: BACKBEAT.upper(), RIDE: EIGHTHS, PEDAL_HAT: OFFBEAT},
    {KICK: "x.x.......xx....x.x.......x.....", SNARE: "....X..g.g..X..g....X..g.g..X...", HAT: EIGHTHS},  # break
    {KICK: "x.........x..x..", SNARE: "....X..g....X...", HAT: SIXTEENTHS, TAMBOURINE: OFFBEAT},  # roller
    {KICK: "x.........x.....", SNARE: "........X.......", HAT: EIGHTHS},  # half-time feel
    {KICK: "x.....x...x.....", SNARE: "........X.......", RIDE: EIGHTHS, HAT: "..x...x...x...x."},
    {KICK: "x...............", SNARE: "........X.......", HAT: SIXTEENTHS},  # sparse half-time
    {KICK: "x.........x.......x.......x.....", SNARE: "....X.......X.......X.......X.g.", CABASA: SIXTEENTHS},
]
OFFBEAT_DRUMS = {
    "ska": [{KICK: "x.......x.......", SNARE: BACKBEAT, HAT: EIGHTHS},
            {KICK: FOUR, SNARE: BACKBEAT, HAT: OFFBEAT},
            {KICK: "x.......x.......", RIM: BACKBEAT, RIDE: EIGHTHS, PEDAL_HAT: BACKBEAT}],
    "rocksteady": [{KICK: "x.......x.......", RIM: BACKBEAT, HAT: EIGHTHS},
                   {KICK: "x.....x.x.......", SNARE: BACKBEAT, HAT: "x.xxx.x.x.xxx.x."}],
    "one_drop": [{KICK: "........x.......", RIM: "........x.......", HAT: EIGHTHS},
                 {KICK: "........x.......", SNARE: "........x.......", HAT: "x..xx..xx..xx..x"},
                 {KICK: "........x.......", RIM: "........x.......", RIDE: "x...x...x...x...", HAT: OFFBEAT}],
    "rockers": [{KICK: "x.......x.......", RIM: "....x.......x...", HAT: OFFBEAT},
                {KICK: "x.......x.......", SNARE: "........x.......", HAT: EIGHTHS}],
    "steppers": [{KICK: FOUR, RIM: "........x.......", HAT: EIGHTHS},
                 {KICK: FOUR, SNARE: "........x.......", HAT: OFFBEAT}],
}
OFFBEAT_TEMPO = {"ska": (120, 168), "rocksteady": (90, 118), "one_drop": (64, 98), "rockers": (66, 100),
                 "steppers": (66, 100)}
FOUR_DRUMS = {
    "house": [{KICK: FOUR, CLAP: BACKBEAT, OPEN_HAT: OFFBEAT},
              {KICK: FOUR, CLAP: BACKBEAT, HAT: SIXTEENTHS, OPEN_HAT: OFFBEAT},
              {KICK: FOUR, SNARE: BACKBEAT, HAT: OFFBEAT, TAMBOURINE: "..x...x...x...x."}],
    "techno": [{KICK: FOUR, HAT: OFFBEAT, RIDE: EIGHTHS},
               {KICK: FOUR, CLAP: BACKBEAT, HAT: SIXTEENTHS},
               {KICK: FOUR, OPEN_HAT: OFFBEAT, RIM: "...x..x.......x."}],
    "trance": [{KICK: FOUR, OPEN_HAT: OFFBEAT, CLAP: BACKBEAT},
               {KICK: FOUR, OPEN_HAT: OFFBEAT, HAT: SIXTEENTHS}],
}
FOUR_TEMPO = {"house": (118, 128), "techno": (124, 140), "trance": (128, 142)}
LATIN_DRUMS = {
    "salsa": [{CLAVES: "x.....x.....x.......x...x.......", COWBELL: FOUR, MUTE_CONGA: "x.......x.......",
               OPEN_CONGA: "............x.x.", HI_BONGO: EIGHTHS},
              {CLAVES: "....x...x.......x.....x.....x...", COWBELL: "x.x.x.x.x.x.x.x.", LOW_CONGA: "............x.x.",
               MUTE_CONGA: "x...x...x.......", HI_TIMBALE: "x..x..x.x.x..x.x"}],
    "merengue": [{CABASA: SIXTEENTHS.replace("x", "X", 1), LOW_TOM: "x.......x.x...x.", MID_TOM: "......x.......x.",
                  KICK: FOUR},
                 {GUIRO: "x...x...x...x...", MARACAS: SIXTEENTHS, LO_TIMBALE: "x.....x.x...x.x.", KICK: FOUR}],
    "mambo": [{COWBELL: FOUR, CLAVES: "x.....x.....x.......x...x.......", OPEN_CONGA: "......x.....x.x.",
               MUTE_CONGA: "x...x...x...x...", KICK: "x.......x......."},
              {COWBELL: "x.x.x.x.x.x.x.x.", HI_BONGO: EIGHTHS, LOW_CONGA: "............x.x.", KICK: FOUR}],
}
LATIN_TEMPO = {"salsa": (150, 190), "merengue": (118, 162), "mambo": (150, 200)}
POP_DRUMS = [{KICK: "x.......x.x.....", SNARE: BACKBEAT, HAT: EIGHTHS},
             {KICK: "x..x....x.......", SNARE: BACKBEAT, RIDE: EIGHTHS},
             {KICK: "x.......x.......", SNARE: BACKBEAT, HAT: SIXTEENTHS, TAMBOURINE: BACKBEAT}]

# Pitched parts: (pattern, sixteenths held). Bass notes are chord root plus
# the interval listed per hit, in semitones.
BASS = {
    "sub": ("x...............", 15, [0]),
    "two_hit": ("x.........x.....", 8, [0, 0]),
    "rolling": ("x..x..x.x..x..x.", 2, [0, 12, 0, 7, 0, 12, 0]),
    "walking": (FOUR, 3, [0, 4, 7, 9]),
    "walking_minor": (FOUR, 3, [0, 3, 7, 10]),
    "one_drop": ("..x.x..x..x.....", 2, [0, 0, 7, 5]),
    "steppers": ("x.x...x.x.x...x.", 2, [0, 0, 7, 0, 0, 10]),
    "offbeat": (OFFBEAT, 2, [0, 0, 0, 0]),
    "house": ("x..x..x...x..x..", 2, [0, 0, 12, 0, 7]),
    "rolling16": (".xxx.xxx.xxx.xxx", 1, [0] * 12),
    "tumbao": ("......x.....x...", 6, [7, 0]),
    "merengue": ("x.....x.x.....x.", 2, [0, 7, 0, 7]),
    "eighths": (EIGHTHS, 2, [0] * 8),
    "rock": ("x.......x.x.....", 4, [0, 0, 7]),
}
COMP = {
    "chop": ("..x...x...x...x.", 1),  # guitar or keys on every off-beat
    "skank": ("....x.......x...", 1),  # on beats 2 and 4
    "bubble": ("..xx..xx..xx..xx", 1),
    "stab": ("...x..x.......x.", 1),
    "pad": ("x...............", 16),
    "halves": ("x.......x.......", 7),
    "quarters": (FOUR, 3),
    "montuno": ("x.x..x.x..x.x.x.", 1),
    "arp": (SIXTEENTHS, 1),
    "strum": (EIGHTHS, 2),
}
GUITAR_CHOP = [27, 28, 26, 24, 25]
KEYS = [0, 1, 2, 4, 5, 16, 17, 18]
PADS = [48, 49, 50, 52, 88, 89, 90, 91, 94, 95]
SYNTH = [80, 81, 84, 87, 62, 63, 38, 39]
HORNS = [56, 57, 58, 61, 65, 66, 64]
ELECTRIC_BASS = [33, 34, 35, 36, 37, 38, 39]
ACOUSTIC_BASS = [32, 33, 34, 35]

# Style family, weight: most of the material where the model missed most.
FAMILIES = [("drum_and_bass", 0.3), ("offbeat", 0.3), ("four", 0.15), ("latin", 0.12), ("pop_rock", 0.13)]


def hits(pattern, bar):
    """(sixteenth within the bar, accent) of the pattern's hits in `bar`."""
    if len(pattern) == 32:
        pattern = pattern[16:] if bar % 2 else pattern[:16]
    return [(i, c) for i, c in enumerate(pattern) if c != "."]


class Style:
    """One track's musical choices, drawn from its seed."""

    def __init__(self, rng):
        family = rng.choices([f for f, _ in FAMILIES], [w for _, w in FAMILIES])[0]
        self.swing = 0.0
        self.horns = False
        if family == "drum_and_bass":
            self.name = "band_drum_and_bass"
            self.tempo = rng.uniform(164, 178)
            self.drums = rng.sample(DNB_DRUMS, 2)
            self.bass = (rng.choice(["sub", "two_hit", "rolling", "two_hit"]), rng.choice(ELECTRIC_BASS + [38, 39, 87]))
            self.comp = [(rng.choice(["pad", "halves", "stab"]), rng.choice(PADS + KEYS), 66)]
        elif family == "offbeat":
            sub = rng.choices(list(OFFBEAT_TEMPO), [0.35, 0.15, 0.25, 0.1, 0.15])[0]
            self.name = "band_ska" if sub in ("ska", "rocksteady") else "band_reggae"
            self.tempo = rng.uniform(*OFFBEAT_TEMPO[sub])
            self.drums = rng.sample(OFFBEAT_DRUMS[sub], min(2, len(OFFBEAT_DRUMS[sub])))
            bass = {"ska": ["walking", "walking_minor", "two_hit"], "rocksteady": ["one_drop", "walking", "rock"],
                    "one_drop": ["one_drop", "sub", "two_hit"], "rockers": ["one_drop", "steppers"],
                    "steppers": ["steppers", "eighths"]}[sub]
            self.bass = (rng.choice(bass), rng.choice(ACOUSTIC_BASS + ELECTRIC_BASS[:3]))
            chop = "chop" if sub == "ska" or rng.random() < 0.5 else "skank"
            self.comp = [(chop, rng.choice(GUITAR_CHOP), 62)]
            if rng.random() < 0.7:
                self.comp.append((rng.choice([chop, "bubble"]), rng.choice([16, 17, 18, 0, 1, 4]), 54))
            self.horns = rng.random() < 0.4
            self.swing = rng.choice([0.0, 0.0, 0.15, 0.3]) if sub != "ska" else rng.choice([0.0, 0.0, 0.2])
        elif family == "four":
            sub = rng.choice(list(FOUR_TEMPO))
            self.name = "band_" + sub
            self.tempo = rng.uniform(*FOUR_TEMPO[sub])
            self.drums = rng.sample(FOUR_DRUMS[sub], 2)
            self.bass = (rng.choice({"house": ["house", "offbeat"], "techno": ["rolling16", "offbeat", "sub"],
                                     "trance": ["offbeat", "rolling16"]}[sub]), rng.choice(SYNTH[4:] + [33, 87]))
            self.comp = [(rng.choice(["stab", "pad", "arp"] if sub != "house" else ["stab", "chop", "pad"]),
                          rng.choice(KEYS + SYNTH[:4] + PADS[:4]), 60)]
            self.swing = rng.choice([0.0, 0.0, 0.1]) if sub == "house" else 0.0
        elif family == "latin":
            sub = rng.choice(list(LATIN_TEMPO))
            self.name = "band_latin"
            self.tempo = rng.uniform(*LATIN_TEMPO[sub])
            self.drums = LATIN_DRUMS[sub][:]
            rng.shuffle(self.drums)
            self.bass = ({"salsa": "tumbao", "merengue": "merengue", "mambo": "tumbao"}[sub], rng.choice(ACOUSTIC_BASS))
            self.comp = [("montuno" if sub != "merengue" else "arp", rng.choice([0, 1, 2, 21, 24]), 58)]
            self.horns = sub == "mambo" or rng.random() < 0.4
        else:
            self.name = "band_pop_rock"
            self.tempo = rng.uniform(90, 132)
            self.drums = rng.sample(POP_DRUMS, 2)
            self.bass = (rng.choice(["eighths", "rock", "two_hit"]), rng.choice(ELECTRIC_BASS[:4]))
            self.comp = [(rng.choice(["strum", "halves", "quarters"]), rng.choice([25, 26, 29, 30, 0, 4]), 60)]
        self.tempo = round(self.tempo, 2)


def make_groove(seed):
    """(arrangement of `seed`, style name, sparse intro) with the tempo a DJ counts."""
    rng = random.Random(f"bpm-groove:{seed}")
    style = Style(rng)
    beat = arr.TICKS
    bar_ticks = 4 * beat
    bars = int(RENDER_SECONDS * style.tempo / 240.0) + 1
    tonic = rng.randrange(12)
    mode = rng.choice(["major", "minor"])
    chords = arr.MAJOR_CHORDS if mode == "major" else arr.MINOR_CHORDS
    progression = rng.choice(arr.MAJOR_PROGRESSIONS if mode == "major" else arr.MINOR_PROGRESSIONS)
    bars_per_chord = rng.choice([1, 2, 2, 4]) if style.tempo > 150 else rng.choice([1, 1, 2])
    jitter = rng.uniform(0.0, 12.0)  # timing jitter in ticks
    swing = int(style.swing * STEP)

    # Sections: beatless intro, DJ intro of drums alone, breakdown.
    sparse_intro = rng.random() < 0.15
    intro = rng.choice([8, 16]) if sparse_intro else 0
    drums_alone = 0 if sparse_intro or rng.random() < 0.6 else rng.choice([8, 16])
    breakdown = None
    if rng.random() < 0.4:
        start = rng.choice([32, 48])
        breakdown = (start, start + rng.choice([4, 8]))

    track = arr._Track()
    ch_bass, ch_horns = 0, 3
    track.program(0, ch_bass, style.bass[1])
    for i, (_, program, _) in enumerate(style.comp):
        track.program(0, 1 + i, program)
    horn_program = rng.choice(HORNS)
    track.program(0, ch_horns, horn_program)
    pad_program = rng.choice(PADS)
    track.program(0, 4, pad_program)
    for ch, vol in ((9, rng.randint(95, 120)), (ch_bass, rng.randint(85, 115)), (1, rng.randint(60, 100)),
                    (2, rng.randint(55, 95)), (ch_horns, rng.randint(60, 90)), (4, rng.randint(50, 85))):
        track.control(0, ch, 7, vol)

    def at(bar, step, humanise=True):
        t = bar * bar_ticks + step * STEP + (swing if step % 2 else 0)
        if humanise and jitter > 0:
            t += int(round(rng.gauss(0.0, jitter)))
        return max(0, t)

    def vel(base, accent="x"):
        v = base + (15 if accent == "X" else -35 if accent == "g" else 0) + rng.randint(-8, 8)
        return max(1, min(127, v))

    riff = [(s, rng.choice([0, 3, 5, 7, 12])) for s in sorted(rng.sample(range(16), rng.randint(2, 4)))]
    for bar in range(bars):
        numeral = progression[(bar // bars_per_chord) % len(progression)]
        root, pcs = arr._chord_pitches(tonic, chords, numeral, rng.random() < 0.3)
        in_intro = bar < intro
        in_break = breakdown is not None and breakdown[0] <= bar < breakdown[1]
        drums_on = not in_intro and not in_break
        band_on = not in_intro and bar >= intro + drums_alone and not in_break
        variant = style.drums[(bar // 8) % len(style.drums)]
        phrase_end = bar % 8 == 7
        if drums_on:
            if bar % 8 == 0 or (breakdown is not None and bar == breakdown[1]):
                track.note(at(bar, 0), beat, 9, CRASH, vel(95))
            for note, pattern in variant.items():
                if drums_alone and bar < intro + drums_alone and note not in (KICK, HAT, OPEN_HAT, RIDE, CABASA):
                    continue
                for step, accent in hits(pattern, bar):
                    if phrase_end and step >= 12 and note != KICK:
                        continue
                    track.note(at(bar, step), STEP // 2, 9, note, vel(95 if note in (KICK, SNARE) else 75, accent))
            if phrase_end:  # fill on the last beat of the phrase
                fill = rng.choice([(SNARE, SNARE, SNARE, SNARE), (HIGH_TOM, MID_TOM, LOW_TOM, LOW_TOM),
                                   (SNARE, HIGH_TOM, SNARE, LOW_TOM)])
                for k, note in enumerate(fill):
                    track.note(at(bar, 12 + k), STEP // 2, 9, note, vel(90))
        if in_intro or in_break:  # pads alone: the beatless parts
            for n in arr._voicing(rng, pcs, 64):
                track.note(at(bar, 0, False), bar_ticks - 10, 4, n, vel(70))
        if not band_on:
            continue
        pattern, hold, intervals = BASS[style.bass[0]]
        for k, (step, accent) in enumerate(hits(pattern, bar)):
            note = 36 + (root % 12) + intervals[k % len(intervals)]
            track.note(at(bar, step), hold * STEP - 10, ch_bass, note, vel(100, accent))
        for i, (kind, _program, velocity) in enumerate(style.comp):
            pattern, hold = COMP[kind]
            voicing = arr._voicing(rng, pcs, 62 if kind != "pad" else 60)
            for k, (step, accent) in enumerate(hits(pattern, bar)):
                notes = [voicing[k % len(voicing)]] if kind == "arp" else voicing
                if kind == "montuno":
                    notes = [voicing[k % len(voicing)], voicing[k % len(voicing)] + 12]
                for n in notes:
                    track.note(at(bar, step), hold * STEP - 10, 1 + i, n, vel(velocity + 25))
        if style.horns and bar % 2 == 1:
            for step, interval in riff:
                track.note(at(bar, step), 2 * STEP, ch_horns, 60 + (root % 12) + interval, vel(95))
    midi = arr._smf(track.events, style.tempo)
    piece = arr.Arrangement(seed, tonic, mode, RENDER_SECONDS, style.tempo, midi, style.name)
    return piece, style.name, sparse_intro


def render(seeds):
    """{seed: (samples at RATE, tempo a DJ counts, style, sparse intro)}; the
    seeds of one batch share the batch's drawn sound and processing."""
    batches = {}
    for seed in seeds:
        batches.setdefault(seed // BATCH, []).append(seed)
    out = {}
    for batch, members in sorted(batches.items()):
        made = [make_groove(s) for s in members]
        sound = sounds.draw_sound(f"bpm-groove:{batch}")
        audio = sounds.render_batch([m[0] for m in made], sound, RATE)
        for seed, (piece, style, sparse), samples in zip(members, made, audio):
            processed, _steps = sounds.augment(samples, f"bpm-groove:{seed}", RATE)
            # Detuning resamples the track, and its tempo with it.
            tempo = piece.tempo * (len(samples) - 1) / max(1, len(processed))
            need = int(SECONDS * RATE)
            if len(processed) < need:
                sys.exit(f"band_grooves: seed {seed} rendered only {len(processed) / RATE:.1f} s")
            out[seed] = (processed[:need].astype(np.float32), tempo, style, sparse)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    rows = sub.add_parser("rows")
    rows.add_argument("start", type=int)
    rows.add_argument("stop", type=int)
    rows.add_argument("--tool", required=True)
    rows.add_argument("--cache")
    one = sub.add_parser("wav")
    one.add_argument("seed", type=int)
    one.add_argument("file")
    args = parser.parse_args()

    if args.command == "wav":
        samples, tempo, style, sparse = render([args.seed])[args.seed]
        with wave.open(args.file, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(RATE)
            w.writeframes((np.clip(samples, -1, 1) * 32767).astype("<i2").tobytes())
        print(f"{style} {tempo:.2f} BPM{' (sparse intro)' if sparse else ''}")
        return

    with tempfile.TemporaryDirectory() as tmp:
        listing = os.path.join(tmp, "tracks.txt")
        with open(listing, "w") as f:
            for seed, (samples, tempo, style, sparse) in sorted(render(range(args.start, args.stop)).items()):
                path = os.path.join(tmp, f"{seed}.f32")
                samples.tofile(path)
                f.write(f"{seed} {style} {tempo!r} {int(sparse)} {path}\n")
        command = [args.tool, "--audio", listing] + (["--cache", args.cache] if args.cache else [])
        sys.exit(subprocess.run(command).returncode)


if __name__ == "__main__":
    main()
