#!/usr/bin/python3
"""Second held-out set for key and tempo: human-made grooves, another soundfont.

    /usr/bin/python3 bench/key/make_groove_set.py key OUT_DIR [--tracks N]
    /usr/bin/python3 bench/key/make_groove_set.py tempo OUT_DIR [--tracks N]

The accompaniment grooves (drums, bass, chords, their rhythms and voicings)
come from the style libraries of Debian's `mma` package, written by people
for people; MMA turns a chord chart into MIDI with them, and FluidSynth
renders the MIDI through `timgm6mb-soundfont` (TimGM6mb), a different GM
soundfont from the FluidR3 one that the key network's training material is
rendered with. The tempo model's training material comes from our own drum
synthesiser and from grooves of our own rendered through other soundfonts
(FluidR3 GM, MuseScore General, freepats), so both models meet instruments
and patterns they never heard.
Nothing here is used to train a model or to choose any of its settings.

Labels are read back from the MIDI file MMA wrote, never from our request
alone: the key from its key-signature event, kept only when it agrees with
the chart (which starts on the tonic chord, ends on it for two bars and
loops a progression that resolves to it) and the file plays a bass and
chords (some style libraries hold drum patterns only); the tempo from its
tempo event, kept only when the file has exactly one (a constant tempo) and
the meter is 4/4 with the quarter note as the beat.

key: N tracks (default 96, four per key) of 30 to 80 seconds, encoded as
192 kbit/s MP3 at 44,100 Hz; manifest columns as bench/key/make_eval_set.py.
tempo: N tracks (default 120, twelve per style) of 90 seconds, mono float32
at 22,050 Hz (`.f32`); manifest columns: file, tempo, style, groove.
Writes manifest.tsv last; an existing manifest made by the same sources is
kept.
"""

import argparse
import multiprocessing
import os
import random
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import eval_sets  # noqa: E402
import midi_events  # noqa: E402

SOUNDFONT = "/usr/share/sounds/sf2/TimGM6mb.sf2"
KEY_SEED = 7_100_000
TEMPO_SEED = 7_200_000

NOTE_NAMES = ["C", "Db", "D", "Eb", "E", "F", "F#", "G", "Ab", "A", "Bb", "B"]
MINOR_NAMES = ["C", "C#", "D", "Eb", "E", "F", "F#", "G", "G#", "A", "Bb", "B"]
CAMELOT_MAJOR = ["8B", "3B", "10B", "5B", "12B", "7B", "2B", "9B", "4B", "11B", "6B", "1B"]
CAMELOT_MINOR = ["5A", "12A", "7A", "2A", "9A", "4A", "11A", "6A", "1A", "8A", "3A", "10A"]
# Sharps (positive) or flats (negative) of each key signature, by tonic.
MAJOR_SIGNATURE = [0, -5, 2, -3, 4, -1, 6, 1, -4, 3, -2, 5]
MINOR_SIGNATURE = [-3, 4, -1, -6, 1, -4, 3, -2, 5, 0, -5, 2]

# Roman numeral -> (semitones above the tonic, MMA chord suffix).
MAJOR_CHORDS = {"I": (0, ""), "ii": (2, "m"), "iii": (4, "m"), "IV": (5, ""), "V": (7, ""), "V7": (7, "7"),
                "vi": (9, "m")}
MINOR_CHORDS = {"i": (0, "m"), "III": (3, ""), "iv": (5, "m"), "v": (7, "m"), "V7": (7, "7"), "VI": (8, ""),
                "VII": (10, ""), "i7": (0, "m7")}
# Loops common in dance and pop music; many share their chords with the
# relative key, so only the tonic's weight tells the keys apart.
MAJOR_LOOPS = [["I", "V", "vi", "IV"], ["I", "IV", "V", "IV"], ["I", "vi", "IV", "V"], ["I", "IV", "vi", "V"],
               ["I", "IV", "I", "V7"], ["I", "ii", "IV", "V"], ["I", "iii", "IV", "V"], ["I", "V", "IV", "I"]]
MINOR_LOOPS = [["i", "VI", "III", "VII"], ["i", "iv", "v", "i"], ["i", "VII", "VI", "VII"], ["i", "iv", "VII", "III"],
               ["i", "VI", "iv", "V7"], ["i", "VII", "iv", "i"], ["i", "iv", "i", "V7"], ["i7", "iv", "VI", "V7"]]

# Style -> (grooves as "library file:groove", tempo range in quarter notes a minute).
KEY_STYLES = [
    ("house", ["casio/house:House", "casio/latinhouse:LatinHouse"], (118, 128)),
    ("techno", ["casio/techno:Techno", "casio/rave:Rave"], (124, 134)),
    ("trance", ["stdlib/trance:Trance", "stdlib/trance:Trance1", "casio/trance1:Trance1"], (128, 140)),
    ("dance", ["casio/dance1:Dance1", "casio/dancepop1:DancePop1", "casio/dance2:Dance2", "casio/8beatdance:8BeatDance"],
     (112, 128)),
    ("calypso", ["stdlib/calypso:Calypso", "stdlib/calypso:Calypso1"], (100, 130)),
    ("ska", ["stdlib/ska:Ska", "stdlib/ska:Ska1", "stdlib/ska:SkaClap"], (120, 160)),
    ("latin", ["stdlib/salsa:Salsa", "stdlib/merengue:Merengue", "stdlib/mambo:Mambo", "stdlib/son:Son"], (110, 170)),
    ("pop", ["casio/pop:Pop", "stdlib/8beat:8Beat", "stdlib/softrock:SoftRock", "casio/funk1:Funk1"], (88, 124)),
]
TEMPO_STYLES = [
    ("ska", ["stdlib/ska:Ska", "stdlib/ska:Ska1", "zoom/ska:SKA01", "zoom/ska:SKA02"], (125, 165)),
    ("reggae", ["zoom/reggae:REGG01", "zoom/reggae:REGG02", "zoom/reggae:REGG03", "zoom/reggae:REGG04"], (70, 98)),
    ("salsa", ["stdlib/salsa:Salsa", "stdlib/salsa:SalsaPlus", "yamaha/salsa1:Salsa1MainA"], (150, 185)),
    ("merengue", ["stdlib/merengue:Merengue", "stdlib/merengue:Merengue1", "stdlib/merengue:Merengue2"], (120, 160)),
    ("mambo", ["stdlib/mambo:Mambo", "stdlib/mambo:Mambo1", "zoom/latin:LATN01"], (140, 180)),
    ("trance", ["stdlib/trance:Trance", "stdlib/trance:Trance2", "casio/trance1:Trance1"], (128, 142)),
    ("house", ["casio/house:House", "zoom/house:HOUS01", "zoom/house:HOUS03", "casio/latinhouse:LatinHouse"],
     (118, 128)),
    ("techno", ["casio/techno:Techno", "zoom/techno:TECH01", "zoom/techno:TECH02"], (124, 140)),
    ("drum_and_bass", ["zoom/dnb:DnB01", "zoom/dnb:DnB02", "zoom/dnb:DnB03"], (164, 178)),
    ("pop_rock", ["casio/pop:Pop", "stdlib/8beat:8Beat", "stdlib/softrock:SoftRock", "casio/rock1:Rock1"],
     (90, 132)),
]


def chord_name(tonic, mode, numeral):
    offset, suffix = (MAJOR_CHORDS if mode == "major" else MINOR_CHORDS)[numeral]
    names = NOTE_NAMES if mode == "major" else MINOR_NAMES
    return names[(tonic + offset) % 12] + suffix


def mma_source(seed, tempo, tonic, mode, groove, loop, bars):
    lib, name = groove.split(":")
    key_name = (NOTE_NAMES if mode == "major" else MINOR_NAMES)[tonic]
    # The grooves humanise timing, velocity and note choice at random: a
    # fixed seed makes every rendering of the set the same.
    lines = [f"RndSeed {seed}", f"Tempo {tempo}", f"KeySig {key_name} {mode}", f"Use {lib}", f"Groove {name}"]
    tonic_chord = loop[0]
    for bar in range(1, bars + 1):
        numeral = loop[(bar - 1) % len(loop)] if bar <= bars - 2 else tonic_chord
        lines.append(f"{bar} {chord_name(tonic, mode, numeral)}")
    return "\n".join(lines) + "\n"


def midi_meta(data):
    """Every key signature (sharps, minor), tempo (BPM) and time signature
    (numerator, denominator) event of a standard MIDI file, and the number of
    sounding notes on each channel (index 9 is the drum channel)."""
    if data[:4] != b"MThd":
        raise ValueError("not a MIDI file")
    keys, tempos, meters, notes = [], [], [], [0] * 16
    for _tick, status, kind, payload in midi_events.events(data):
        if status == 0xFF:
            if kind == 0x59:
                keys.append((struct.unpack("b", payload[:1])[0], payload[1]))
            elif kind == 0x51:
                tempos.append(60_000_000 / int.from_bytes(payload, "big"))
            elif kind == 0x58:
                meters.append((payload[0], 2 ** payload[1]))
        elif status & 0xF0 == 0x90 and payload[1] > 0:
            notes[status & 0x0F] += 1
    return keys, tempos, meters, notes


def make_midi(source, tmp):
    path = os.path.join(tmp, "groove.mma")
    with open(path, "w") as f:
        f.write(source)
    mid = os.path.join(tmp, "groove.mid")
    subprocess.run(["mma", "-f", mid, path], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env=dict(os.environ, PYTHONHASHSEED="0"))
    with open(mid, "rb") as f:
        return mid, f.read()


def render(mid, out_path, rate, file_type):
    subprocess.run(["fluidsynth", "-n", "-i", "-q", "-g", "0.5", "-r", str(rate), "-O", "float", "-T", file_type,
                    "-o", "synth.cpu-cores=1", "-F", out_path, SOUNDFONT, mid],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def key_track(job):
    index, out_dir = job
    rng = random.Random(KEY_SEED + index)
    k = index % 24
    tonic, mode = k % 12, ("major" if k < 12 else "minor")
    style, grooves, (lo, hi) = KEY_STYLES[(index // 24 * 3 + k) % len(KEY_STYLES)]
    groove = rng.choice(grooves)
    tempo = rng.randint(lo, hi)  # MMA writes whole tempos
    loop = rng.choice(MAJOR_LOOPS if mode == "major" else MINOR_LOOPS)
    seconds = rng.uniform(30.0, 80.0)
    bars = int(seconds * tempo / 240.0) + 1
    seconds = bars * 240.0 / tempo
    with tempfile.TemporaryDirectory() as tmp:
        mid, data = make_midi(mma_source(KEY_SEED + index, tempo, tonic, mode, groove, loop, bars), tmp)
        keys, _, _, notes = midi_meta(data)
        expected = (MAJOR_SIGNATURE if mode == "major" else MINOR_SIGNATURE)[tonic], int(mode == "minor")
        if keys != [expected]:
            raise RuntimeError(f"track {index}: key signature {keys} in the MIDI file, expected {expected}")
        # A key needs pitched parts: some style libraries hold drum patterns
        # only, which MMA plays without a bass or chords.
        pitched = [ch for ch, n in enumerate(notes) if ch != 9 and n > 0]
        if len(pitched) < 2:
            raise RuntimeError(f"track {index}: {groove} plays notes on {len(pitched)} pitched channel(s); "
                               "a key track needs at least a bass and chords")
        wav = os.path.join(tmp, "groove.wav")
        render(mid, wav, 44100, "wav")
        name = f"groove_{index:03d}.mp3"
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", wav, "-t", f"{seconds:.3f}",
                        "-c:a", "libmp3lame", "-b:a", "192k", os.path.join(out_dir, name)], check=True)
    camelot = (CAMELOT_MAJOR if mode == "major" else CAMELOT_MINOR)[tonic]
    key_name = (NOTE_NAMES if mode == "major" else MINOR_NAMES)[tonic]
    drums = 1
    return (f"{name}\t{camelot}\t{seconds:.3f}\t{drums}\t{key_name} {mode} {tempo:.1f}bpm style={style} "
            f"groove={groove} loop={'-'.join(loop)}")


def tempo_track(job):
    index, out_dir = job
    rng = random.Random(TEMPO_SEED + index)
    style, grooves, (lo, hi) = TEMPO_STYLES[index % len(TEMPO_STYLES)]
    groove = rng.choice(grooves)
    tempo = rng.randint(lo, hi)  # MMA writes whole tempos
    tonic, mode = rng.randrange(12), rng.choice(["major", "minor"])
    loop = rng.choice(MAJOR_LOOPS if mode == "major" else MINOR_LOOPS)
    seconds = 90.0
    bars = int(seconds * tempo / 240.0) + 2
    import numpy as np

    with tempfile.TemporaryDirectory() as tmp:
        mid, data = make_midi(mma_source(TEMPO_SEED + index, tempo, tonic, mode, groove, loop, bars), tmp)
        _, tempos, meters, _ = midi_meta(data)
        if len(tempos) != 1 or abs(tempos[0] - tempo) > 0.01 or any(m != (4, 4) for m in meters):
            raise RuntimeError(f"track {index}: tempo events {tempos}, meters {meters}; expected one tempo {tempo} in 4/4")
        raw = os.path.join(tmp, "groove.raw")
        render(mid, raw, 22050, "raw")
        frames = np.fromfile(raw, dtype="<f4").reshape(-1, 2)
    mono = frames.mean(axis=1, dtype=np.float64).astype("<f4")[: int(seconds * 22050)]
    name = f"groove_{index:03d}.f32"
    mono.tofile(os.path.join(out_dir, name))
    return f"{name}\t{tempos[0]:.4f}\t{style}\t{groove}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kind", choices=["key", "tempo"])
    ap.add_argument("out_dir")
    ap.add_argument("--tracks", type=int, default=0)
    ap.add_argument("--workers", type=int, default=2)
    args = ap.parse_args()
    tracks = args.tracks or (96 if args.kind == "key" else 120)
    os.makedirs(args.out_dir, exist_ok=True)
    manifest = os.path.join(args.out_dir, "manifest.tsv")
    stamp = f"# sources {eval_sets.sources_digest(__file__)} {args.kind} tracks {tracks}"
    if eval_sets.is_current(manifest, stamp):
        print(f"groove set present in {args.out_dir}", file=sys.stderr)
        return
    print(f"rendering {tracks} grooves into {args.out_dir}", file=sys.stderr)
    make = key_track if args.kind == "key" else tempo_track
    with multiprocessing.Pool(args.workers) as pool:
        rows = pool.map(make, [(i, args.out_dir) for i in range(tracks)])
    eval_sets.write_manifest(manifest, stamp, rows)


if __name__ == "__main__":
    main()
