#!/usr/bin/python3
"""Builds the tempo ranking model `bpm-v6.json` from a synthesised corpus.

1. Synthesises drum-machine tracks (tools/models/bpm_v6/dj_synth.cpp) and
   renders band grooves through General MIDI soundfonts
   (tools/models/bpm_v6/band_grooves.py), and prints the ranker's candidate
   rows for each through the engine's own feature code (the `bpm_v6_rows`
   tool), up to --jobs processes at a time. Training seeds and validation
   seeds are disjoint; the held-out evaluation in bench/tempo uses seeds
   from 900001 on and grooves of another origin and soundfont, which
   neither set touches.
2. Trains an ensemble of extremely randomised trees on the rows: a candidate
   is positive when it lies within 4 % of the tempo the track was made at.
3. Chooses "minimum_score" and "minimum_margin" on the validation tracks by
   replaying the ranker's whole decision (attack grid, model proposal, score
   threshold, pulse stability) and keeping the pair with the best accuracy.
4. Writes the model file and prints its SHA-256, which must be copied into
   MODEL_SHA256 (engine/tempo/zelto_bpm_rank.hpp).

Run with Debian's interpreter: /usr/bin/python3 tools/models/bpm_v6/train.py
(after bash scripts/setup-models.sh and ninja -C build bpm_v6_rows).
"""
import argparse
import hashlib
import json
import os
import subprocess
import sys
import time

import numpy as np
import sklearn
from sklearn.ensemble import ExtraTreesClassifier

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
TRAIN_SEEDS = (1, 6001)
VALIDATION_SEEDS = (100001, 101201)
GROOVE_TRAIN_SEEDS = (1, 961)
GROOVE_VALIDATION_SEEDS = (200001, 200321)
CHUNK = 50
GROOVE_CHUNK = 40  # a multiple of band_grooves.BATCH: chunks never split a batch
GROOVES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "band_grooves.py")
# The groove renderer and the sounds it draws: a change there renders the grooves again.
GROOVE_SOURCES = [GROOVES] + [os.path.join(ROOT, "tools", "models", "key_v6", n) for n in ("sounds.py", "arrangements.py")]

# The ranker's fixed selection rules (engine/tempo/zelto_bpm_rank.hpp).
MINIMUM_RANK_SCORE = 0.9
SPARSE_RANK_SCORE = 0.8
MAXIMUM_SPARSE_DENSITY = 0.08
ESTABLISHED_PULSE_STABILITY = 0.2
MINIMUM_RELATIVE_STABILITY = 0.75


def generate(tool, work, seeds, jobs, grooves=False):
    """Runs the rows tool over `seeds` in chunks (synthesised tracks, or
    with `grooves` band grooves rendered by band_grooves.py); returns the
    chunk files.

    A chunk that this very build of the tool (and of the groove renderer)
    wrote is used as it is. Any other chunk is rendered again, but a track
    whose audio and label match a line of the chunk's earlier file (the
    tool's --cache) keeps that line, so only the tracks a change of the
    synthesiser altered are analysed again.
    """
    os.makedirs(work, exist_ok=True)
    digest = hashlib.sha256()
    for path in [tool] + (GROOVE_SOURCES if grooves else []):
        with open(path, "rb") as f:
            digest.update(f.read() if path == tool else hashlib.sha256(f.read()).digest())
    tool_digest = digest.hexdigest()
    size = GROOVE_CHUNK if grooves else CHUNK
    chunks = []
    for start in range(seeds[0], seeds[1], size):
        stop = min(start + size, seeds[1])
        chunks.append((start, stop, os.path.join(work, "rows_%d_%d.jsonl" % (start, stop))))
    # A chunk written by this very tool needs no second look.
    pending = [c for c in chunks if not written_by(c, tool_digest)]
    running = []
    checked, changed = len(pending), 0
    while pending or running:
        while pending and len(running) < jobs:
            start, stop, path = pending.pop(0)
            out = open(path + ".partial", "w")
            cache = ["--cache", path] if os.path.exists(path) else []
            command = ([sys.executable, GROOVES, "rows", str(start), str(stop), "--tool", tool] if grooves
                       else [tool, str(start), str(stop)])
            running.append((subprocess.Popen(command + cache, stdout=out), out, path))
        time.sleep(0.5)
        for item in list(running):
            proc, out, path = item
            if proc.poll() is None:
                continue
            out.close()
            if proc.returncode != 0:
                sys.exit("rows tool failed for %s" % path)
            old = set()
            if os.path.exists(path):
                with open(path) as f:
                    old = set(f.read().splitlines())
            with open(path + ".partial") as f:
                changed += sum(1 for line in f.read().splitlines() if line not in old)
            os.replace(path + ".partial", path)
            with open(path + ".tool", "w") as f:
                f.write(tool_digest + "\n")
            running.remove(item)
    print("  %d chunks, %d rendered again, %d tracks analysed anew" % (len(chunks), checked, changed), flush=True)
    return [c[2] for c in chunks]


def written_by(chunk, tool_digest):
    start, stop, path = chunk
    try:
        with open(path + ".tool") as f:
            if f.read().strip() != tool_digest:
                return False
        with open(path) as f:
            return sum(1 for _ in f) == stop - start
    except OSError:
        return False


def load(paths):
    tracks = []
    for path in paths:
        with open(path) as f:
            for line in f:
                tracks.append(json.loads(line))
    return tracks


def labels(track):
    true = track["bpm"]
    return [abs(c / true - 1.0) <= 0.04 for c in track["candidates"]]


def matrix(tracks):
    rows, ys = [], []
    for t in tracks:
        if t["candidates"] is None:
            continue
        rows.extend(t["features"])
        ys.extend(labels(t))
    return np.asarray(rows, dtype=np.float32), np.asarray(ys, dtype=np.int8)


def nearest(values, target):
    best = 0
    for i, v in enumerate(values):
        if abs(v - target) < abs(values[best] - target):
            best = i
    return best


def decide(track, scores, names, minimum_score, minimum_margin):
    """The ranker's tempo for one track, or None (mirrors select and select_evidence)."""
    if track["candidates"] is None:
        return None
    col = {n: i for i, n in reversed(list(enumerate(names)))}
    rows = track["features"]
    first = rows[0]
    if not any(first[col["global_band%d_novelty_sd" % b]] > 0 for b in range(5)):
        return None
    base = track["baseline_bpm"]
    if track["grid_bpm"] is not None:
        return round(track["grid_bpm"], 2)
    tempos = track["candidates"]
    old = nearest(tempos, base)
    chosen = int(np.argmax(scores))
    margin = scores[chosen] - scores[old]
    if scores[chosen] < minimum_score or margin < minimum_margin:
        chosen = old
    proposal = round(tempos[chosen], 2) if chosen != old else base
    score = max(scores)
    sparse = max(first[col["global_band%d_density25" % b]] for b in range(5)) <= MAXIMUM_SPARSE_DENSITY
    threshold = SPARSE_RANK_SCORE if sparse else MINIMUM_RANK_SCORE

    def stability(i):
        return max(rows[i][col["band0_window_min"]], rows[i][col["band1_window_min"]])

    old_stability = stability(nearest(tempos, base))
    new_stability = stability(nearest(tempos, proposal))
    weaker = old_stability >= ESTABLISHED_PULSE_STABILITY and new_stability < MINIMUM_RELATIVE_STABILITY * old_stability
    return proposal if score >= threshold and not weaker else base


def accuracy(tracks, all_scores, names, minimum_score, minimum_margin):
    right = 0
    for t, s in zip(tracks, all_scores):
        got = decide(t, s, names, minimum_score, minimum_margin)
        right += got is not None and abs(got / t["bpm"] - 1.0) <= 0.04
    return right / len(tracks)


def oracle_scores(tracks):
    """A perfect ranker: 1 for every candidate within 4 % of the label, else 0."""
    return [None if t["candidates"] is None else np.asarray(labels(t), dtype=np.float64) for t in tracks]


def per_style(tracks, scores, names, minimum_score, minimum_margin):
    """Accuracy1 of the ranked decision per style: {style: (right, total)}."""
    out = {}
    for t, s in zip(tracks, scores):
        got = decide(t, s, names, minimum_score, minimum_margin)
        right, total = out.get(t["style"], (0, 0))
        out[t["style"]] = (right + (got is not None and abs(got / t["bpm"] - 1.0) <= 0.04), total + 1)
    return out


def track_scores(forest, tracks):
    out = []
    for t in tracks:
        if t["candidates"] is None:
            out.append(None)
        else:
            out.append(forest.predict_proba(np.asarray(t["features"], dtype=np.float32))[:, 1])
    return out


def file_scores(model, tracks):
    """Scores of a model file's trees for every track, as the ranker computes them."""
    trees = [{k: np.asarray(t[k]) for k in ("left", "right", "feature", "threshold", "positive_probability")}
             for t in model["trees"]]
    out = []
    for t in tracks:
        if t["candidates"] is None:
            out.append(None)
            continue
        x = np.asarray(t["features"], dtype=np.float32).astype(np.float64)
        rows = np.arange(len(x))
        total = np.zeros(len(x))
        for tree in trees:
            node = np.zeros(len(x), dtype=np.int64)
            while True:
                inner = tree["left"][node] != -1
                if not inner.any():
                    break
                value = x[rows, tree["feature"][node]]
                go_left = value <= tree["threshold"][node]
                step = np.where(go_left, tree["left"][node], tree["right"][node])
                node = np.where(inner, step, node)
            total += tree["positive_probability"][node]
        out.append(total / len(trees))
    return out


def is_groove(style):
    return style.startswith("band_")


def report(label, tracks, scores, names, minimum_score, minimum_margin):
    """Prints the ranked Accuracy1 on all of `tracks`, on the synthesised and
    on the groove tracks; returns the per-style counts."""
    ranked = per_style(tracks, scores, names, minimum_score, minimum_margin)
    parts = []
    for part, keep in (("synthesised", lambda s: not is_groove(s)), ("grooves", is_groove)):
        right = sum(r for s, (r, _) in ranked.items() if keep(s))
        total = sum(n for s, (_, n) in ranked.items() if keep(s))
        parts.append("%s %.4f (%d of %d)" % (part, right / max(1, total), right, total))
    right = sum(r for r, _ in ranked.values())
    print("%s: ranked Accuracy1 %.4f (%d of %d; %s) with minimum_score %.2f, minimum_margin %.2f"
          % (label, right / len(tracks), right, len(tracks), "; ".join(parts), minimum_score, minimum_margin))
    return ranked


def tree_record(estimator):
    tree = estimator.tree_
    left = tree.children_left.tolist()
    right = tree.children_right.tolist()
    leaf = [l == -1 for l in left]
    value = tree.value[:, 0, :]
    totals = value.sum(axis=1)
    positive = value[:, 1] / np.where(totals > 0, totals, 1.0)
    return {
        "left": left,
        "right": [-1 if leaf[i] else r for i, r in enumerate(right)],
        "feature": [0 if leaf[i] else int(f) for i, f in enumerate(tree.feature)],
        "threshold": [0.0 if leaf[i] else float(t) for i, t in enumerate(tree.threshold)],
        "positive_probability": [round(float(p), 6) for p in positive],
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tool", default=os.path.join(ROOT, "build", "tools", "models", "bpm_v6", "bpm_v6_rows"))
    parser.add_argument("--work", default=os.path.join(ROOT, "build", "bpm_v6_corpus"))
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--trees", type=int, default=60)
    parser.add_argument("--max-depth", type=int, default=0, help="0: grow until the leaves are small")
    parser.add_argument("--min-leaf", type=int, default=20)
    parser.add_argument("--positive-weight", type=float, default=8.0,
                        help="weight of the positive rows beyond an even balance of the classes")
    parser.add_argument("--groove-weight", type=float, default=1.0,
                        help="weight of the groove tracks' rows against the synthesised ones (0: train without them)")
    parser.add_argument("--compare", action="append", default=[],
                        help="a model file (for example the shipped one) scored on the same validation tracks "
                             "with its own thresholds")
    parser.add_argument("--out", default=os.path.join(ROOT, "resources", "binaries", "zelto_key_core", "models", "bpm-v6.json"))
    args = parser.parse_args()

    names = json.loads(subprocess.run([args.tool, "--names"], check=True, capture_output=True, text=True).stdout)
    print("corpus: training seeds %d..%d" % (TRAIN_SEEDS[0], TRAIN_SEEDS[1] - 1), flush=True)
    train = load(generate(args.tool, os.path.join(args.work, "train"), TRAIN_SEEDS, args.jobs))
    print("corpus: validation seeds %d..%d" % (VALIDATION_SEEDS[0], VALIDATION_SEEDS[1] - 1), flush=True)
    validation = load(generate(args.tool, os.path.join(args.work, "validation"), VALIDATION_SEEDS, args.jobs))
    grooves = []
    if args.groove_weight > 0:
        print("corpus: groove training seeds %d..%d" % (GROOVE_TRAIN_SEEDS[0], GROOVE_TRAIN_SEEDS[1] - 1), flush=True)
        grooves = load(generate(args.tool, os.path.join(args.work, "groove_train"), GROOVE_TRAIN_SEEDS, args.jobs,
                                grooves=True))
    print("corpus: groove validation seeds %d..%d"
          % (GROOVE_VALIDATION_SEEDS[0], GROOVE_VALIDATION_SEEDS[1] - 1), flush=True)
    # Thresholds are chosen on the synthesised and the groove validation tracks together.
    validation += load(generate(args.tool, os.path.join(args.work, "groove_validation"), GROOVE_VALIDATION_SEEDS,
                                args.jobs, grooves=True))

    compared = []
    for path in args.compare:
        with open(path) as f:
            other = json.load(f)
        compared.append(report("validation, %s" % os.path.basename(path), validation, file_scores(other, validation),
                               names, other["minimum_score"], other["minimum_margin"]))

    x, y = matrix(train + grooves)
    weight = np.ones(len(y))
    weight[sum(len(t["features"]) for t in train if t["candidates"] is not None):] = args.groove_weight
    print("training rows: %d (%d positive) from %d tracks, %d of them band grooves"
          % (len(y), int(y.sum()), len(train) + len(grooves), len(grooves)), flush=True)
    # The ranker only trusts a proposal that scores at least 0.9 (0.8 when
    # sparse), so the trees must agree on a clear candidate. Every tree sees
    # every row and every feature (randomised split points, no bootstrap),
    # leaves are large enough to smooth over single tracks, and the few
    # positive rows (about one per track) weigh more than an even balance of
    # the classes would give them, so that a candidate the trees hold to be
    # right scores near 1 rather than near the share of positives around it.
    positives = int(y.sum())
    negatives = len(y) - positives
    class_weight = {0: len(y) / (2.0 * negatives), 1: args.positive_weight * len(y) / (2.0 * positives)}
    forest = ExtraTreesClassifier(n_estimators=args.trees, max_depth=args.max_depth or None,
                                  min_samples_leaf=args.min_leaf, max_features=None, bootstrap=False,
                                  class_weight=class_weight, random_state=20240601, n_jobs=args.jobs)
    forest.fit(x, y, sample_weight=weight)

    scores = track_scores(forest, validation)
    grid_scores = [0.0, 0.3, 0.4, 0.5, 0.6, 0.7, 0.75, 0.8, 0.85, 0.9, 0.95]
    grid_margins = [0.0, 0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.4, 0.5]
    best = None
    for ms in grid_scores:
        for mm in grid_margins:
            acc = accuracy(validation, scores, names, ms, mm)
            # Ties go to the more conservative pair (higher thresholds).
            if best is None or acc >= best[0]:
                best = (acc, ms, mm)
    baseline = sum(1 for t in validation if t["candidates"] is not None and abs(t["baseline_bpm"] / t["bpm"] - 1) <= 0.04)
    top = sum(1 for t, s in zip(validation, scores)
              if s is not None and abs(t["candidates"][int(np.argmax(s))] / t["bpm"] - 1) <= 0.04)
    print("validation: estimator %.4f, model's best candidate %.4f, ranked %.4f with minimum_score %.2f, "
          "minimum_margin %.2f" % (baseline / len(validation), top / len(validation), best[0], best[1], best[2]),
          flush=True)
    ranked = report("validation, this model", validation, scores, names, best[1], best[2])

    # The ceiling the fixed rules leave: the same decision with a perfect ranker.
    ceiling = report("validation ceiling (perfect ranker, same rules)", validation, oracle_scores(validation), names,
                     best[1], best[2])
    print("validation per style: %sranked / ceiling (perfect ranker, same rules)"
          % "".join("compared model %d, " % (i + 1) for i in range(len(compared))))
    for style in sorted(ceiling):
        (r, n), (c, _) = ranked[style], ceiling[style]
        others = "".join("%6.1f %%  ->  " % (100.0 * o[style][0] / n) for o in compared)
        print("  %-16s %4d tracks  %s%6.1f %%  /  %6.1f %%" % (style, n, others, 100.0 * r / n, 100.0 * c / n))

    model = {
        "format": "zelto-bpm-rank-forest@1",
        "feature_names": names,
        "trees": [tree_record(e) for e in forest.estimators_],
        "minimum_score": best[1],
        "minimum_margin": best[2],
        "training": {
            "script": "tools/models/bpm_v6/train.py",
            "training_seeds": list(TRAIN_SEEDS),
            "validation_seeds": list(VALIDATION_SEEDS),
            "groove_training_seeds": list(GROOVE_TRAIN_SEEDS) if args.groove_weight > 0 else None,
            "groove_validation_seeds": list(GROOVE_VALIDATION_SEEDS),
            "groove_weight": args.groove_weight,
            "rows": int(len(y)),
            "positive_rows": int(y.sum()),
            "trees": args.trees,
            "max_depth": args.max_depth or None,
            "estimator": "extremely randomised trees, no bootstrap",
            "max_features": "all",
            "class_weight": "balanced, positives x%g" % args.positive_weight,
            "min_samples_leaf": args.min_leaf,
            "sklearn": sklearn.__version__,
            "validation_accuracy1": round(best[0], 4),
        },
    }
    text = json.dumps(model, separators=(",", ":")) + "\n"
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w") as f:
        f.write(text)
    print("wrote %s (%d bytes, %d nodes)" % (args.out, len(text), sum(len(t["left"]) for t in model["trees"])))
    print("MODEL_SHA256 = %s" % hashlib.sha256(text.encode()).hexdigest())


if __name__ == "__main__":
    main()
