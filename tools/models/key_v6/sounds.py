"""Many sounds for the same music: instrument sets, synthesiser settings and
light audio processing for the key network's training and validation tracks.

A network that has heard one soundfont only learns that soundfont's
overtones, levels and drum colours along with the keys. Here the same MIDI
material is rendered through

- FluidSynth with Debian's FluidR3 GM soundfont (`fluid-soundfont-gm`),
- FluidSynth with Debian's MuseScore General soundfont
  (`musescore-general-soundfont`, sf3),
- TiMidity++ with Debian's `freepats` (another synthesiser and another
  instrument set; programs freepats lacks are played by the nearest one of
  the same GM family, so no part falls silent),

each with drawn settings (reverb, chorus, interpolation), and every rendered
track then gets its own drawn processing: spectral tilt, bass and treble
shelves, saturation as in loud masters, a little noise and a small
detuning. The labels are never touched: only the sound changes.

Rendering is done in batches: a synthesiser loads its instrument set once
(seconds for an sf3 file) and plays several tracks, written one after another
into one MIDI file with silent gaps, whose start times are exact from the
tempo events; each track is cut back out at its start.

Everything is drawn from string seeds, so the same track always gets the
same sound.
"""

import os
import random
import re
import struct
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "bench"))

import arrangements as arr  # noqa: E402
import midi_events  # noqa: E402

FLUIDR3 = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
MUSESCORE = "/usr/share/sounds/sf3/MuseScore_General_Full.sf3"
FREEPATS_CONFIG = "/etc/timidity/freepats.cfg"
FREEPATS_DIR = "/usr/share/midi/freepats"
# Sounds that belong to the held-out sets of bench/key and must never be
# rendered into training or validation material.
HELD_OUT_SOUND = re.compile(r"timgm6mb|TimGM6mb|mma", re.IGNORECASE)

GAP_SECONDS = 3.0  # silence after each track of a batch, for reverb tails
# Synthesiser share: FluidR3, MuseScore General, freepats.
SYNTH_WEIGHTS = (("fluidr3", 0.3), ("musescore", 0.4), ("freepats", 0.3))


class Sound:
    """One synthesiser with one instrument set and its settings."""

    def __init__(self, name, command, settings, program_map=None):
        self.name = name
        self.command = command  # list; "{cfg}", "{mid}" and "{out}" are filled in
        self.settings = settings  # lines of a FluidSynth command file or a TiMidity config
        self.program_map = program_map
        for part in command + settings:
            if HELD_OUT_SOUND.search(part):
                raise ValueError(f"held-out instrument set in a training sound: {part}")

    def __repr__(self):
        return f"{self.name} {' '.join(c for c in self.command if c.startswith('-') and '{' not in c)}"


def _freepats_programs():
    """Melodic programs of bank 0 that freepats has."""
    programs = set()
    in_bank = False
    with open(FREEPATS_CONFIG) as f:
        for line in f:
            words = line.split()
            if not words:
                continue
            if words[0] in ("bank", "drumset"):
                in_bank = words == ["bank", "0"]
            elif in_bank and words[0].isdigit():
                programs.add(int(words[0]))
    return programs


def freepats_program_map():
    """GM program -> the program freepats plays for it: itself when present,
    else the nearest present program of the same family of eight, else the
    nearest present one."""
    have = sorted(_freepats_programs())
    mapping = {}
    for p in range(128):
        if p in have:
            mapping[p] = p
            continue
        family = [q for q in have if q // 8 == p // 8]
        pool = family or have
        mapping[p] = min(pool, key=lambda q: (abs(q - p), q))
    return mapping


def draw_sound(seed):
    """The synthesiser, instrument set and settings of sound `seed` (a string)."""
    rng = random.Random(f"sound:{seed}")
    r = rng.random()
    acc = 0.0
    synth = SYNTH_WEIGHTS[-1][0]
    for name, weight in SYNTH_WEIGHTS:
        acc += weight
        if r < acc:
            synth = name
            break
    if synth in ("fluidr3", "musescore"):
        soundfont = FLUIDR3 if synth == "fluidr3" else MUSESCORE
        reverb = rng.random() < 0.75
        chorus = rng.random() < 0.5
        interp = rng.choice([0, 1, 4, 4, 7])
        command = ["fluidsynth", "-n", "-i", "-q", "-g", "0.4", "-r", "{rate}", "-O", "float", "-T", "raw",
                   "-o", "synth.cpu-cores=1", "-o", "synth.dynamic-sample-loading=0",
                   "-R", "1" if reverb else "0", "-C", "1" if chorus else "0",
                   "-o", f"synth.reverb.room-size={rng.uniform(0.1, 0.9):.2f}",
                   "-o", f"synth.reverb.damp={rng.uniform(0.0, 0.8):.2f}",
                   "-o", f"synth.reverb.level={rng.uniform(0.3, 1.0):.2f}",
                   "-o", f"synth.chorus.depth={rng.uniform(2.0, 12.0):.1f}",
                   "-o", f"synth.chorus.level={rng.uniform(0.5, 3.0):.2f}",
                   "-f", "{cfg}", "-F", "{out}", soundfont, "{mid}"]
        return Sound(f"{synth} interp={interp} reverb={int(reverb)} chorus={int(chorus)}", command,
                     [f"interp {interp}"])
    reverb = rng.choice(["d", "n", "g", "f"])
    chorus = rng.choice(["d", "n", "s"])
    resample = rng.choice(["l", "c", "c", "g"])
    command = ["timidity", "-c", "{cfg}", "-s", "{rate}", "-Or1sl", "--output-mono", "-EFresamp=" + resample,
               "-EFreverb=" + reverb, "-EFchorus=" + chorus, "-EFns=0", "-A100", "-o", "{out}", "{mid}"]
    if rng.random() < 0.5:
        command.insert(1, "-a")
    return Sound(f"freepats resample={resample} reverb={reverb} chorus={chorus}", command,
                 [f"dir {FREEPATS_DIR}", f"source {FREEPATS_CONFIG}"], freepats_program_map())


def _tempo_event(tempo_bpm):
    return b"\xff\x51\x03" + struct.pack(">I", int(round(60_000_000 / tempo_bpm)))[1:]


def _microseconds_per_quarter(tempo_bpm):
    return int(round(60_000_000 / tempo_bpm))


def _events_of(midi):
    """(tick, order, bytes) events of a format-0 file written by arrangements._smf."""
    assert midi[:4] == b"MThd"
    body_len = struct.unpack(">I", midi[18:22])[0]
    body = midi[22:22 + body_len]
    events, tick, i, order = [], 0, 0, 0
    while i < len(body):
        delta, i = midi_events.read_varlen(body, i)
        tick += delta
        status = body[i]
        if status == 0xFF:
            length = body[i + 2]
            data = body[i:i + 3 + length]
            i += 3 + length
            if data[1] in (0x51, 0x2F):  # tempo and end of track are written per batch
                continue
        else:
            size = 2 if status & 0xF0 in (0xC0, 0xD0) else 3
            data = body[i:i + size]
            i += size
        events.append((tick, order, bytes(data)))
        order += 1
    return events


def batch_midi(pieces, program_map=None):
    """One MIDI file playing `pieces` (arrangements.Arrangement) one after
    another, each followed by a reset of every channel and GAP_SECONDS of
    silence. Returns the file and each piece's start in seconds."""
    events = []
    starts = []
    offset = 0
    seconds = 0.0
    serial = 0
    for piece in pieces:
        us = _microseconds_per_quarter(piece.tempo)
        starts.append(seconds)
        events.append((offset, -1, serial, _tempo_event(piece.tempo)))
        serial += 1
        last = offset
        for tick, _order, data in _events_of(piece.midi):
            if program_map is not None and data[0] & 0xF0 == 0xC0 and data[0] & 0x0F != 9:
                data = bytes([data[0], program_map[data[1]]])
            events.append((offset + tick, 0, serial, data))
            serial += 1
            last = max(last, offset + tick)
        gap = int(round(GAP_SECONDS * 1e6 / us * arr.TICKS))
        for ch in range(16):
            for cc, value in ((123, 0), (120, 0), (121, 0), (7, 100), (10, 64), (91, 40), (93, 0)):
                events.append((last + 1, 0, serial, bytes([0xB0 | ch, cc, value])))
                serial += 1
            events.append((last + 1, 0, serial, bytes([0xE0 | ch, 0, 64])))
            serial += 1
        end = last + 1 + gap
        seconds += (end - offset) * us / 1e6 / arr.TICKS
        offset = end
    events.sort(key=lambda e: (e[0], e[1], e[2]))
    body = bytearray()
    prev = 0
    for tick, _o, _s, data in events:
        body += arr._varlen(tick - prev) + data
        prev = tick
    body += arr._varlen(0) + b"\xff\x2f\x00"
    header = b"MThd" + struct.pack(">IHHH", 6, 0, 1, arr.TICKS)
    return header + b"MTrk" + struct.pack(">I", len(body)) + bytes(body), starts


def render_batch(pieces, sound, sample_rate=22050):
    """Mono float32 samples of each piece, rendered together through `sound`."""
    midi, starts = batch_midi(pieces, sound.program_map)
    with tempfile.TemporaryDirectory() as tmp:
        paths = {"mid": os.path.join(tmp, "batch.mid"), "out": os.path.join(tmp, "batch.raw"),
                 "cfg": os.path.join(tmp, "settings.cfg"), "rate": str(sample_rate)}
        with open(paths["mid"], "wb") as f:
            f.write(midi)
        with open(paths["cfg"], "w") as f:
            f.write("\n".join(sound.settings) + "\n")
        cmd = [c.format(**paths) for c in sound.command]
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if cmd[0] == "timidity":
            mono = np.fromfile(paths["out"], dtype="<i2").astype(np.float32) / 32768.0
        else:
            mono = np.fromfile(paths["out"], dtype="<f4").reshape(-1, 2).mean(axis=1, dtype=np.float64)
            mono = mono.astype(np.float32)
    out = []
    for piece, start in zip(pieces, starts):
        first = int(round(start * sample_rate))
        seg = mono[first:first + int(piece.seconds * sample_rate)]
        out.append(np.ascontiguousarray(seg, dtype=np.float32))
    return out


def _one_pole(x, coefficient):
    """First-order low-pass y[n] = (1 - c) x[n] + c y[n-1]."""
    from scipy.signal import lfilter

    return lfilter([1.0 - coefficient], [1.0, -coefficient], x)


def augment(samples, seed, sample_rate=22050):
    """The track after its drawn processing (a string `seed`): each step is
    applied to about half of the tracks, so plain renders stay common."""
    rng = random.Random(f"augment:{seed}")
    x = np.asarray(samples, dtype=np.float64)
    steps = []
    if len(x) == 0:
        return np.asarray(samples, dtype=np.float32), steps
    if rng.random() < 0.4:  # detuning by resampling, up to 35 cents either way
        cents = rng.uniform(-35.0, 35.0)
        ratio = 2.0 ** (cents / 1200.0)
        pos = np.arange(0.0, len(x) - 1, ratio)
        x = np.interp(pos, np.arange(len(x)), x)
        steps.append(f"detune={cents:+.0f}")
    if rng.random() < 0.5:  # bass shelf: heavy or thin low end
        gain = 10.0 ** (rng.uniform(-9.0, 12.0) / 20.0)
        corner = rng.uniform(80.0, 250.0)
        low = _one_pole(x, np.exp(-2.0 * np.pi * corner / sample_rate))
        x = x + (gain - 1.0) * low
        steps.append(f"bass={20 * np.log10(gain):+.0f}dB")
    if rng.random() < 0.5:  # treble shelf: dull or bright
        gain = 10.0 ** (rng.uniform(-12.0, 6.0) / 20.0)
        corner = rng.uniform(1500.0, 6000.0)
        high = x - _one_pole(x, np.exp(-2.0 * np.pi * corner / sample_rate))
        x = x + (gain - 1.0) * high
        steps.append(f"treble={20 * np.log10(gain):+.0f}dB")
    if rng.random() < 0.35:  # saturation of a loud master
        drive = rng.uniform(2.0, 8.0)
        peak = float(np.max(np.abs(x))) or 1.0
        x = np.tanh(drive * x / peak) * peak
        steps.append(f"drive={drive:.1f}")
    if rng.random() < 0.3:  # a little noise, white or brown-ish
        rms = float(np.sqrt(np.mean(x * x))) or 1e-3
        level = rms * 10.0 ** (rng.uniform(-45.0, -25.0) / 20.0)
        noise = np.random.default_rng(rng.getrandbits(32)).normal(0.0, 1.0, len(x))
        if rng.random() < 0.5:
            noise = _one_pole(noise, 0.98)
        noise *= level / (float(np.sqrt(np.mean(noise * noise))) or 1.0)
        x = x + noise
        steps.append("noise")
    return x.astype(np.float32), steps
