#!/usr/bin/python3
"""Builds key-v6.onnx, the key network of the v6 key estimator.

    /usr/bin/python3 tools/models/key_v6/build_model.py [--out PATH] [--cache DIR] [--base FILE] [--shipped FILE]

The network is a fixed constant-Q front end (frontend.py) followed by a small
chroma classifier trained on synthesised music. The classifier is one shared
two-layer perceptron applied to the front end's 7 x 12 x 3 constant-Q profile
and its 12 x 12 transition matrix, both turned to each of the 12 possible
tonics; its two outputs per tonic are the major and minor scores, so every
key is judged by the same weights. A softmax over the 24 scores, reordered to
the engine's class order, is the model's first output.

Material: tonal arrangements (arrangements.py) and dance loops
(dance_loops.py) whose chords are often the relative key's as well, in
natural, harmonic and melodic minor, dorian and mixolydian, with shared chord
cycles balanced over both modes, half of them played plainly (no melody, a
bass on the chord roots); windows that hear only the middle of such a plain
loop are trained towards both keys of the relative pair; every batch of tracks is rendered through
its own drawn sound (FluidSynth with the FluidR3 or the MuseScore General
soundfont, or TiMidity++ with freepats, each with drawn settings) and every
track gets its own drawn processing (sounds.py).

Human-made material (human_grooves.py): accompaniment grooves of Debian's
`mma` style libraries (drums, bass and chords written by people) playing
charts in known keys, rendered through the same drawn sounds; the training
and the validation grooves come from disjoint libraries of other kinds, and
neither from the grooves of bench/key's held-out sets.

Candidates (CANDIDATES): the networks shipped before, read back from the git
history and checked by their digests (BASE_MODEL_REV, TRANSITIONS_MODEL_REV,
SHIPPED_MODEL_REV; the oldest has no weights for the transition features and
gets zero weights there, so it scores as it did); refinements of the shipped
one on the current material, some of them keeping part of its own answers on
the synthesised windows or paying extra for naming a relative key; and
networks trained afresh on it. Each but the shipped one gets the softmax
temperature that fits the validation windows best, folded into its output
layer. The validation tracks are of four kinds: arrangements through the
drawn sounds, the same generator's arrangements rendered plainly and decoded
from MP3 as a user's file is (plain_arrangements.py), loops and human-made
grooves. A candidate may be written only if on every kind it names at least
as many tracks as the shipped network and confuses no more with their
relative keys; among those, the best choice_score wins (see choose), so
keeping the shipped network is a possible outcome. Both are counted on the
validation tracks that no earlier choice was made on (SEEN_VALIDATION).

Features are cached per batch of tracks in --cache.

Everything is seeded: the same script on the same packages writes the same
file. Training draws from the "train" seeds and grooves, the choice is made on
the "validation" seeds and grooves; the evaluation seeds (bench/key) and the
held-out groove set's grooves and soundfont are never used here.
"""

import argparse
import hashlib
import multiprocessing
import os
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import arrangements  # noqa: E402
import dance_loops  # noqa: E402
import frontend  # noqa: E402
import human_grooves  # noqa: E402
import plain_arrangements  # noqa: E402
import sounds  # noqa: E402

ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
DEFAULT_OUT = os.path.join(ROOT, "resources", "binaries", "zelto_key_core", "models", "key-v6.onnx")

# Training material: tonal arrangements (arrangements.py) and dance loops
# (dance_loops.py), whose chords are often the relative key's too, in minor
# forms and modes; balanced over the 24 keys; every batch of BATCH_TRACKS
# rendered through its own drawn sound and every track processed as drawn
# (sounds.py).
N_TRAIN_TRACKS = 1680  # 70 per key
N_TRAIN_LOOPS = 1680  # 70 per key
N_VALIDATION_TRACKS = 1152  # 48 per key
N_VALIDATION_LOOPS = 1152  # 48 per key
# Validation arrangements rendered plainly (plain_arrangements.py), from
# PLAIN_SEED_OFFSET into the validation seed range.
N_VALIDATION_PLAIN = 384  # 16 per key
PLAIN_SEED_OFFSET = 20_000
# Human-made grooves (human_grooves.py): training and validation grooves come
# from disjoint style libraries, neither from the held-out sets' grooves.
N_TRAIN_GROOVES = 480  # 20 per key
N_VALIDATION_GROOVES = 480  # 20 per key, 96 per kind
LOOP_SEED_OFFSET = 50_000
# The leading tracks of each validation set that earlier rounds chose the
# shipped network on (384 arrangements and 384 loops when it was chosen, 120
# grooves when it was kept). Its figures there carry the advantage of having
# been picked on them, so every candidate is held against it, and scored, on
# the tracks after these only. A round that writes a new network has chosen
# it on all of them, and the next round needs fresh validation tracks.
SEEN_VALIDATION = {"arrangement": 384, "plain": 0, "loop": 384, "groove": 120}
BATCH_TRACKS = 24
HIDDEN = 16
EPOCHS = 60
BATCH = 128
LEARNING_RATE = 2e-3
WEIGHT_DECAY = 1e-3
TRAIN_SEED = 20240601
# The network built by the earlier version of this script (5,760
# arrangements through the FluidR3 soundfont only), read from the git history
# and checked by its digest; its own script is this file at the same commit.
# It is one of the candidates and the starting point of the refined ones.
BASE_MODEL_REV = "909baed43d9234a4b84a95cd4cc0d159977bc658"
BASE_MODEL_SHA256 = "3adcb26c768ffee00417a98332206f0d97dbade4eccaecc98aa7001d2eb66ffc"
# The network shipped before the plain shared loops joined the material (with
# the transition features, 160 hidden units), read the same way; a candidate
# as it is.
TRANSITIONS_MODEL_REV = "a67ad94bf95741a890391c1e790a39dc7a0cb00c"
TRANSITIONS_MODEL_SHA256 = "152875680970c123638c099f7bf0bb17a2eb64caf9179969771910827e6ece61"
# The network shipped before the human-made grooves joined the material (80
# hidden units, the base network refined on the plain shared loops); a
# candidate as it is, the start of a refined one, the teacher of the -kept
# ones and the floor of choose(). It shipped until this script's choice
# replaced it, so the name stays: the written file depends on it.
SHIPPED_MODEL_REV = "69144c597db055cc2b298c4b425c5526edd4b761"
SHIPPED_MODEL_SHA256 = "70a666834111e8c7df71acb3bfd817eae6fc55be74c54b87c0a9172ca1f3d9f3"
# Candidates: (name, hidden units per network, networks averaged, epochs,
# learning rate, starting network: None, "base", "transitions" or "shipped",
# weighting: "natural" or "balanced", see kind_weights; kept share: the part
# of a synthesised window's target taken from the shipped network's own
# probabilities, see kept_targets; relative weight, see train). The choice
# among them is choose().
CANDIDATES = [
    ("base", 80, 1, 0, 0.0, "base", "natural", 0.0, 0.0),
    ("transitions", 160, 1, 0, 0.0, "transitions", "natural", 0.0, 0.0),
    ("shipped", 80, 1, 0, 0.0, "shipped", "natural", 0.0, 0.0),
    ("shipped-refined", 80, 1, 20, 5e-4, "shipped", "natural", 0.0, 0.0),
    ("shipped-refined-kept", 80, 1, 20, 5e-4, "shipped", "natural", 0.5, 0.0),
    ("shipped-refined-relative", 80, 1, 20, 5e-4, "shipped", "natural", 0.0, 0.5),
    ("shipped-refined-kept-relative", 80, 1, 20, 5e-4, "shipped", "natural", 0.5, 0.5),
    ("shipped-refined-kept-balanced", 80, 1, 20, 5e-4, "shipped", "balanced", 0.5, 0.0),
    ("fresh-5x32", 32, 5, EPOCHS, LEARNING_RATE, None, "natural", 0.0, 0.0),
    ("fresh-5x32-relative", 32, 5, EPOCHS, LEARNING_RATE, None, "natural", 0.0, 0.5),
    ("fresh-5x32-kept", 32, 5, EPOCHS, LEARNING_RATE, None, "natural", 0.5, 0.0),
    ("shipped-refined-kept-strong", 80, 1, 10, 2e-4, "shipped", "natural", 0.8, 0.0),
    ("fresh-5x32-kept-strong", 32, 5, EPOCHS, LEARNING_RATE, None, "natural", 0.8, 0.0),
]
# Joined candidates: the named networks side by side, their scores averaged.
JOINED = [("shipped+fresh-5x32", ("shipped", "fresh-5x32")),
          ("shipped+shipped-refined-kept", ("shipped", "shipped-refined-kept")),
          ("shipped+fresh-5x32-kept", ("shipped", "fresh-5x32-kept"))]
# The network every candidate is held against on each validation kind.
REFERENCE = "shipped"
ACTIVE_AMPLITUDE = 0.1
# Softmax temperatures tried for every candidate. A trained network is sure of
# itself even on windows its material cannot decide (a shared chord cycle in
# mid-loop), and the estimator's pooling then counts such a window as a firm
# vote against the few that can decide. The temperature with the lowest
# weighted log-loss on the validation windows is folded into the output layer.
TEMPERATURES = (1.0, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0)

# Output position -> (tonic pitch class, mode index): 0..11 the major keys
# from A upward, 12..23 the minor keys from B upward.
CLASS_ORDER = [((9 + i) % 12, 0) for i in range(12)] + [((11 + i) % 12, 1) for i in range(12)]
CLASS_CAMELOT = ["11B", "6B", "1B", "8B", "3B", "10B", "5B", "12B", "7B", "2B", "9B", "4B",
                 "10A", "5A", "12A", "7A", "2A", "9A", "4A", "11A", "6A", "1A", "8A", "3A"]


_FRONT_END = {}


def _features(window):
    if not _FRONT_END:
        _FRONT_END["kernels"] = frontend.cqt_kernels()
        _FRONT_END["h"] = frontend.decimation_filter()
    return frontend.features(window, _FRONT_END["kernels"], _FRONT_END["h"])


def _windows(samples, label, seed, xs, ys, ws, ts):
    """Appends the features, weight, label and track seed of every scored
    window of one track."""
    for window, seconds in frontend.windows_of(samples):
        active = window[: int(round(seconds * frontend.SAMPLE_RATE))]
        xs.append(_features(window))
        ws.append(float(np.mean(np.abs(active) > ACTIVE_AMPLITUDE)) * seconds)
        ys.append(label)
        ts.append(seed)


def _batch_windows(job):
    """Features, weights, labels and track seeds of every scored window of one
    batch of tracks, rendered together through the batch's drawn sound and
    each processed as drawn for it."""
    kind, tracks = job  # tracks: (seed, tonic, mode, index in the set), or for grooves (group, index)
    xs, ys, ws, ts = [], [], [], []
    if kind == "groove":
        for piece, samples in human_grooves.render_batch(tracks[0][0], [i for _g, i in tracks]):
            _windows(samples, piece.label, piece.seed, xs, ys, ws, ts)
    elif kind == "plain":
        for seed, tonic, mode, index in tracks:
            piece, samples = plain_arrangements.render(seed, tonic, mode, index)
            _windows(samples, piece.tonic + 12 * (0 if piece.mode == "major" else 1), piece.seed, xs, ys, ws, ts)
    else:
        make = dance_loops.make_loop if kind == "loop" else arrangements.make_arrangement
        pieces = [make(seed, tonic=tonic, mode=mode) for seed, tonic, mode, _index in tracks]
        sound = sounds.draw_sound(f"{kind}:{tracks[0][0]}")
        for piece, samples in zip(pieces, sounds.render_batch(pieces, sound)):
            samples, _steps = sounds.augment(samples, f"{kind}:{piece.seed}")
            _windows(samples, piece.tonic + 12 * (0 if piece.mode == "major" else 1), piece.seed, xs, ys, ws, ts)
    return (np.stack(xs).astype(np.float32), np.array(ys, dtype=np.int64), np.array(ws),
            np.array(ts, dtype=np.int64))


def _source_tag(kind):
    """Digest of the sources that make the features of `kind`, part of every
    cache name."""
    digest = hashlib.sha256()
    mods = {"loop": (arrangements, dance_loops, frontend, sounds), "arrangement": (arrangements, frontend, sounds),
            "plain": (arrangements, frontend, plain_arrangements),
            "groove": (arrangements, frontend, sounds, human_grooves, human_grooves.held_out)}[kind]
    for mod in mods:
        with open(mod.__file__, "rb") as f:
            digest.update(f.read())
    return digest.hexdigest()[:16]


def check_seed_ranges(wanted):
    """Raises unless the synthesised sets in `wanted` (range name, kind,
    count) draw disjoint seeds inside their ranges: loops from
    LOOP_SEED_OFFSET, plain arrangements from PLAIN_SEED_OFFSET, the other
    arrangements from the start of the range."""
    used = []
    for name, kind, count in wanted:
        if kind == "groove":
            continue
        low, high = arrangements.SEED_RANGES[name]
        start = low + {"loop": LOOP_SEED_OFFSET, "plain": PLAIN_SEED_OFFSET}.get(kind, 0)
        if start + count > high:
            raise ValueError(f"{name} {kind}s run past their seed range")
        for other, first, last in used:
            if start < last and first < start + count:
                raise ValueError(f"{name} {kind}s share seeds with {other}")
        used.append((f"{name} {kind}s", start, start + count))


def datasets(wanted, cache_dir, workers):
    """Features of each (range name, kind, count) in `wanted`: `count` tracks of
    `kind` ("arrangement" or "loop") from the seed range, balanced over the
    24 keys (track i is in key i mod 24), in batches of BATCH_TRACKS that
    share one drawn sound. Loops take their seeds from LOOP_SEED_OFFSET into
    the range. Every batch is cached in `cache_dir` under a name keyed by the
    sources that produce it. Returns one (x, y, w, track) for each entry."""
    check_seed_ranges(wanted)
    jobs, paths, results = [], [], {}
    tags = {kind: _source_tag(kind) for kind in ("arrangement", "loop", "groove", "plain")}
    for index, (name, kind, count) in enumerate(wanted):
        start = arrangements.SEED_RANGES[name][0] + {"loop": LOOP_SEED_OFFSET, "plain": PLAIN_SEED_OFFSET}.get(kind, 0)
        for first in range(0, count, BATCH_TRACKS):
            n = min(BATCH_TRACKS, count - first)
            tracks = []
            for i in range(first, first + n):
                k = i % 24
                tracks.append((name, i) if kind == "groove" else (start + i, k % 12, "major" if k < 12 else "minor", i))
            path = os.path.join(cache_dir, f"{name}-{kind}-{first}-{n}-{tags[kind]}.npz") if cache_dir else None
            key = (index, first)
            if path and os.path.exists(path):
                d = np.load(path)
                results[key] = (d["x"], d["y"], d["w"], d["track"])
            else:
                jobs.append((kind, tracks))
                paths.append((key, path))
    if jobs:
        t0 = time.time()
        print(f"  rendering {sum(len(j[1]) for j in jobs)} tracks in {len(jobs)} batches", flush=True)
        with multiprocessing.Pool(workers) as pool:
            for done, ((key, path), part) in enumerate(zip(paths, pool.imap(_batch_windows, jobs)), 1):
                if path:
                    os.makedirs(cache_dir, exist_ok=True)
                    np.savez(path, x=part[0], y=part[1], w=part[2], track=part[3])
                results[key] = part
                if done % 10 == 0 or done == len(jobs):
                    print(f"  {done}/{len(jobs)} batches in {time.time() - t0:.0f}s", flush=True)
    out = []
    for index, (_name, _kind, count) in enumerate(wanted):
        parts = [results[(index, first)] for first in range(0, count, BATCH_TRACKS)]
        out.append(tuple(np.concatenate([p[i] for p in parts]) for i in range(4)))
    return out


def undecided_alternatives(y, track):
    """For each window of a set of loops, in the order datasets() returns them:
    the relative key of its label where the window hears only the middle of a
    plain shared loop (dance_loops.undecided_windows), else -1. Training gives
    such a window both keys at one half each: the music in it is the same in
    both."""
    alt = np.full(len(y), -1, dtype=np.int64)
    for seed in np.unique(track):
        rows = np.flatnonzero(track == seed)
        label = int(y[rows[0]])
        piece = dance_loops.make_loop(int(seed), tonic=label % 12, mode="major" if label < 12 else "minor")
        seconds = frontend.WINDOW_SAMPLES / frontend.SAMPLE_RATE
        for row, undecided in zip(rows, dance_loops.undecided_windows(piece, len(rows), seconds)):
            if undecided:
                alt[row] = relative_of(label)
    return alt


def targets(y, alt):
    """[B, 24] training targets: the label, or half the label and half its
    relative key where `alt` names one."""
    t = np.zeros((len(y), 24))
    t[np.arange(len(y)), y] = 1.0
    soft = alt >= 0
    t[soft, y[soft]] = 0.5
    t[np.flatnonzero(soft), alt[soft]] = 0.5
    return t


def join(*sets):
    return tuple(np.concatenate([s[i] for s in sets]) for i in range(4))


def transition_index():
    """[12, 144]: for tonic t, the flat positions of the transition matrix
    turned so that t comes first in both its rows and its columns."""
    i = np.arange(12)
    return np.stack([(((t + i)[:, None] % 12) * 12 + (t + i)[None, :] % 12).reshape(-1) for t in range(12)])


def rotations(x):
    """[B, 396] -> [B, 12, 396]: the profile and the transitions turned so
    that tonic t comes first."""
    r = x[:, :frontend.N_PROFILE].reshape(-1, frontend.N_OCTAVES, 12, 3)
    idx = (np.arange(12)[:, None] + np.arange(12)[None, :]) % 12  # [tonic, pitch class]
    turned = r[:, :, idx, :]  # [B, 7, 12(t), 12(j), 3]
    profile = turned.transpose(0, 2, 1, 3, 4).reshape(len(x), 12, -1)
    transitions = x[:, frontend.N_PROFILE:][:, transition_index()]  # [B, 12, 144]
    return np.concatenate([profile, transitions], axis=2)


def forward(params, xr):
    w1, b1, w2, b2 = params
    z = xr @ w1 + b1
    h = np.maximum(z, 0.0)
    s = h @ w2 + b2  # [B, 12, 2]
    logits = np.concatenate([s[:, :, 0], s[:, :, 1]], axis=1)  # tonic + 12 * mode
    return logits, (z, h)


def softmax(logits):
    e = np.exp(logits - logits.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


def train(x, y, w, rng, init=None, epochs=EPOCHS, learning_rate=LEARNING_RATE, hidden=HIDDEN, alt=None,
          target=None, relative_weight=0.0):
    """One network trained with Adam on the weighted cross-entropy of its
    window probabilities against `target` (default: targets(y, alt)). With
    `relative_weight`, each window whose target is its label alone also pays
    relative_weight * -log(1 - p(relative key of its label)), so that naming
    the relative key costs more than naming another wrong key."""
    n_in = x.shape[1]
    params = [np.array(p, dtype=np.float64) for p in init] if init is not None else [
        rng.normal(0.0, np.sqrt(2.0 / n_in), (n_in, hidden)),
        np.zeros(hidden),
        rng.normal(0.0, np.sqrt(1.0 / hidden), (hidden, 2)),
        np.zeros(2),
    ]
    m = [np.zeros_like(p) for p in params]
    v = [np.zeros_like(p) for p in params]
    keep = w > 0
    alt = np.full(len(y), -1, dtype=np.int64) if alt is None else alt
    target = targets(y, alt) if target is None else target
    x, y, w, alt, target = x[keep], y[keep], w[keep], alt[keep], target[keep]
    hard = alt < 0
    relative = np.array([relative_of(int(label)) for label in y], dtype=np.int64)
    sample_w = w / w.mean()
    xr_all = rotations(x).astype(np.float64)
    step = 0
    for epoch in range(epochs):
        order = rng.permutation(len(x))
        lr = learning_rate * (0.5 * (1 + np.cos(np.pi * epoch / epochs)))
        total = 0.0
        for i in range(0, len(order), BATCH):
            b = order[i:i + BATCH]
            xr = xr_all[b]
            logits, (z, h) = forward(params, xr)
            p = softmax(logits)
            bw = sample_w[b][:, None] / len(b)
            total += float(-((np.log(p + 1e-12) * target[b]).sum(axis=1) * sample_w[b]).sum())
            d = p - target[b]
            if relative_weight > 0:
                rows = np.flatnonzero(hard[b])
                p_rel = p[rows, relative[b][rows]]
                total += float(-(relative_weight * np.log(1.0 - p_rel + 1e-12) * sample_w[b][rows]).sum())
                # d/dz of -log(1 - p_r) = p_r / (1 - p_r) * (e_r - p)
                g = relative_weight * p_rel / (1.0 - p_rel + 1e-12)
                d[rows] -= g[:, None] * p[rows]
                d[rows, relative[b][rows]] += g
            d = d * bw
            ds = np.stack([d[:, :12], d[:, 12:]], axis=2)  # [B, 12, 2]
            w1, b1, w2, b2 = params
            g_w2 = np.einsum("bth,btk->hk", h, ds)
            g_b2 = ds.sum(axis=(0, 1))
            dh = ds @ w2.T
            dz = dh * (z > 0)
            g_w1 = np.einsum("bti,bth->ih", xr, dz)
            g_b1 = dz.sum(axis=(0, 1))
            grads = [g_w1 + WEIGHT_DECAY * w1, g_b1, g_w2 + WEIGHT_DECAY * w2, g_b2]
            step += 1
            for k, g in enumerate(grads):
                m[k] = 0.9 * m[k] + 0.1 * g
                v[k] = 0.999 * v[k] + 0.001 * g * g
                mh = m[k] / (1 - 0.9 ** step)
                vh = v[k] / (1 - 0.999 ** step)
                params[k] = params[k] - lr * mh / (np.sqrt(vh) + 1e-8)
        if epoch % 10 == 9 or epoch == epochs - 1:
            print(f"  epoch {epoch + 1}: loss {total / len(x):.4f}", flush=True)
    return params


def track_scores(params, x, y, w, track):
    """Per track: the pooled prediction (the estimator's weighted mean of the
    window probabilities) and the label. Tracks without a scored window are
    left out."""
    probs = softmax(forward(params, rotations(x).astype(np.float64))[0])
    predicted, labels = [], []
    for t in np.unique(track):
        sel = track == t
        if w[sel].sum() <= 0:
            continue
        pooled = (probs[sel] * w[sel][:, None]).sum(axis=0) / w[sel].sum()
        predicted.append(int(pooled.argmax()))
        labels.append(int(y[sel][0]))
    return np.array(predicted), np.array(labels)


def relative_of(label):
    """The relative key of an internal class (tonic + 12 * mode)."""
    tonic, mode = label % 12, label // 12
    return (tonic + 9) % 12 + 12 if mode == 0 else (tonic + 3) % 12


def evaluate(params, x, y, w, track, label, first_unseen=None):
    """Prints and returns (exact, relative confusions, tracks) of the pooled
    track predictions; with `first_unseen`, also those of the tracks from
    that seed on, and returns these."""
    predicted, labels = track_scores(params, x, y, w, track)
    right = predicted == labels
    relative = np.array([p == relative_of(t) for p, t in zip(predicted, labels)], dtype=bool)
    total = len(labels)
    line = f"  {label}: {int(right.sum())}/{total} = {right.sum() / total:.4f} exact, {int(relative.sum())} relative"
    if first_unseen is None:
        print(line, flush=True)
        return int(right.sum()), int(relative.sum()), total
    seeds = np.array([t for t in np.unique(track) if w[track == t].sum() > 0])
    unseen = seeds >= first_unseen
    print(f"{line}; unseen {int(right[unseen].sum())}/{int(unseen.sum())}, {int(relative[unseen].sum())} relative",
          flush=True)
    return int(right[unseen].sum()), int(relative[unseen].sum()), int(unseen.sum())


def calibrated(params, x, y, w, alt):
    """(temperature, params with it folded into the output layer): the
    temperature of TEMPERATURES whose softened window probabilities give the
    validation windows the lowest weighted log-loss against their targets."""
    keep = w > 0
    logits = forward(params, rotations(x[keep]).astype(np.float64))[0]
    target = targets(y[keep], alt[keep])

    def loss(t):
        p = softmax(logits / t)
        return float(-(w[keep] * (np.log(p + 1e-12) * target).sum(axis=1)).sum() / w[keep].sum())

    best = min(TEMPERATURES, key=loss)
    return best, [params[0], params[1], params[2] / best, params[3] / best]


_TRAINING = {}


def _train_task(task):
    """One network of one candidate, on the training windows of this process
    (inherited from the parent, which sets them before starting the pool)."""
    _name, hidden, epochs, learning_rate, seed, init, weighting, kept, relative_weight = task
    x, y, weights, alt, kept_from = _TRAINING["data"]
    target = kept_targets(targets(y, alt), kept_from, kept) if kept > 0 else None
    return train(x, y, weights[weighting], np.random.default_rng(seed), init=init, epochs=epochs,
                 learning_rate=learning_rate, hidden=hidden, alt=alt, target=target,
                 relative_weight=relative_weight)


def kept_targets(target, kept_from, share):
    """Training targets that keep part of what the shipped network answers:
    where `kept_from` has a row (its probabilities on a synthesised window),
    `share` of the target is that row and the rest the label; rows of NaN
    (the human-made grooves) keep their label alone. A refinement that
    learns the grooves then moves the synthesised material's decisions, the
    mode of a key above all, only as far as the labels pull them."""
    out = np.array(target, dtype=np.float64)
    rows = ~np.isnan(kept_from[:, 0])
    out[rows] = (1.0 - share) * out[rows] + share * kept_from[rows]
    return out


def kind_weights(w, kinds):
    """Window weights rescaled so that each kind of material ("arrangement",
    "loop", "groove" per window) holds the same share of the total weight, as
    the choice counts each validation kind alike. Without it the 480 grooves
    would be a small part of a mix of 3,360 synthesised tracks."""
    out = np.array(w, dtype=np.float64)
    names = np.unique(kinds)
    for name in names:
        sel = kinds == name
        total = out[sel].sum()
        if total > 0:
            out[sel] *= w.sum() / (len(names) * total)
    return out


def join_networks(nets):
    """Networks joined into one whose scores are their mean: hidden layers side
    by side, output weights divided by their number."""
    return [
        np.concatenate([n[0] for n in nets], axis=1),
        np.concatenate([n[1] for n in nets]),
        np.concatenate([n[2] for n in nets], axis=0) / len(nets),
        sum(n[3] for n in nets) / len(nets),
    ]


def train_candidates(x, y, w, kinds, alt, starts, workers):
    """Every network of every candidate in CANDIDATES, on `workers` processes.
    `starts` maps "base", "transitions" and "shipped" to their networks;
    `kinds` names each training window's kind of material. Returns
    {name: params}; a candidate of no epochs is its starting network as it is."""
    tasks = []
    for name, hidden, networks, epochs, learning_rate, start, weighting, kept, relative_weight in CANDIDATES:
        if start and epochs == 0:
            continue
        for i in range(networks):
            tasks.append((name, hidden, epochs, learning_rate, TRAIN_SEED + i, starts[start] if start else None,
                          weighting, kept, relative_weight))
    # The shipped network's probabilities on the synthesised training windows
    # (NaN rows for the grooves), for the candidates that keep part of them.
    kept_from = softmax(forward(starts["shipped"], rotations(x).astype(np.float64))[0])
    kept_from[kinds == "groove"] = np.nan
    _TRAINING["data"] = (x, y, {"natural": w, "balanced": kind_weights(w, kinds)}, alt, kept_from)
    t0 = time.time()
    with multiprocessing.Pool(workers) as pool:
        trained = pool.map(_train_task, tasks, chunksize=1)
    print(f"  {len(tasks)} networks trained in {time.time() - t0:.0f}s", flush=True)
    out = {}
    for name, _hidden, _networks, _epochs, _rate, start, *_rest in CANDIDATES:
        nets = [p for t, p in zip(tasks, trained) if t[0] == name]
        out[name] = join_networks(nets) if nets else [np.array(p, dtype=np.float64) for p in starts[start]]
    for name, parts in JOINED:
        out[name] = join_networks([out[p] for p in parts])
    return out


def base_params(path=None, rev=BASE_MODEL_REV, sha256=BASE_MODEL_SHA256):
    """Weights of an earlier network: from `path`, or from the git history at
    `rev`; either way its bytes must have the digest `sha256`."""
    import subprocess
    import tempfile

    if path is None:
        rel = os.path.relpath(DEFAULT_OUT, ROOT)
        data = subprocess.run(["git", "-C", ROOT, "show", f"{rev}:{rel}"], check=True,
                              capture_output=True).stdout
    else:
        with open(path, "rb") as f:
            data = f.read()
    digest = hashlib.sha256(data).hexdigest()
    if digest != sha256:
        sys.exit(f"network digest {digest}, expected {sha256}")
    with tempfile.NamedTemporaryFile(suffix=".onnx") as f:
        f.write(data)
        f.flush()
        return shipped_params(f.name)


def shipped_params(path):
    """The classifier weights of an existing key-v6.onnx, for comparison."""
    import onnx
    from onnx import numpy_helper

    if not os.path.exists(path):
        return None
    init = {i.name: numpy_helper.to_array(i) for i in onnx.load(path).graph.initializer}
    params = [init[k].astype(np.float64) for k in ("dense1_weight", "dense1_bias", "dense2_weight", "dense2_bias")]
    # A network from before the transition features: they get zero weights,
    # so it scores exactly as it did.
    missing = frontend.N_FEATURES - params[0].shape[0]
    if missing > 0:
        params[0] = np.concatenate([params[0], np.zeros((missing, params[0].shape[1]))])
    return params


def export(params, out_path):
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    w1, b1, w2, b2 = [np.asarray(p, dtype=np.float32) for p in params]
    nodes, inits = frontend.onnx_nodes(helper, numpy_helper, "audio", "features")
    idx = ((np.arange(12)[:, None] + np.arange(12)[None, :]) % 12).astype(np.int64)
    perm = np.array([tonic + 12 * mode for tonic, mode in CLASS_ORDER], dtype=np.int64)
    inits += [
        numpy_helper.from_array(np.array([frontend.N_OCTAVES, 12, 3], dtype=np.int64), "shape_profile"),
        numpy_helper.from_array(idx, "rotation_index"),
        numpy_helper.from_array(np.array([12, frontend.N_PROFILE], dtype=np.int64), "shape_rotated"),
        numpy_helper.from_array(np.array([0], dtype=np.int64), "split_start"),
        numpy_helper.from_array(np.array([frontend.N_PROFILE], dtype=np.int64), "split_profile"),
        numpy_helper.from_array(np.array([frontend.N_FEATURES], dtype=np.int64), "split_end"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "split_axis"),
        numpy_helper.from_array(np.array([frontend.N_TRANSITIONS], dtype=np.int64), "shape_transition_flat"),
        numpy_helper.from_array(transition_index().astype(np.int64), "transition_index"),
        numpy_helper.from_array(w1, "dense1_weight"),
        numpy_helper.from_array(b1, "dense1_bias"),
        numpy_helper.from_array(w2, "dense2_weight"),
        numpy_helper.from_array(b2, "dense2_bias"),
        numpy_helper.from_array(np.array([24], dtype=np.int64), "shape_flat"),
        numpy_helper.from_array(perm, "class_order"),
        numpy_helper.from_array(np.array([1, 24], dtype=np.int64), "shape_out"),
    ]
    nodes += [
        helper.make_node("Slice", ["features", "split_start", "split_profile", "split_axis"], ["profile_part"]),
        helper.make_node("Slice", ["features", "split_profile", "split_end", "split_axis"], ["transition_part"]),
        helper.make_node("Reshape", ["profile_part", "shape_profile"], ["profile"]),
        helper.make_node("Gather", ["profile", "rotation_index"], ["turned"], axis=1),  # [7, 12, 12, 3]
        helper.make_node("Transpose", ["turned"], ["by_tonic"], perm=[1, 0, 2, 3]),
        helper.make_node("Reshape", ["by_tonic", "shape_rotated"], ["rotated_profile"]),
        helper.make_node("Reshape", ["transition_part", "shape_transition_flat"], ["transition_flat"]),
        helper.make_node("Gather", ["transition_flat", "transition_index"], ["rotated_transitions"], axis=0),
        helper.make_node("Concat", ["rotated_profile", "rotated_transitions"], ["rotated"], axis=1),  # [12, 396]
        helper.make_node("MatMul", ["rotated", "dense1_weight"], ["dense1_mm"]),
        helper.make_node("Add", ["dense1_mm", "dense1_bias"], ["dense1"]),
        helper.make_node("Relu", ["dense1"], ["hidden"]),
        helper.make_node("MatMul", ["hidden", "dense2_weight"], ["dense2_mm"]),
        helper.make_node("Add", ["dense2_mm", "dense2_bias"], ["scores"]),  # [12, 2]
        helper.make_node("Transpose", ["scores"], ["scores_by_mode"], perm=[1, 0]),
        helper.make_node("Reshape", ["scores_by_mode", "shape_flat"], ["logits_internal"]),
        helper.make_node("Gather", ["logits_internal", "class_order"], ["logits_flat"], axis=0),
        helper.make_node("Reshape", ["logits_flat", "shape_out"], ["logits"]),
        helper.make_node("Softmax", ["logits"], ["probabilities"], axis=1),
    ]
    graph = helper.make_graph(
        nodes, "key_v6",
        [helper.make_tensor_value_info("audio", TensorProto.FLOAT, [1, frontend.WINDOW_SAMPLES])],
        [helper.make_tensor_value_info("probabilities", TensorProto.FLOAT, [1, 24])],
        inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)],
                              producer_name="zelto-key tools/models/key_v6")
    model.ir_version = 7
    for k, v in (("classes", ",".join(CLASS_CAMELOT)), ("sample_rate", str(frontend.SAMPLE_RATE))):
        entry = model.metadata_props.add()
        entry.key, entry.value = k, v
    onnx.checker.check_model(model)
    data = model.SerializeToString()
    os.makedirs(os.path.dirname(out_path), exist_ok=True)
    with open(out_path, "wb") as f:
        f.write(data)
    digest = hashlib.sha256(data).hexdigest()
    print(f"wrote {out_path} ({len(data)} bytes, sha256 {digest})")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--out", default=DEFAULT_OUT)
    ap.add_argument("--cache", default=os.path.join(ROOT, "build", "key_v6_cache"),
                    help="folder for cached features (not part of the model)")
    ap.add_argument("--workers", type=int, default=3)
    ap.add_argument("--base", help="the base network's file (default: from the git history)")
    ap.add_argument("--shipped", help="the previously shipped network's file (default: from the git history)")
    ap.add_argument("--keep", help="also write every candidate's weights, at its temperature, to this .npz file")
    args = ap.parse_args()

    t0 = time.time()
    print("rendering and features", flush=True)
    (validation_arrangements, validation_plain, validation_loops, validation_grooves, train_arrangements,
     train_loops, train_grooves) = datasets(
        [("validation", "arrangement", N_VALIDATION_TRACKS), ("validation", "plain", N_VALIDATION_PLAIN),
         ("validation", "loop", N_VALIDATION_LOOPS), ("validation", "groove", N_VALIDATION_GROOVES),
         ("train", "arrangement", N_TRAIN_TRACKS), ("train", "loop", N_TRAIN_LOOPS),
         ("train", "groove", N_TRAIN_GROOVES)],
        args.cache, args.workers)
    xt, yt, wt, tt = join(train_arrangements, train_loops, train_grooves)
    kinds = np.concatenate([np.full(len(part[1]), kind) for part, kind in
                            ((train_arrangements, "arrangement"), (train_loops, "loop"), (train_grooves, "groove"))])
    validation = join(validation_arrangements, validation_plain, validation_loops, validation_grooves)
    # Windows of plain shared loops that hear neither the start nor the ending
    # are given both keys of the relative pair.
    alt_train = np.concatenate([np.full(len(train_arrangements[1]), -1), undecided_alternatives(*train_loops[1::2]),
                                np.full(len(train_grooves[1]), -1)])
    alt_validation = np.concatenate([np.full(len(validation_arrangements[1]) + len(validation_plain[1]), -1),
                                     undecided_alternatives(*validation_loops[1::2]),
                                     np.full(len(validation_grooves[1]), -1)])
    print(f"undecided windows: {int((alt_train >= 0).sum())} training, {int((alt_validation >= 0).sum())} "
          f"validation", flush=True)
    print(f"{len(xt)} training windows, {len(validation[0])} validation windows "
          f"({time.time() - t0:.0f}s)", flush=True)
    starts = {"base": base_params(args.base),
              "transitions": base_params(None, TRANSITIONS_MODEL_REV, TRANSITIONS_MODEL_SHA256),
              "shipped": base_params(args.shipped, SHIPPED_MODEL_REV, SHIPPED_MODEL_SHA256)}
    print("training the candidates", flush=True)
    candidates = train_candidates(xt, yt, wt, kinds, alt_train, starts, args.workers)
    # The choice (choose) on the validation tracks, each candidate at its own
    # calibrated temperature.
    results = {}
    for name in list(candidates):
        # The reference is held as it ships (its temperature already folded in).
        temperature, params = (1.0, candidates[name]) if name == REFERENCE else \
            calibrated(candidates[name], *validation[:3], alt_validation)
        candidates[name] = params
        print(f"{name} (temperature {temperature})", flush=True)
        evaluate(params, xt, yt, wt, tt, "training")
        results[name] = [evaluate(params, *part, label, first_unseen(kind)) for part, kind, label in (
            (validation_arrangements, "arrangement", "validation arrangements"),
            (validation_plain, "plain", "validation arrangements, plain"),
            (validation_loops, "loop", "validation loops"),
            (validation_grooves, "groove", "validation grooves"))]
        print_groove_kinds(params, *validation_grooves)
        print(f"  score {choice_score(results[name]):.4f}", flush=True)
    if args.keep:
        np.savez(args.keep, **{f"{name}/{k}": p for name, params in candidates.items() for k, p in enumerate(params)})
    best = choose(results, REFERENCE)
    print(f"chosen on the validation tracks: {best} ({time.time() - t0:.0f}s in all)", flush=True)
    export(candidates[best], args.out)


def first_unseen(kind):
    """The first seed of validation `kind` after SEEN_VALIDATION's tracks."""
    if kind == "groove":
        return human_grooves.SEED_RANGES["validation"] + SEEN_VALIDATION[kind]
    offset = {"loop": LOOP_SEED_OFFSET, "plain": PLAIN_SEED_OFFSET}.get(kind, 0)
    return arrangements.SEED_RANGES["validation"][0] + offset + SEEN_VALIDATION[kind]


def choice_score(parts):
    """The mean over the validation kinds of (exact share - relative
    confusion share), from evaluate()'s (exact, relative, tracks) of each
    kind: every kind counts alike whatever its number of tracks, and a
    relative confusion, the error the key network is most prone to, counts
    twice."""
    return sum((exact - relative) / total for exact, relative, total in parts) / len(parts)


def choose(results, reference):
    """The candidate to write, from {name: evaluate() results per validation
    kind, on the tracks no earlier choice saw}: the best choice_score among
    the candidates that, on every kind, name at least as many tracks exactly
    as `reference` and confuse no more with their relative keys. A gain on
    one kind never buys a loss on another, so `reference` (always eligible)
    stays unless a candidate is at least as good everywhere. Ties go to the
    earlier candidate."""
    floor = results[reference]
    best, best_score = reference, choice_score(floor)
    for name, parts in results.items():
        eligible = all(exact >= f_exact and relative <= f_relative
                       for (exact, relative, _total), (f_exact, f_relative, _f) in zip(parts, floor))
        print(f"  {name}: score {choice_score(parts):.4f}, "
              f"{'within' if eligible else 'below'} the {reference} network's floor", flush=True)
        if eligible and choice_score(parts) > best_score:
            best, best_score = name, choice_score(parts)
    return best


def print_groove_kinds(params, x, y, w, track):
    """Exact tracks of each kind of validation groove."""
    predicted, labels = track_scores(params, x, y, w, track)
    seeds = [int(t) for t in np.unique(track) if w[track == t].sum() > 0]
    kinds = [human_grooves.track_plan("validation", s - human_grooves.SEED_RANGES["validation"])[3] for s in seeds]
    line = []
    for kind, _grooves in human_grooves.VALIDATION_STYLES:
        sel = np.array([k == kind for k in kinds])
        line.append(f"{kind} {int(np.sum(predicted[sel] == labels[sel]))}/{int(sel.sum())}")
    print("  grooves by kind: " + ", ".join(line), flush=True)


if __name__ == "__main__":
    main()
