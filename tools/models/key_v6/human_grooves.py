"""Human-made accompaniment grooves in known keys, for the key network's
training and validation material.

The drum, bass and chord parts (their rhythms, voicings and humanising) come
from the style libraries of Debian's `mma` package, written by people; MMA
turns a chord chart in a given key into MIDI with them. The label is the key
the chart is written in, kept only when the MIDI file MMA wrote carries
exactly that key signature and plays at least a bass and a chord part.

Three disjoint groups of grooves: the held-out groove sets of bench/key
(never used here; `check_disjoint` refuses any overlap), the validation
grooves (VALIDATION_STYLES, five kinds) and the training grooves
(TRAIN_STYLES, other libraries of other kinds). MMA's multi-track files are
merged into one track each (`format0`), rendered in batches through the drawn
sounds of the synthesised material (FluidR3, MuseScore General, freepats;
never the held-out sets' TimGM6mb) and processed as drawn (sounds.augment).
"""

import os
import random
import sys
import tempfile


HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, os.path.join(ROOT, "bench", "key"))

import arrangements  # noqa: E402
import make_groove_set as held_out  # noqa: E402
import midi_events  # noqa: E402
import sounds  # noqa: E402

SAMPLE_RATE = 22050
# Seeds of each group; the held-out key grooves use 7,100,000 on.
SEED_RANGES = {"train": 8_100_000, "validation": 8_300_000}

# Kind -> "library file:groove" list.
VALIDATION_STYLES = [
    ("rock", ["stdlib/50srock:50sRock", "stdlib/60srock:60sRock", "stdlib/basicrock:BasicRock",
              "stdlib/folkrock:FolkRock", "stdlib/rockballad:RockBallad"]),
    ("jazz", ["stdlib/swing:Swing", "stdlib/jazzcombo:JazzCombo", "stdlib/easyswing:EasySwing",
              "stdlib/bossanova:BossaNova", "yamaha/jazzbossa:JazzBossaA"]),
    ("latin", ["stdlib/rhumba:Rhumba", "stdlib/chacha:ChaCha", "stdlib/samba:Samba", "stdlib/bolero:Bolero",
               "stdlib/beguine:Beguine"]),
    ("soul", ["stdlib/popballad:PopBallad", "stdlib/pianoballad:PianoBallad", "stdlib/rb:R&B",
              "stdlib/dsoul:DSoul", "kara/8beatmotown:8beatmotownA"]),
    ("funk", ["alexis/hiphop:HipHop", "alexis/teamtechno:TeamTechno", "kara/Kfunk1:Kfunk1A",
              "stdlib/bvfunk:BVFunk", "stdlib/twist:Twist"]),
]
TRAIN_STYLES = [
    ("country", ["stdlib/bluegrass:BlueGrass", "stdlib/countryswing:CountrySwing", "yamaha/western:WesternMainA",
                 "stdlib/folk:Folk", "stdlib/hillcountry:HillCountry", "stdlib/countryblues:CountryBlues"]),
    ("jazz", ["stdlib/fastswing:FastSwing", "stdlib/modernjazz:ModernJazz", "stdlib/jazzrock:JazzRock",
              "yamaha/jazzswing:JazzSwingMainA", "kara/kbossa:kbossaIntroA"]),
    ("rock", ["stdlib/bubblerock:BubbleRock", "pflib/8beat1:8beat1A", "pflib/16beat1:16beat1A",
              "pflib/metal1:metal1A", "pflib/highfive:highfiveA"]),
    ("latin", ["stdlib/tango:Tango", "stdlib/lfusion:LFusion"]),
    ("ballad", ["stdlib/ballad:Ballad", "stdlib/guitarballad:GuitarBallad", "stdlib/folkballad:FolkBallad",
                "stdlib/stringballad:StringBallad"]),
    ("pop", ["kara/2beatp:2beatpA", "kara/fasttwist:fasttwistA", "stdlib/zydeco:Zydeco",
             "stdlib/shuffleboggie:ShuffleBoggie", "stdlib/jive:Jive", "stdlib/strut:Strut",
             "kara/happyshuffle:HappyshuffleA"]),
]
STYLES = {"train": TRAIN_STYLES, "validation": VALIDATION_STYLES}

# Chord loops: the dance and pop loops of the held-out sets' charts (common
# progressions, many shared with the relative key) and cadential ones.
MAJOR_LOOPS = held_out.MAJOR_LOOPS + [["I", "vi", "ii", "V7"], ["ii", "V7", "I", "I"], ["I", "IV", "V7", "I"],
                                      ["I", "iii", "vi", "IV"]]
MINOR_LOOPS = held_out.MINOR_LOOPS + [["i", "iv", "V7", "i"], ["i", "VI", "VII", "i"], ["i", "iv", "VI", "V7"],
                                      ["i", "VII", "VI", "V7"]]


def library_file(groove):
    return groove.split(":")[0].lower()


def check_disjoint():
    """Raises unless the three groups of grooves share no style file."""
    held = {library_file(g) for _k, gs, _t in held_out.KEY_STYLES + held_out.TEMPO_STYLES for g in gs}
    train = {library_file(g) for _k, gs in TRAIN_STYLES for g in gs}
    validation = {library_file(g) for _k, gs in VALIDATION_STYLES for g in gs}
    for a, b, what in ((held, train, "held-out and training"), (held, validation, "held-out and validation"),
                       (train, validation, "training and validation")):
        if a & b:
            raise ValueError(f"grooves shared by the {what} groups: {sorted(a & b)}")


def track_plan(group, index):
    """(seed, tonic, mode, kind, groove, tempo, loop, bars) of track `index`
    of `group`: track i is in key i mod 24; kinds and grooves cycle so that
    every kind meets every key."""
    seed = SEED_RANGES[group] + index
    rng = random.Random(seed)
    k = index % 24
    tonic, mode = k % 12, ("major" if k < 12 else "minor")
    styles = STYLES[group]
    kind, grooves = styles[(index // 24 + k) % len(styles)]
    groove = rng.choice(grooves)
    tempo = rng.randint(80, 150)
    loop = rng.choice(MAJOR_LOOPS if mode == "major" else MINOR_LOOPS)
    seconds = rng.uniform(30.0, 70.0)
    bars = int(seconds * tempo / 240.0) + 1
    return seed, tonic, mode, kind, groove, tempo, loop, bars


def format0(data, tempo):
    """The channel events of a multi-track MIDI file MMA wrote, merged into
    one format-0 file at arrangements.TICKS per quarter note (meta and system
    events dropped; the tempo is written per batch by sounds.batch_midi)."""
    division = midi_events.division(data)
    events = []
    for tick, status, _kind, payload in midi_events.events(data):
        if status in (0xFF, 0xF0, 0xF7):
            continue
        events.append((tick * arrangements.TICKS // division, len(events), bytes([status]) + bytes(payload)))
    return arrangements._smf(events, tempo)


class Groove:
    """One groove track, shaped as sounds.render_batch expects."""

    def __init__(self, group, index):
        self.seed, self.tonic, self.mode, self.kind, self.groove, self.tempo, self.loop, bars = \
            track_plan(group, index)
        self.group, self.index = group, index
        self.seconds = bars * 240.0 / self.tempo
        source = held_out.mma_source(self.seed, self.tempo, self.tonic, self.mode, self.groove, self.loop, bars)
        with tempfile.TemporaryDirectory() as tmp:
            _mid, data = held_out.make_midi(source, tmp)
        keys, tempos, _, notes = held_out.midi_meta(data)
        expected = (held_out.MAJOR_SIGNATURE if self.mode == "major" else held_out.MINOR_SIGNATURE)[self.tonic], \
            int(self.mode == "minor")
        if keys != [expected]:
            raise RuntimeError(f"{group} groove {index}: key signature {keys}, expected {expected}")
        if len(tempos) != 1 or abs(tempos[0] - self.tempo) > 0.01:
            raise RuntimeError(f"{group} groove {index}: tempo events {tempos}, expected one of {self.tempo}")
        pitched = [ch for ch, n in enumerate(notes) if ch != 9 and n > 0]
        if len(pitched) < 2:
            raise RuntimeError(f"{group} groove {index}: {self.groove} plays {len(pitched)} pitched channel(s)")
        self.midi = format0(data, self.tempo)
        self.label = self.tonic + 12 * (0 if self.mode == "major" else 1)


def render_batch(group, indices):
    """[(Groove, samples at 22,050 Hz after its drawn processing)] of tracks
    `indices` of `group`, rendered together through one drawn sound."""
    check_disjoint()
    pieces = [Groove(group, i) for i in indices]
    sound = sounds.draw_sound(f"groove:{group}:{indices[0]}")
    out = []
    for piece, samples in zip(pieces, sounds.render_batch(pieces, sound, SAMPLE_RATE)):
        samples, _steps = sounds.augment(samples, f"groove:{group}:{piece.index}")
        out.append((piece, samples))
    return out
