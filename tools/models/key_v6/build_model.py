#!/usr/bin/python3
"""Builds key-v6.onnx, the key network of the v6 key estimator.

    /usr/bin/python3 tools/models/key_v6/build_model.py [--out PATH] [--cache DIR] [--base FILE]

The network is a fixed constant-Q front end (frontend.py) followed by a small
chroma classifier trained on synthesised music rendered through FluidSynth
with Debian's GM soundfont. The classifier is one shared two-layer perceptron
applied to the front end's 7 x 12 x 3 constant-Q profile turned to each of
the 12 possible tonics; its two outputs per tonic are the major and minor
scores, so every key is judged by the same weights. A softmax over the 24
scores, reordered to the engine's class order, is the model's first output.

Two stages. The base network (five perceptrons of 16 hidden units from
different seeds, averaged into one of 80) was trained on 5,760 tonal
arrangements (arrangements.py) by this script at BASE_MODEL_REV; it is read
back from the git history and checked by its digest. This script refines it
on arrangements and on dance loops (dance_loops.py) whose chords are often
the relative key's as well, in natural, harmonic and melodic minor, dorian
and mixolydian.

Takes about 25 minutes on two processes, most of it rendering; features are
cached per block of tracks in --cache.

Everything is seeded: the same script on the same packages writes the same
file. Training draws from the "train" seeds, the choice of settings was made on
the "validation" seeds; the evaluation seeds (bench/key) are never used here.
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

ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
DEFAULT_OUT = os.path.join(ROOT, "resources", "binaries", "zelto_key_core", "models", "key-v6.onnx")

# Training material: tonal arrangements (arrangements.py) and dance loops
# (dance_loops.py), whose chords are often the relative key's too, in minor
# forms and modes; balanced over the 24 keys.
N_TRAIN_TRACKS = 240  # 10 per key
N_TRAIN_LOOPS = 480  # 20 per key
N_VALIDATION_TRACKS = 120  # 5 per key
N_VALIDATION_LOOPS = 120  # 5 per key
LOOP_SEED_OFFSET = 50_000
CACHE_BLOCK = 240
# Settings chosen on the validation tracks: a small hidden layer with weight
# decay overfits least; five networks from different seeds, averaged.
HIDDEN = 16
EPOCHS = 60
BATCH = 128
LEARNING_RATE = 2e-3
WEIGHT_DECAY = 1e-3
TRAIN_SEED = 20240601
# The widened material refines the network built by the earlier version of
# this script (5,760 arrangements, 240 per key) rather than replacing it:
# chosen on the validation tracks, where training afresh on the smaller new
# set lost more on arrangements than it gained on loops. That network is
# read from the git history and checked by its digest; its own script is
# tools/models/key_v6/build_model.py at the same commit.
BASE_MODEL_REV = "909baed43d9234a4b84a95cd4cc0d159977bc658"
BASE_MODEL_SHA256 = "3adcb26c768ffee00417a98332206f0d97dbade4eccaecc98aa7001d2eb66ffc"
REFINE_EPOCHS = 20
REFINE_LEARNING_RATE = 5e-4
ACTIVE_AMPLITUDE = 0.1

# Output position -> (tonic pitch class, mode index): 0..11 the major keys
# from A upward, 12..23 the minor keys from B upward.
CLASS_ORDER = [((9 + i) % 12, 0) for i in range(12)] + [((11 + i) % 12, 1) for i in range(12)]
CLASS_CAMELOT = ["11B", "6B", "1B", "8B", "3B", "10B", "5B", "12B", "7B", "2B", "9B", "4B",
                 "10A", "5A", "12A", "7A", "2A", "9A", "4A", "11A", "6A", "1A", "8A", "3A"]


def _track_windows(job):
    """Features, weights and label of every scored window of one track."""
    seed, tonic, mode, kind = job
    make = dance_loops.make_loop if kind == "loop" else arrangements.make_arrangement
    arr = make(seed, tonic=tonic, mode=mode)
    samples = arrangements.render_mono(arr)
    peak = float(np.max(np.abs(samples)))
    out = []
    for window, seconds in frontend.windows_of(samples):
        active = window[: int(round(seconds * frontend.SAMPLE_RATE))]
        weight = float(np.mean(np.abs(active) > ACTIVE_AMPLITUDE)) * seconds
        out.append((frontend.features(window), weight))
    label = tonic + 12 * (0 if mode == "major" else 1)
    return seed, label, out, peak


def dataset(name, count, cache_dir, workers, kind="arrangement"):
    """Features of `count` tracks of `kind` ("arrangement" or "loop") from the
    seed range `name`, balanced over the 24 keys (track i is in key i mod
    24). Loops take their seeds from LOOP_SEED_OFFSET into the range. Cached
    in blocks of CACHE_BLOCK tracks, keyed by the sources that produce them."""
    start = arrangements.SEED_RANGES[name][0] + (LOOP_SEED_OFFSET if kind == "loop" else 0)
    source_hash = hashlib.sha256()
    for mod in (arrangements, frontend) + ((dance_loops,) if kind == "loop" else ()):
        with open(mod.__file__, "rb") as f:
            source_hash.update(f.read())
    tag = source_hash.hexdigest()[:16]
    parts = []
    for first in range(0, count, CACHE_BLOCK):
        n = min(CACHE_BLOCK, count - first)
        prefix = name if kind == "arrangement" else f"{name}-{kind}"
        path = os.path.join(cache_dir, f"{prefix}-{first}-{n}-{tag}.npz") if cache_dir else None
        if path and os.path.exists(path):
            d = np.load(path)
            parts.append((d["x"], d["y"], d["w"], d["track"]))
            continue
        jobs = []
        for i in range(first, first + n):
            k = i % 24
            jobs.append((start + i, k % 12, "major" if k < 12 else "minor", kind))
        xs, ys, ws, tracks = [], [], [], []
        t0 = time.time()
        with multiprocessing.Pool(workers) as pool:
            for seed, label, windows, _peak in pool.imap(_track_windows, jobs, chunksize=4):
                for feat, weight in windows:
                    xs.append(feat)
                    ys.append(label)
                    ws.append(weight)
                    tracks.append(seed)
        print(f"  {name} {kind}s: tracks {first}-{first + n - 1} in {time.time() - t0:.0f}s", flush=True)
        part = (np.stack(xs).astype(np.float32), np.array(ys), np.array(ws), np.array(tracks))
        if path:
            os.makedirs(cache_dir, exist_ok=True)
            np.savez(path, x=part[0], y=part[1], w=part[2], track=part[3])
        parts.append(part)
    return tuple(np.concatenate([p[i] for p in parts]) for i in range(4))


def join(*sets):
    return tuple(np.concatenate([s[i] for s in sets]) for i in range(4))


def rotations(x):
    """[B, 252] -> [B, 12, 252]: the profile turned so that tonic t comes first."""
    r = x.reshape(-1, frontend.N_OCTAVES, 12, 3)
    idx = (np.arange(12)[:, None] + np.arange(12)[None, :]) % 12  # [tonic, pitch class]
    turned = r[:, :, idx, :]  # [B, 7, 12(t), 12(j), 3]
    return turned.transpose(0, 2, 1, 3, 4).reshape(len(x), 12, -1)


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


def train(x, y, w, rng, init=None, epochs=EPOCHS, learning_rate=LEARNING_RATE):
    n_in = x.shape[1]
    params = [np.array(p, dtype=np.float64) for p in init] if init is not None else [
        rng.normal(0.0, np.sqrt(2.0 / n_in), (n_in, HIDDEN)),
        np.zeros(HIDDEN),
        rng.normal(0.0, np.sqrt(1.0 / HIDDEN), (HIDDEN, 2)),
        np.zeros(2),
    ]
    m = [np.zeros_like(p) for p in params]
    v = [np.zeros_like(p) for p in params]
    keep = w > 0
    x, y, w = x[keep], y[keep], w[keep]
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
            total += float(-(np.log(p[np.arange(len(b)), y[b]] + 1e-12) * sample_w[b]).sum())
            d = p.copy()
            d[np.arange(len(b)), y[b]] -= 1.0
            d *= bw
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


def evaluate(params, x, y, w, track, label):
    probs = softmax(forward(params, rotations(x).astype(np.float64))[0])
    keep = w > 0
    window_acc = float(np.mean(probs[keep].argmax(axis=1) == y[keep]))
    correct = total = 0
    for t in np.unique(track):
        sel = track == t
        if w[sel].sum() <= 0:
            continue
        pooled = (probs[sel] * w[sel][:, None]).sum(axis=0) / w[sel].sum()
        correct += int(pooled.argmax() == y[sel][0])
        total += 1
    print(f"  {label}: window accuracy {window_acc:.4f}, track accuracy {correct}/{total} = {correct / total:.4f}")


def base_params(path=None):
    """Weights of the base network: from `path`, or from the git history at
    BASE_MODEL_REV; either way its bytes must have BASE_MODEL_SHA256."""
    import subprocess
    import tempfile

    if path is None:
        rel = os.path.relpath(DEFAULT_OUT, ROOT)
        data = subprocess.run(["git", "-C", ROOT, "show", f"{BASE_MODEL_REV}:{rel}"], check=True,
                              capture_output=True).stdout
    else:
        with open(path, "rb") as f:
            data = f.read()
    digest = hashlib.sha256(data).hexdigest()
    if digest != BASE_MODEL_SHA256:
        sys.exit(f"base network digest {digest}, expected {BASE_MODEL_SHA256}")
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
    return [init[k].astype(np.float64) for k in ("dense1_weight", "dense1_bias", "dense2_weight", "dense2_bias")]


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
        numpy_helper.from_array(np.array([12, frontend.N_FEATURES], dtype=np.int64), "shape_rotated"),
        numpy_helper.from_array(w1, "dense1_weight"),
        numpy_helper.from_array(b1, "dense1_bias"),
        numpy_helper.from_array(w2, "dense2_weight"),
        numpy_helper.from_array(b2, "dense2_bias"),
        numpy_helper.from_array(np.array([24], dtype=np.int64), "shape_flat"),
        numpy_helper.from_array(perm, "class_order"),
        numpy_helper.from_array(np.array([1, 24], dtype=np.int64), "shape_out"),
    ]
    nodes += [
        helper.make_node("Reshape", ["features", "shape_profile"], ["profile"]),
        helper.make_node("Gather", ["profile", "rotation_index"], ["turned"], axis=1),  # [7, 12, 12, 3]
        helper.make_node("Transpose", ["turned"], ["by_tonic"], perm=[1, 0, 2, 3]),
        helper.make_node("Reshape", ["by_tonic", "shape_rotated"], ["rotated"]),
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
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--train-tracks", type=int, default=N_TRAIN_TRACKS)
    ap.add_argument("--validation-tracks", type=int, default=N_VALIDATION_TRACKS)
    ap.add_argument("--train-loops", type=int, default=N_TRAIN_LOOPS)
    ap.add_argument("--base", help="the base network's file (default: from the git history)")
    ap.add_argument("--validation-loops", type=int, default=N_VALIDATION_LOOPS)
    args = ap.parse_args()

    print("training set", flush=True)
    xt, yt, wt, tt = join(dataset("train", args.train_tracks, args.cache, args.workers),
                          dataset("train", args.train_loops, args.cache, args.workers, "loop"))
    print("validation set", flush=True)
    validation_arrangements = dataset("validation", args.validation_tracks, args.cache, args.workers)
    validation_loops = dataset("validation", args.validation_loops, args.cache, args.workers, "loop")
    xv, yv, wv, tv = join(validation_arrangements, validation_loops)
    print(f"{len(xt)} training windows, {len(xv)} validation windows", flush=True)
    base = base_params(args.base)
    print("base network", flush=True)
    evaluate(base, *validation_arrangements, "validation arrangements, base")
    evaluate(base, *validation_loops, "validation loops, base")
    print("refining the base network", flush=True)
    params = train(xt, yt, wt, np.random.default_rng(TRAIN_SEED), init=base, epochs=REFINE_EPOCHS,
                   learning_rate=REFINE_LEARNING_RATE)
    evaluate(params, xt, yt, wt, tt, "training")
    evaluate(params, xv, yv, wv, tv, "validation")
    evaluate(params, *validation_arrangements, "validation arrangements")
    evaluate(params, *validation_loops, "validation loops")
    export(params, args.out)


if __name__ == "__main__":
    main()
