#!/usr/bin/python3
"""Fits the energy v6 trees and writes `energy-v6.json`.

    /usr/bin/python3 tools/models/energy_v6/train.py \
        --features build/tools/energy_eval/zelto_energy_features \
        --out resources/binaries/zelto_key_core/models/energy-v6.json

1. Synthesises a corpus of tracks (synth.py; its docstring holds the
   labelling rule) with fixed seeds, on at most three worker processes.
2. Computes the 139 features of every track, and of the early/middle/late
   thirds of tracks of 90 s or more, with the engine's own C++ code (the
   developer program zelto_energy_features), so training sees exactly the
   arithmetic the engine runs.
3. Fits 600 gradient-boosted regression trees (scikit-learn's
   HistGradientBoostingRegressor, squared error) on features -> label.
4. Exports the trees in the engine's layout: "schema", "feature_names" (the
   139 names), "baseline", and per tree the parallel lists feature, threshold,
   left, right, missing_left, leaf, value, with the learning rate already
   folded into the leaf values; then checks that a plain walk over the
   exported lists reproduces scikit-learn's predictions.
Runs in a few minutes on one machine.
"""
import argparse
import json
import multiprocessing
import os
import struct
import subprocess
import sys
import time
from pathlib import Path

# One thread for the tree fitting: on a small data set (and a shared
# machine) the thread synchronisation costs far more than it saves.
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from scipy.stats import spearmanr
from sklearn.ensemble import HistGradientBoostingRegressor  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
import synth  # noqa: E402

SCHEMA = "zelto-energy-v6-trees@1"
TRAIN_SEED = 20260101
N_TREES = 600


def feature_names():
    names = []
    for m in range(48):
        names += ["mel%02d_mean" % m, "mel%02d_std" % m]
    names.append("onset_rate")
    for series in ["centroid", "rolloff", "flatness", "high_share", "frame_db", "flux", "low_flux", "high_flux"]:
        names += [series + s for s in ["_mean", "_std", "_p10", "_p50", "_p90"]]
    return names + ["crest_db", "section_db_range"]


def track_seconds(rng):
    # Mostly full tracks, some short clips, some long ones.
    r = rng.uniform()
    if r < 0.25:
        return float(rng.uniform(15, 60))
    if r < 0.9:
        return float(rng.uniform(60, 240))
    return float(rng.uniform(240, 420))


def render(job):
    seed, seconds = job
    audio, bpm, sections = synth.make_track(seed, seconds)
    whole, thirds = synth.track_labels(len(audio), bpm, sections)
    return seed, audio, whole, thirds


def corpus_jobs(base_seed, count):
    rng = np.random.default_rng(base_seed)
    return [(base_seed * 1000 + i, track_seconds(rng)) for i in range(count)]


class FeatureTool:
    """The engine's feature program, fed one track at a time over a pipe."""

    def __init__(self, path):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def features(self, audio):
        header = struct.pack("<QI", audio.shape[0], audio.shape[1])
        self.proc.stdin.write(header + np.ascontiguousarray(audio, dtype="<f4").tobytes())
        self.proc.stdin.flush()
        line = json.loads(self.proc.stdout.readline())
        return line["features"], line["thirds"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def build_dataset(tool_path, jobs, workers):
    tool = FeatureTool(tool_path)
    rows, labels, groups, whole_index = [], [], [], []
    with multiprocessing.Pool(workers) as pool:
        for k, (seed, audio, whole, thirds) in enumerate(pool.imap(render, jobs)):
            features, third_features = tool.features(audio)
            whole_index.append(len(rows))
            rows.append(features)
            labels.append(whole)
            groups.append(seed)
            if third_features is not None:
                for f, label in zip(third_features, thirds):
                    rows.append(f)
                    labels.append(label)
                    groups.append(seed)
            if (k + 1) % 50 == 0:
                print("  %d/%d tracks" % (k + 1, len(jobs)), flush=True)
    tool.close()
    return np.array(rows), np.array(labels), np.array(groups), np.array(whole_index)


def export(model, names):
    trees = []
    for (predictor,) in model._predictors:
        nodes = predictor.nodes
        if np.any(nodes["is_categorical"]):
            raise SystemExit("categorical split in a tree")
        trees.append({
            "feature": [int(v) for v in nodes["feature_idx"]],
            "threshold": [float(v) for v in nodes["num_threshold"]],
            "left": [int(v) for v in nodes["left"]],
            "right": [int(v) for v in nodes["right"]],
            "missing_left": [bool(v) for v in nodes["missing_go_to_left"]],
            "leaf": [bool(v) for v in nodes["is_leaf"]],
            "value": [float(v) for v in nodes["value"]],
        })
    baseline = float(np.asarray(model._baseline_prediction).ravel()[0])
    return {"schema": SCHEMA, "feature_names": names, "baseline": baseline, "trees": trees}


def walk(doc, x):
    total = doc["baseline"]
    for t in doc["trees"]:
        node = 0
        while not t["leaf"][node]:
            v = x[t["feature"][node]]
            go_left = t["missing_left"][node] if np.isnan(v) else v <= t["threshold"][node]
            node = t["left"][node] if go_left else t["right"][node]
        total += t["value"][node]
    return total


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--features", required=True, help="path of the zelto_energy_features program")
    parser.add_argument("--out", required=True)
    parser.add_argument("--tracks", type=int, default=700)
    parser.add_argument("--workers", type=int, default=3)
    parser.add_argument("--cache", help="keep the computed features in this .npz file and reuse them")
    args = parser.parse_args()
    started = time.time()

    names = feature_names()
    if args.cache and Path(args.cache).exists():
        data = np.load(args.cache)
        X, y, groups, whole = data["X"], data["y"], data["groups"], data["whole"]
        print("features of %d tracks from %s" % (len(whole), args.cache), flush=True)
    else:
        print("synthesising %d tracks and computing features" % args.tracks, flush=True)
        X, y, groups, whole = build_dataset(args.features, corpus_jobs(TRAIN_SEED, args.tracks),
                                            min(args.workers, 3))
        print("  %d rows (%d whole tracks) in %.0f s" % (len(X), len(whole), time.time() - started), flush=True)
        if args.cache:
            np.savez(args.cache, X=X, y=y, groups=groups, whole=whole)

    # Internal check on a track-disjoint split, then the final fit on everything.
    unique = np.unique(groups)
    held = set(unique[:: 7].tolist())
    test_mask = np.array([g in held for g in groups])
    params = dict(max_iter=N_TREES, learning_rate=0.04, max_leaf_nodes=15, min_samples_leaf=8,
                  l2_regularization=1.0, early_stopping=False, random_state=0)
    check = HistGradientBoostingRegressor(**params).fit(X[~test_mask], y[~test_mask])
    whole_test = [i for i in whole if test_mask[i]]
    pred = check.predict(X[whole_test])
    print("  track-disjoint check: Spearman %.4f, MAE %.3f over %d tracks" % (
        spearmanr(pred, y[whole_test]).correlation, np.mean(np.abs(pred - y[whole_test])), len(whole_test)))

    model = HistGradientBoostingRegressor(**params).fit(X, y)
    doc = export(model, names)
    sample = X[:: max(1, len(X) // 200)]
    mine = np.array([walk(doc, x) for x in sample])
    theirs = model.predict(sample)
    if np.max(np.abs(mine - theirs)) > 1e-9:
        raise SystemExit("exported trees disagree with the fitted model: %g" % np.max(np.abs(mine - theirs)))
    if np.std(theirs) < 0.5:
        raise SystemExit("model output hardly depends on the audio")
    Path(args.out).parent.mkdir(parents=True, exist_ok=True)
    with open(args.out, "w") as f:
        json.dump(doc, f, separators=(",", ":"))
        f.write("\n")
    print("wrote %s: %d trees, baseline %.4f, label range %.2f..%.2f, %.0f s in all" % (
        args.out, len(doc["trees"]), doc["baseline"], y.min(), y.max(), time.time() - started))


if __name__ == "__main__":
    main()
