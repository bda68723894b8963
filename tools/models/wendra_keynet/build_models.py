#!/usr/bin/python3
"""Builds the second engine's two key-network checkpoints.

    /usr/bin/python3 tools/models/wendra_keynet/build_models.py --tool BUILD/tools/models/wendra_keynet/wendra_keynet_features
        [--cache DIR] [--train-tracks N] [--validation-tracks N] [--workers N]

Both networks read the engine's own network input: ln(1 + |C|) of its
constant-Q transform, 103 bins from 65 Hz at 24 bins per octave, five
frames a second, shape (1, 1, 103, T) for any T >= 1. The features of the
synthesised corpus (corpus.py, loops.py) are computed by the engine's C++
code (the wendra_keynet_features tool), so training and inference agree.

Two different networks, trained separately, each exported with its weights
as ONNX external data (<name>.onnx + <name>.onnx.data):

- keynet-openkeyscan3: time statistics of every bin (the mean of the input
  and the mean of the input normalised per frame), four octaves x twelve
  semitones x two quarter tones, each statistic standardised over its bins;
  the profile is turned to each of the twelve tonics and one shared
  perceptron (192 -> 24 -> 2) scores major and minor for that tonic.
- keynet-small: a folded quarter-tone chroma of the whole range and a bass
  chroma of the lowest octave, standardised, turned to each tonic, scored by
  a smaller shared perceptron (48 -> 8 -> 2).

Sharing one perceptron across the twelve tonics judges every key by the
same weights, so no key is favoured by how often it was seen. The first
output, "logits" [1, 24], holds the 24 class scores in the engine's class
order (0..11 minor keys "1A".."12A", 12..23 major keys "1B".."12B").

Everything is seeded; the evaluation seeds of bench/wendra are never used.
"""

import argparse
import hashlib
import os
import subprocess
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "2")
os.environ.setdefault("OMP_NUM_THREADS", "2")

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import corpus  # noqa: E402

ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
MODELS = os.path.join(ROOT, "resources", "binaries", "zelto_key_core", "models")
N_BINS = 103
EPS = 1e-6
# Class index -> (tonic pitch class, mode 0 major / 1 minor), the engine's order.
MINOR_ROOTS = [8, 3, 10, 5, 0, 7, 2, 9, 4, 11, 6, 1]
MAJOR_ROOTS = [11, 6, 1, 8, 3, 10, 5, 0, 7, 2, 9, 4]
CLASS_ROOT_MODE = [(r, 1) for r in MINOR_ROOTS] + [(r, 0) for r in MAJOR_ROOTS]
SEED = 20261216
CROPS = 3  # random excerpts per training track besides the whole track

NETWORKS = {
    "keynet-openkeyscan3": {"hidden": 24, "epochs": 80, "lr": 3e-3, "decay": 1e-3, "seed": SEED},
    "keynet-small": {"hidden": 8, "epochs": 80, "lr": 5e-3, "decay": 1e-3, "seed": SEED + 1},
}


# ---- Features ----------------------------------------------------------------------------


def compute_features(set_dir, feat_dir, tool, workers):
    """Runs the engine's feature tool over every rendered track of a set."""
    os.makedirs(feat_dir, exist_ok=True)
    rows = [line.split("\t") for line in open(os.path.join(set_dir, "manifest.tsv")).read().splitlines() if line]
    pending = []
    for r in rows:
        out = os.path.join(feat_dir, r[0] + ".feat")
        if not os.path.exists(out):
            pending.append(f"{os.path.join(set_dir, r[0] + '.f32')} {out}\n")
    if pending:
        t0 = time.time()
        procs = []
        for w in range(workers):
            listing = os.path.join(feat_dir, f"pending-{w}.txt")
            with open(listing, "w") as f:
                f.write("".join(pending[w::workers]))
            with open(listing) as f:
                procs.append(subprocess.Popen([tool], stdin=f, stdout=subprocess.DEVNULL))
        for p in procs:
            if p.wait() != 0:
                raise SystemExit("feature tool failed")
        print(f"  features of {len(pending)} tracks in {time.time() - t0:.0f}s", flush=True)
    return rows


def load_features(path):
    raw = np.fromfile(path, dtype="<f4")
    frames = int(raw[:1].view("<i4")[0])
    return raw[1:].reshape(N_BINS, frames)


def label_of(row):
    tonic, mode = int(row[1]), row[2]
    return CLASS_ROOT_MODE.index((tonic, 0 if mode == "major" else 1))


def standardise(v):
    m = v.mean(axis=-1, keepdims=True)
    s = np.sqrt(((v - m) ** 2).mean(axis=-1, keepdims=True))
    return (v - m) / (s + EPS)


def stats(x):
    """(time mean, time mean of the per-frame normalised input), 103 each."""
    mean = x.mean(axis=1)
    norm = x / (x.sum(axis=0, keepdims=True) + EPS) * N_BINS
    return mean.astype(np.float64), norm.mean(axis=1).astype(np.float64)


ROTATION = (np.arange(12)[:, None] + np.arange(12)[None, :]) % 12  # [tonic, semitone above it]
FOLD = np.zeros((N_BINS, 24))
FOLD[np.arange(N_BINS), np.arange(N_BINS) % 24] = 1.0


def profile_large(x):
    """[12 tonics, 192]: both statistics over four octaves, turned to each tonic."""
    mean, norm = stats(x)
    v = np.stack([standardise(mean[:96]), standardise(norm[:96])])  # [2, 96]
    r = v.reshape(2, 4, 12, 2)[:, :, ROTATION, :]  # [2, 4, 12t, 12j, 2]
    return r.transpose(2, 0, 1, 3, 4).reshape(12, 192)


def profile_small(x):
    """[12 tonics, 48]: folded chroma and bass chroma, turned to each tonic."""
    mean, norm = stats(x)
    chroma = norm @ FOLD
    bass = mean[:24]
    v = np.stack([standardise(chroma), standardise(bass)])  # [2, 24]
    r = v.reshape(2, 12, 2)[:, ROTATION, :]  # [2, 12t, 12j, 2]
    return r.transpose(1, 0, 2, 3).reshape(12, 48)


PROFILES = {"keynet-openkeyscan3": profile_large, "keynet-small": profile_small}


def dataset(rows, feat_dir, profile, crops, rng):
    xs, ys, track = [], [], []
    for i, r in enumerate(rows):
        x = load_features(os.path.join(feat_dir, r[0] + ".feat"))
        y = label_of(r)
        xs.append(profile(x))
        ys.append(y)
        track.append(i)
        t = x.shape[1]
        for _ in range(crops):
            n = int(t * rng.uniform(0.35, 0.8))
            if n < 10:
                continue
            s = int(rng.integers(0, t - n + 1))
            xs.append(profile(x[:, s:s + n]))
            ys.append(y)
            track.append(i)
    return np.stack(xs), np.array(ys), np.array(track)


# ---- Network -------------------------------------------------------------------------------

ORDER = np.array([root * 2 + mode for root, mode in CLASS_ROOT_MODE])  # flat [tonic, mode] -> class


def forward(params, xr):
    w1, b1, w2, b2 = params
    z = xr @ w1 + b1
    h = np.maximum(z, 0.0)
    s = h @ w2 + b2  # [B, 12 tonics, 2 modes (major, minor)]
    return s.reshape(len(xr), 24)[:, ORDER], (z, h)


def softmax(logits):
    e = np.exp(logits - logits.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


def train(x, y, cfg):
    rng = np.random.default_rng(cfg["seed"])
    n_in, hidden = x.shape[2], cfg["hidden"]
    params = [rng.normal(0.0, np.sqrt(2.0 / n_in), (n_in, hidden)), np.zeros(hidden),
              rng.normal(0.0, np.sqrt(1.0 / hidden), (hidden, 2)), np.zeros(2)]
    m = [np.zeros_like(p) for p in params]
    v = [np.zeros_like(p) for p in params]
    inverse = np.argsort(ORDER)
    step = 0
    batch = 64
    for epoch in range(cfg["epochs"]):
        order = rng.permutation(len(x))
        lr = cfg["lr"] * 0.5 * (1 + np.cos(np.pi * epoch / cfg["epochs"]))
        total = 0.0
        for i in range(0, len(order), batch):
            b = order[i:i + batch]
            logits, (z, h) = forward(params, x[b])
            p = softmax(logits)
            total += float(-np.log(p[np.arange(len(b)), y[b]] + 1e-12).sum())
            d = p.copy()
            d[np.arange(len(b)), y[b]] -= 1.0
            d /= len(b)
            ds = d[:, inverse].reshape(len(b), 12, 2)
            w1, b1, w2, b2 = params
            dz = (ds @ w2.T) * (z > 0)
            grads = [np.einsum("bti,bth->ih", x[b], dz) + cfg["decay"] * w1, dz.sum(axis=(0, 1)),
                     np.einsum("bth,btk->hk", h, ds) + cfg["decay"] * w2, ds.sum(axis=(0, 1))]
            step += 1
            for k, g in enumerate(grads):
                m[k] = 0.9 * m[k] + 0.1 * g
                v[k] = 0.999 * v[k] + 0.001 * g * g
                params[k] = params[k] - lr * (m[k] / (1 - 0.9 ** step)) / (np.sqrt(v[k] / (1 - 0.999 ** step)) + 1e-8)
        if epoch % 20 == 19:
            print(f"    epoch {epoch + 1}: loss {total / len(x):.4f}", flush=True)
    return params


def accuracy(params, x, y):
    pred = forward(params, x)[0].argmax(axis=1)
    exact = float(np.mean(pred == y))
    relative = float(np.mean((pred % 12 == y % 12) & (pred != y)))
    return exact, relative


# ---- Export ----------------------------------------------------------------------------------


def export(name, params, out_dir):
    import onnx
    from onnx import TensorProto, external_data_helper, helper, numpy_helper

    w1, b1, w2, b2 = [np.asarray(p, dtype=np.float32) for p in params]
    i64 = lambda a: np.array(a, dtype=np.int64)  # noqa: E731
    inits = [
        numpy_helper.from_array(i64([N_BINS, -1]), "shape_bins_frames"),
        numpy_helper.from_array(np.array([EPS], dtype=np.float32), "eps"),
        numpy_helper.from_array(np.array([float(N_BINS)], dtype=np.float32), "n_bins"),
        numpy_helper.from_array(i64([0]), "axis0"),
        numpy_helper.from_array(i64(ROTATION), "rotation"),
        numpy_helper.from_array(i64(ORDER), "class_order"),
        numpy_helper.from_array(i64([24]), "shape_flat"),
        numpy_helper.from_array(i64([1, 24]), "shape_out"),
        numpy_helper.from_array(w1, "dense1_weight"),
        numpy_helper.from_array(b1, "dense1_bias"),
        numpy_helper.from_array(w2, "dense2_weight"),
        numpy_helper.from_array(b2, "dense2_bias"),
    ]
    nodes = [
        helper.make_node("Reshape", ["cqt", "shape_bins_frames"], ["x"]),
        helper.make_node("ReduceMean", ["x"], ["mean"], axes=[1], keepdims=0),
        helper.make_node("ReduceSum", ["x", "axis0"], ["frame_sum"], keepdims=1),
        helper.make_node("Add", ["frame_sum", "eps"], ["frame_sum_eps"]),
        helper.make_node("Div", ["x", "frame_sum_eps"], ["x_share"]),
        helper.make_node("Mul", ["x_share", "n_bins"], ["x_norm"]),
        helper.make_node("ReduceMean", ["x_norm"], ["norm"], axes=[1], keepdims=0),
    ]

    def standardise_node(src, dst):
        nodes.extend([
            helper.make_node("ReduceMean", [src], [dst + "_m"], axes=[-1], keepdims=1),
            helper.make_node("Sub", [src, dst + "_m"], [dst + "_c"]),
            helper.make_node("Mul", [dst + "_c", dst + "_c"], [dst + "_sq"]),
            helper.make_node("ReduceMean", [dst + "_sq"], [dst + "_var"], axes=[-1], keepdims=1),
            helper.make_node("Sqrt", [dst + "_var"], [dst + "_sd"]),
            helper.make_node("Add", [dst + "_sd", "eps"], [dst + "_sde"]),
            helper.make_node("Div", [dst + "_c", dst + "_sde"], [dst]),
        ])

    if name == "keynet-openkeyscan3":
        inits += [numpy_helper.from_array(i64([0]), "start0"), numpy_helper.from_array(i64([96]), "end96"),
                  numpy_helper.from_array(i64([2, 4, 12, 2]), "shape_profile"),
                  numpy_helper.from_array(i64([12, 192]), "shape_rotated")]
        nodes += [helper.make_node("Slice", ["mean", "start0", "end96", "axis0"], ["mean96"]),
                  helper.make_node("Slice", ["norm", "start0", "end96", "axis0"], ["norm96"])]
        standardise_node("mean96", "mean_std")
        standardise_node("norm96", "norm_std")
        nodes += [
            helper.make_node("Unsqueeze", ["mean_std", "axis0"], ["mean_row"]),
            helper.make_node("Unsqueeze", ["norm_std", "axis0"], ["norm_row"]),
            helper.make_node("Concat", ["mean_row", "norm_row"], ["both"], axis=0),
            helper.make_node("Reshape", ["both", "shape_profile"], ["profile"]),
            helper.make_node("Gather", ["profile", "rotation"], ["turned"], axis=2),  # [2, 4, 12, 12, 2]
            helper.make_node("Transpose", ["turned"], ["by_tonic"], perm=[2, 0, 1, 3, 4]),
            helper.make_node("Reshape", ["by_tonic", "shape_rotated"], ["rotated"]),
        ]
    else:
        inits += [numpy_helper.from_array(FOLD.astype(np.float32), "fold"),
                  numpy_helper.from_array(i64([0]), "start0"), numpy_helper.from_array(i64([24]), "end24"),
                  numpy_helper.from_array(i64([2, 12, 2]), "shape_profile"),
                  numpy_helper.from_array(i64([12, 48]), "shape_rotated")]
        nodes += [helper.make_node("MatMul", ["norm", "fold"], ["chroma"]),
                  helper.make_node("Slice", ["mean", "start0", "end24", "axis0"], ["bass"])]
        standardise_node("chroma", "chroma_std")
        standardise_node("bass", "bass_std")
        nodes += [
            helper.make_node("Unsqueeze", ["chroma_std", "axis0"], ["chroma_row"]),
            helper.make_node("Unsqueeze", ["bass_std", "axis0"], ["bass_row"]),
            helper.make_node("Concat", ["chroma_row", "bass_row"], ["both"], axis=0),
            helper.make_node("Reshape", ["both", "shape_profile"], ["profile"]),
            helper.make_node("Gather", ["profile", "rotation"], ["turned"], axis=1),  # [2, 12, 12, 2]
            helper.make_node("Transpose", ["turned"], ["by_tonic"], perm=[1, 0, 2, 3]),
            helper.make_node("Reshape", ["by_tonic", "shape_rotated"], ["rotated"]),
        ]
    nodes += [
        helper.make_node("MatMul", ["rotated", "dense1_weight"], ["dense1_mm"]),
        helper.make_node("Add", ["dense1_mm", "dense1_bias"], ["dense1"]),
        helper.make_node("Relu", ["dense1"], ["hidden"]),
        helper.make_node("MatMul", ["hidden", "dense2_weight"], ["dense2_mm"]),
        helper.make_node("Add", ["dense2_mm", "dense2_bias"], ["scores"]),  # [12 tonics, 2 modes]
        helper.make_node("Reshape", ["scores", "shape_flat"], ["scores_flat"]),
        helper.make_node("Gather", ["scores_flat", "class_order"], ["logits_flat"], axis=0),
        helper.make_node("Reshape", ["logits_flat", "shape_out"], ["logits"]),
    ]
    graph = helper.make_graph(
        nodes, name.replace("-", "_"),
        [helper.make_tensor_value_info("cqt", TensorProto.FLOAT, [1, 1, N_BINS, "frames"])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, 24])],
        inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)],
                              producer_name="zelto-key tools/models/wendra_keynet")
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx_path = os.path.join(out_dir, name + ".onnx")
    data_name = name + ".onnx.data"
    if os.path.exists(os.path.join(out_dir, data_name)):
        os.remove(os.path.join(out_dir, data_name))
    # The trained weights go to the companion file; the small index and shape
    # constants stay inline, where the runtime's shape inference reads them.
    for tensor in model.graph.initializer:
        if tensor.data_type == TensorProto.FLOAT and tensor.name.startswith(("dense", "fold")):
            external_data_helper.set_external_data(tensor, location=data_name)
    onnx.save_model(model, onnx_path)
    for path in (onnx_path, onnx_path + ".data"):
        with open(path, "rb") as f:
            data = f.read()
        print(f"wrote {path} ({len(data)} bytes, sha256 {hashlib.sha256(data).hexdigest()})")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--tool", required=True, help="the wendra_keynet_features program of a build")
    ap.add_argument("--cache", default=os.path.join(ROOT, "build", "wendra_keynet_cache"))
    ap.add_argument("--out", default=MODELS)
    ap.add_argument("--train-tracks", type=int, default=2880)
    ap.add_argument("--validation-tracks", type=int, default=480)
    ap.add_argument("--workers", type=int, default=3)
    args = ap.parse_args()

    sets = {}
    for name, count in (("train", args.train_tracks), ("validation", args.validation_tracks)):
        set_dir = os.path.join(args.cache, name)
        if not os.path.exists(os.path.join(set_dir, "manifest.tsv")) or \
                len(open(os.path.join(set_dir, "manifest.tsv")).read().splitlines()) < count:
            print(f"rendering {count} {name} tracks", flush=True)
            corpus.render_set(name, count, set_dir, args.workers)
        rows = compute_features(set_dir, os.path.join(args.cache, name + "-features"), args.tool, args.workers)
        sets[name] = (rows[:count], os.path.join(args.cache, name + "-features"))

    for name, cfg in NETWORKS.items():
        print(f"{name}", flush=True)
        profile = PROFILES[name]
        rng = np.random.default_rng(cfg["seed"])
        xt, yt, _ = dataset(*sets["train"], profile, CROPS, rng)
        xv, yv, _ = dataset(*sets["validation"], profile, 0, rng)
        print(f"  {len(xt)} training rows, {len(xv)} validation tracks", flush=True)
        params = train(xt, yt, cfg)
        for label, (x, y) in (("training", (xt, yt)), ("validation", (xv, yv))):
            exact, relative = accuracy(params, x, y)
            print(f"  {label}: exact {exact:.4f}, relative confusions {relative:.4f}", flush=True)
        export(name, params, args.out)


if __name__ == "__main__":
    main()
