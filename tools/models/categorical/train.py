"""Builds the categorical beat and tempo network `categorical-r11` from
synthesised tracks (synth.py) and writes `model.onnx` and `manifest.json`.

    /usr/bin/python3 tools/models/categorical/train.py [--out DIR] [--cache DIR]

The network reads the engine's input window, linear STFT magnitudes
[1, 1025, frames] (44,100 Hz, periodic Hann of 2048, hop 441, centred with
reflect padding), and answers per frame:
  beat_position_probs [1, 64, frames]  phase within the beat, 64 categories
  beat_number_probs   [1, 4, frames]   position of the current beat in its bar
  tempo_probs         [1, 48, frames]  half-beat period of 15 + i frames
  transient_energy    [1, frames]      drum onset strength, 0 to 1

Its first layers are fixed (a log-spaced triangular filterbank and a log
compression with fixed per-band normalisation); only the temporal network
behind them is trained, so the features of every training track are cached
after the filterbank. Seeds are fixed; torch runs on --threads threads (3).
"""
import argparse
import hashlib
import json
import os
import sys
import time
from multiprocessing import Pool

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import grooves  # noqa: E402
import synth  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
DEFAULT_OUT = os.path.join(ROOT, "resources", "models", "categorical-r11")

WINDOW, HOP, BINS = 2048, 441, 1025
BANDS = 80
TRAIN_SEEDS = range(1000, 1480)      # training tracks
CHOICE_SEEDS = range(5000, 5040)     # validation (choice of the epoch)
TRACK_SECONDS = 45.0
CHUNK = 1500
CHANNELS = 48
DILATIONS = [1, 2, 4, 8, 16, 32, 64, 128, 256, 1, 2, 4]
FAST_WALTZ_BPM = 130
FAST_BPM = 150


def stft_magnitude(x):
    """The engine's input features of a whole track, [1025, frames]: centred
    frames (reflect padding by 1024), periodic Hann rounded to float32,
    float32 products, |rfft|."""
    x = np.asarray(x, dtype=np.float32)
    frames = (len(x) + HOP - 1) // HOP
    n = np.arange(WINDOW, dtype=np.float64)
    w = (0.5 - 0.5 * np.cos(((2.0 * np.pi) * n) / 2048)).astype(np.float32)
    need = HOP * (frames - 1) + WINDOW
    e = np.pad(x, (1024, 1024), mode="reflect")
    if len(e) < need:
        e = np.pad(e, (0, need - len(e)))
    idx = np.arange(frames)[:, None] * HOP + np.arange(WINDOW)[None, :]
    out = np.empty((BINS, frames), dtype=np.float32)
    for s in range(0, frames, 500):
        block = e[idx[s:s + 500]] * w[None, :]
        out[:, s:s + 500] = np.abs(np.fft.rfft(block.astype(np.float64), axis=1)).T.astype(np.float32)
    return out


def filterbank():
    """[BANDS, 1025] triangular bands, log-spaced from 30 Hz to 17 kHz."""
    freqs = np.arange(BINS) * 44100.0 / WINDOW
    edges = np.geomspace(30.0, 17000.0, BANDS + 2)
    fb = np.zeros((BANDS, BINS), dtype=np.float64)
    for b in range(BANDS):
        lo, mid, hi = edges[b], edges[b + 1], edges[b + 2]
        up = (freqs - lo) / (mid - lo)
        down = (hi - freqs) / (hi - mid)
        fb[b] = np.maximum(0.0, np.minimum(up, down))
        if fb[b].sum() == 0:  # narrow low bands: nearest bin
            fb[b, int(np.argmin(np.abs(freqs - mid)))] = 1.0
        fb[b] /= fb[b].sum()
    return fb.astype(np.float32)


FB = filterbank()


def band_features(x):
    return np.log1p(FB @ stft_magnitude(x)).astype(np.float32)


def make_item(seed):
    """A synthesised track (an integer seed) or a human-made groove (a
    (group, index) pair of grooves.py): its cached features and targets."""
    if isinstance(seed, tuple):
        audio, labels = grooves.render(seed[0], seed[1], TRACK_SECONDS)
        seed = labels["seed"]
    else:
        audio, labels = synth.render(seed, TRACK_SECONDS)
    feats = band_features(audio)
    phase, tempo, number, energy = synth.frame_targets(labels, feats.shape[1])
    return seed, feats.astype(np.float16), phase.astype(np.int8), tempo.astype(np.int8), number.astype(np.int8), energy


def load_set(seeds, cache_dir, name, workers=3):
    """Items of `seeds`: a range of synthesised seeds, or a list of (group,
    index) grooves; cached in `cache_dir` under a name made of `name`, the
    seeds and the digest of the module that makes them (synth.py or
    grooves.py), so an edited generator never reuses stale features."""
    if isinstance(seeds, range):
        tag = hashlib.sha256(open(synth.__file__, "rb").read()).hexdigest()[:12]
        path = os.path.join(cache_dir, f"{name}-{seeds.start}-{seeds.stop}-{int(TRACK_SECONDS)}-{tag}.npz")
    else:
        tag = hashlib.sha256(open(grooves.__file__, "rb").read()).hexdigest()[:12]
        indices = [i for _g, i in seeds]
        if indices != list(range(len(seeds))):  # not the first N: the indices' digest names them
            tag += "-" + hashlib.sha256(json.dumps(indices).encode()).hexdigest()[:8]
        path = os.path.join(cache_dir, f"{name}-{seeds[0][0]}-{len(seeds)}-{int(TRACK_SECONDS)}-{tag}.npz")
    if os.path.exists(path):
        z = np.load(path)
        return [tuple(z[f"{k}{i}"] for k in ("f", "p", "t", "n", "e")) for i in range(len(seeds))]
    with Pool(workers) as pool:
        items = pool.map(make_item, list(seeds), chunksize=1)
    if not isinstance(seeds, range):
        items = [(i,) + item[1:] for i, item in enumerate(items)]
    items.sort(key=lambda r: r[0])
    os.makedirs(cache_dir, exist_ok=True)
    arrays = {}
    for i, (_, f, p, t, n, e) in enumerate(items):
        arrays.update({f"f{i}": f, f"p{i}": p, f"t{i}": t, f"n{i}": n, f"e{i}": e})
    np.savez(path, **arrays)
    return [(f, p, t, n, e) for (_, f, p, t, n, e) in items]


def fast_grooves(first, count):
    """The first `count` training grooves from index `first` on whose chart
    is fast: a waltz at FAST_WALTZ_BPM or more, any other kind at FAST_BPM or
    more. Fast grooves of the training kinds are the ones a network answers
    at a half, a third or two thirds of their tempo; the charts are drawn
    without rendering, so the choice is cheap and reproducible."""
    out, index = [], first
    while len(out) < count:
        _source, info = grooves.plan("train", index)
        if info["tempo"] >= (FAST_WALTZ_BPM if info["kind"] == "waltz" else FAST_BPM):
            out.append(("train", index))
        index += 1
    return out


class Block(nn.Module):
    def __init__(self, dilation):
        super().__init__()
        self.conv = nn.Conv1d(CHANNELS, CHANNELS, 3, padding=dilation, dilation=dilation)
        self.mix = nn.Conv1d(CHANNELS, CHANNELS, 1)

    def forward(self, x):
        return x + self.mix(F.elu(self.conv(x)))


class Net(nn.Module):
    """The trained part: normalised log bands [B, 80, T] -> four heads."""

    def __init__(self):
        super().__init__()
        self.inp = nn.Conv1d(BANDS, CHANNELS, 3, padding=1)
        self.blocks = nn.ModuleList([Block(d) for d in DILATIONS])
        self.phase = nn.Conv1d(CHANNELS, 64, 1)
        self.number = nn.Conv1d(CHANNELS, 4, 1)
        self.tempo = nn.Conv1d(CHANNELS, 48, 1)
        self.energy = nn.Conv1d(CHANNELS, 1, 1)

    def forward(self, x):
        h = F.elu(self.inp(x))
        for b in self.blocks:
            h = b(h)
        h = F.elu(h)
        return self.phase(h), self.number(h), self.tempo(h), self.energy(h)[:, 0, :]


class Exported(nn.Module):
    """Engine input [1, 1025, T] -> the four named outputs."""

    def __init__(self, net, mean, std):
        super().__init__()
        self.net = net
        self.register_buffer("fb", torch.from_numpy(FB))
        self.register_buffer("mean", torch.from_numpy(mean.reshape(1, BANDS, 1)))
        self.register_buffer("inv_std", torch.from_numpy((1.0 / std).reshape(1, BANDS, 1)))

    def forward(self, audio):
        bands = torch.log1p(torch.matmul(self.fb, audio))
        x = (bands - self.mean) * self.inv_std
        phase, number, tempo, energy = self.net(x)
        return (torch.softmax(phase, dim=1), torch.softmax(number, dim=1), torch.softmax(tempo, dim=1),
                torch.sigmoid(energy))


def circular_soft(target, classes, spread):
    """Soft targets: 1 - 2*spread on the class, spread on each neighbour."""
    b, t = target.shape
    out = torch.zeros(b, classes, t)
    idx = target.long().unsqueeze(1)
    out.scatter_(1, idx, 1.0 - 2 * spread)
    out.scatter_add_(1, (idx + 1) % classes, torch.full_like(idx, spread, dtype=torch.float32))
    out.scatter_add_(1, (idx - 1) % classes, torch.full_like(idx, spread, dtype=torch.float32))
    return out


def batch(items, rng, size, mean, std, weights=None):
    """`size` random chunks of `items`, drawn with probabilities `weights`
    (uniform when None), each through a random level and spectral tilt."""
    xs, ps, ts, ns, es = [], [], [], [], []
    ramp = np.linspace(-0.5, 0.5, BANDS, dtype=np.float32)[:, None]
    for _ in range(size):
        f, p, t, n, e = items[int(rng.choice(len(items), p=weights))]
        start = int(rng.integers(0, f.shape[1] - CHUNK + 1))
        sl = slice(start, start + CHUNK)
        xs.append((tilted(f[:, sl].astype(np.float32), rng, ramp) - mean[:, None]) / std[:, None])
        ps.append(p[sl]), ts.append(t[sl]), ns.append(n[sl]), es.append(e[sl])
    return (torch.from_numpy(np.stack(xs)),
            *(torch.from_numpy(np.stack(a).astype(np.int64)) for a in (ps, ts, ns)),
            torch.from_numpy(np.stack(es)))


def tilted(bands, rng, ramp):
    """Log bands of the same audio at another level (+-6 dB) and, half of the
    time, through a spectral tilt of up to 18 dB from the lowest band to the
    highest: mixes where the clicks of the drums are dull (or the kicks thin)
    must still give the beats. Applied on the magnitudes, not the logs."""
    db = rng.uniform(-6.0, 6.0) + (rng.uniform(-18.0, 18.0) * ramp if rng.random() < 0.5 else 0.0)
    return np.log1p(np.expm1(bands) * np.power(10.0, db / 20.0, dtype=np.float32)).astype(np.float32)


def losses(net, x, p, t, n, e):
    lp, ln, lt, le = net(x)
    soft_p = circular_soft(p, 64, 0.15)
    tempo_soft = torch.zeros_like(lt)
    tempo_soft.scatter_(1, t.unsqueeze(1), 0.7)
    tempo_soft.scatter_add_(1, (t + 1).clamp(max=47).unsqueeze(1), torch.full_like(t.unsqueeze(1), 0.15, dtype=torch.float32))
    tempo_soft.scatter_add_(1, (t - 1).clamp(min=0).unsqueeze(1), torch.full_like(t.unsqueeze(1), 0.15, dtype=torch.float32))
    loss_p = -(soft_p * F.log_softmax(lp, dim=1)).sum(1).mean()
    loss_t = -(tempo_soft * F.log_softmax(lt, dim=1)).sum(1).mean()
    loss_n = F.cross_entropy(ln, n)
    loss_e = F.binary_cross_entropy_with_logits(le, e, pos_weight=torch.tensor(8.0))
    return loss_p + loss_t + loss_n + 0.5 * loss_e, (lp, ln, lt)


def accuracy(net, items, mean, std):
    net.eval()
    hit = np.zeros(3)
    total = 0
    with torch.no_grad():
        for f, p, t, n, e in items:
            x = torch.from_numpy(((f.astype(np.float32) - mean[:, None]) / std[:, None])[None])
            lp, ln, lt, _ = net(x)
            dp = (lp[0].argmax(0).numpy() - p.astype(np.int64)) % 64
            hit[0] += np.sum(np.minimum(dp, 64 - dp) <= 2)
            hit[1] += np.sum(ln[0].argmax(0).numpy() == n)
            hit[2] += np.sum(np.abs(lt[0].argmax(0).numpy() - t) <= 1)
            total += len(p)
    net.train()
    return hit / total


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as fh:
        for piece in iter(lambda: fh.read(1 << 20), b""):
            h.update(piece)
    return h.hexdigest()


def export(net, mean, std, out_dir, epoch, report):
    import onnx
    os.makedirs(out_dir, exist_ok=True)
    model_path = os.path.join(out_dir, "model.onnx")
    wrapped = Exported(net, mean, std).eval()
    dummy = torch.zeros(1, BINS, CHUNK)
    torch.onnx.export(wrapped, dummy, model_path, input_names=["audio"],
                      output_names=["beat_position_probs", "beat_number_probs", "tempo_probs", "transient_energy"],
                      dynamic_axes={"audio": {0: "batch", 2: "frames"},
                                    "beat_position_probs": {0: "batch", 2: "frames"},
                                    "beat_number_probs": {0: "batch", 2: "frames"},
                                    "tempo_probs": {0: "batch", 2: "frames"},
                                    "transient_energy": {0: "batch", 1: "frames"}},
                      opset_version=13, do_constant_folding=True)
    m = onnx.load(model_path)
    m.producer_name = "zelto-categorical-train"
    m.producer_version = "1"
    del m.metadata_props[:]
    for k, v in (("zelto.architecture", "zelto-categorical-v1"), ("zelto.trained", "true"),
                 ("zelto.weights_origin", "independent_random")):
        m.metadata_props.add(key=k, value=v)
    onnx.save(m, model_path)
    report_text = json.dumps(report, indent=2, sort_keys=True) + "\n"
    manifest = {
        "name": "zelto-categorical-v1",
        "trained": True,
        "initialization": "independent_random",
        "weights_origin": "no_external_weights",
        "feature_revision": 2,
        "sample_rate": 44100,
        "fft_window": 2048,
        "hop": 441,
        "inputs": {"audio": [1, 1025, 3000]},
        "model_sha256": sha256(model_path),
        "export_scope": "inference",
        "source_sha256": hashlib.sha256(b"".join(open(os.path.join(HERE, f), "rb").read()
                                                 for f in ("train.py", "synth.py", "grooves.py"))).hexdigest(),
        "training_report_sha256": hashlib.sha256(report_text.encode()).hexdigest(),
        "selected_epoch": epoch,
    }
    with open(os.path.join(out_dir, "manifest.json"), "w") as fh:
        json.dump(manifest, fh, indent=2)
        fh.write("\n")
    # The report beside this script belongs to the shipped model; a candidate
    # written elsewhere keeps its report in its own folder, so the shipped
    # manifest's report digest still names the committed report.
    shipped = os.path.abspath(out_dir) == os.path.abspath(DEFAULT_OUT)
    with open(os.path.join(HERE if shipped else out_dir, "training_report.json"), "w") as fh:
        fh.write(report_text)


def warm_start(net, path):
    """Loads the trained part and the band normalisation of an exported
    model.onnx of this script into `net`; returns (mean, std, sha256)."""
    import onnx
    from onnx import numpy_helper

    init = {i.name: numpy_helper.to_array(i) for i in onnx.load(path).graph.initializer}
    state = {k[len("net."):]: torch.from_numpy(np.array(v)) for k, v in init.items() if k.startswith("net.")}
    net.load_state_dict(state)  # strict: every weight must be there
    # float32 like the normalisation computed from the features: float64 would
    # make every network input float64, which the float32 weights refuse.
    mean = init["mean"].reshape(BANDS).astype(np.float32)
    std = (1.0 / init["inv_std"].reshape(BANDS).astype(np.float64)).astype(np.float32)
    return mean, std, sha256(path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default=DEFAULT_OUT)
    ap.add_argument("--cache", default=os.path.join(ROOT, "build", "categorical-cache"))
    ap.add_argument("--minutes", type=float, default=45.0, help="training time budget")
    ap.add_argument("--epochs", type=int, default=14)
    ap.add_argument("--steps", type=int, default=25, help="steps per epoch")
    ap.add_argument("--grooves", type=int, default=240, help="human-made training grooves (grooves.py)")
    ap.add_argument("--groove-share", type=float, default=0.5,
                    help="share of the training chunks drawn from the human-made grooves")
    ap.add_argument("--fast-grooves", type=int, default=0,
                    help="extra fast training grooves, drawn from the indices after the first --grooves")
    ap.add_argument("--choice-grooves", type=int, default=36, help="human-made grooves beside the choice tracks")
    ap.add_argument("--threads", type=int, default=3, help="torch threads and rendering processes")
    ap.add_argument("--warm-start", help="continue from this exported model.onnx (its band normalisation kept); "
                                         "nothing is written unless an epoch beats it on the choice tracks")
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    torch.manual_seed(11)
    rng = np.random.default_rng(11)
    t0 = time.time()
    train = load_set(TRAIN_SEEDS, args.cache, "train", args.threads)
    weights = None
    if args.grooves or args.fast_grooves:
        synthesised = len(train)
        if args.grooves:
            train += load_set([("train", i) for i in range(args.grooves)], args.cache, "grooves", args.threads)
        if args.fast_grooves:
            train += load_set(fast_grooves(args.grooves, args.fast_grooves), args.cache, "grooves", args.threads)
        # Grooves are fewer than synthesised tracks; draw them at the share asked.
        human = len(train) - synthesised
        weights = np.concatenate([np.full(synthesised, (1.0 - args.groove_share) / synthesised),
                                  np.full(human, args.groove_share / human)])
    valid = load_set(CHOICE_SEEDS, args.cache, "choice", args.threads)[:12]
    if args.choice_grooves:
        valid += load_set([("choice", i) for i in range(args.choice_grooves)], args.cache, "choice-grooves",
                          args.threads)
    print(f"features ready in {time.time() - t0:.0f} s ({len(train)} training, {len(valid)} choice tracks)",
          flush=True)
    net = Net()
    start_sha = None
    if args.warm_start:
        mean, std, start_sha = warm_start(net, args.warm_start)
        max_lr = 1e-3
    else:
        allf = np.concatenate([f.astype(np.float32) for f, *_ in train], axis=1)
        mean, std = allf.mean(axis=1), allf.std(axis=1) + 1e-3
        del allf
        max_lr = 5e-3
    opt = torch.optim.Adam(net.parameters(), lr=2e-3)
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=max_lr, total_steps=args.epochs * args.steps)
    best = None
    history = []
    if args.warm_start:
        acc = accuracy(net, valid, mean, std)
        history.append({"epoch": 0, "loss": None, "phase_within_2": acc[0], "beat_number": acc[1],
                        "tempo_within_1": acc[2]})
        print(f"start {args.warm_start}: val phase {acc[0]:.3f} number {acc[1]:.3f} tempo {acc[2]:.3f}", flush=True)
        best = (acc[0] + acc[1] + acc[2], 0, None)
    start = time.time()
    for epoch in range(1, args.epochs + 1):
        total = 0.0
        for _ in range(args.steps):
            x, p, t, n, e = batch(train, rng, 8, mean, std, weights)
            loss, _ = losses(net, x, p, t, n, e)
            opt.zero_grad()
            loss.backward()
            opt.step()
            sched.step()
            total += float(loss)
        acc = accuracy(net, valid, mean, std)
        history.append({"epoch": epoch, "loss": total / args.steps, "phase_within_2": acc[0],
                        "beat_number": acc[1], "tempo_within_1": acc[2]})
        print(f"epoch {epoch} loss {total / args.steps:.4f} val phase {acc[0]:.3f} number {acc[1]:.3f} "
              f"tempo {acc[2]:.3f} ({time.time() - start:.0f} s)", flush=True)
        score = acc[0] + acc[1] + acc[2]
        if best is None or score > best[0]:
            best = (score, epoch, {k: v.clone() for k, v in net.state_dict().items()})
        if time.time() - start > args.minutes * 60:
            print("time budget reached", flush=True)
            break
    if best[1] == 0:
        print("no epoch beat the starting model on the choice tracks; nothing written", flush=True)
        return
    net.load_state_dict(best[2])
    report = {"selected_epoch": best[1], "history": history, "train_seeds": [TRAIN_SEEDS.start, TRAIN_SEEDS.stop],
              "choice_seeds": [CHOICE_SEEDS.start, CHOICE_SEEDS.start + 12], "track_seconds": TRACK_SECONDS,
              "train_grooves": args.grooves, "fast_grooves": args.fast_grooves,
              "fast_tempo_bpm": {"waltz": FAST_WALTZ_BPM, "other": FAST_BPM}, "groove_share": args.groove_share,
              "epochs": args.epochs, "steps": args.steps, "choice_grooves": args.choice_grooves,
              "continued_from_sha256": start_sha, "torch": torch.__version__,
              "command": ["tools/models/categorical/train.py"] + sys.argv[1:]}
    export(net, mean.astype(np.float32), std.astype(np.float32), args.out, best[1], report)
    print(f"wrote {args.out} (epoch {best[1]})", flush=True)


if __name__ == "__main__":
    main()
