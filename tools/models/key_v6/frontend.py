"""The key network's fixed constant-Q front end, twice: as numpy code that
computes the training features, and as ONNX graph nodes that compute the same
numbers inside key-v6.onnx.

Constant-Q transform by octaves: the top octave (C7 to B7) is filtered at
22,050 Hz with 36 complex kernels (three per semitone); each lower octave is
the same 36 kernels applied after halving the sample rate once more, so seven
octaves (C1 to B7) cost seven short convolutions and six decimations. Each
bin's magnitude is compressed with log(1 + GAMMA * |X|) and averaged over the
window's frames; the 252 averages (octave by octave from the lowest, three
bins per pitch class) are standardised to zero mean and unit spread.

The average keeps which notes sound, not in what order, so 144 more numbers
keep the order: each frame's chroma (the compressed magnitudes summed over
octaves and over the three bins of a pitch class), less its mean over the
twelve classes and cut at zero, and the mean over the window of the outer
product of each frame's chroma with the chroma TRANSITION_LAG frames (about
1.5 s) later, scaled to unit root mean square. Entry (i, j) is how often
pitch class j sounds shortly after pitch class i: a cadence onto the tonic
weighs differently from the same chords the other way round.
"""

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

SAMPLE_RATE = 22050
WINDOW_SAMPLES = 330750
BINS_PER_OCTAVE = 36
N_OCTAVES = 7
TOP_OCTAVE_C = 440.0 * 2.0 ** ((96 - 69) / 12.0)  # C7, MIDI 96
Q = 1.0 / (2.0 ** (1.0 / BINS_PER_OCTAVE) - 1.0)
TOP_HOP = 512
DECIMATION_TAPS = 63
DECIMATION_CUTOFF = 0.22  # cycles per sample at the higher rate
GAMMA = 100.0
STD_EPSILON = 1e-6
N_PROFILE = N_OCTAVES * BINS_PER_OCTAVE
TRANSITION_LAG = 64  # frames of TOP_HOP samples at SAMPLE_RATE: 1.49 s
N_TRANSITIONS = 144
N_FEATURES = N_PROFILE + N_TRANSITIONS


def bin_frequencies():
    """Frequencies of the top octave's bins: bin 3p+1 is pitch class p exactly,
    3p and 3p+2 lie a third of a semitone below and above."""
    b = np.arange(BINS_PER_OCTAVE)
    return TOP_OCTAVE_C * 2.0 ** ((b - 1) / BINS_PER_OCTAVE)


def cqt_kernels():
    """Real kernels [2 * 36, L] (real parts, then imaginary parts), each a
    Hann-windowed complex exponential normalised by its window sum and centred
    in a common odd length L."""
    freqs = bin_frequencies()
    lengths = np.ceil(Q * SAMPLE_RATE / freqs).astype(int)
    total = int(lengths.max())
    if total % 2 == 0:
        total += 1
    kernels = np.zeros((2 * BINS_PER_OCTAVE, total), dtype=np.float64)
    for i, (f, n) in enumerate(zip(freqs, lengths)):
        t = np.arange(n)
        window = 0.5 - 0.5 * np.cos(2.0 * np.pi * (t + 0.5) / n)
        window /= window.sum()
        phase = 2.0 * np.pi * f * (t - (n - 1) / 2.0) / SAMPLE_RATE
        start = (total - n) // 2
        kernels[i, start:start + n] = window * np.cos(phase)
        kernels[BINS_PER_OCTAVE + i, start:start + n] = -window * np.sin(phase)
    return kernels.astype(np.float32)


def decimation_filter():
    """Blackman-windowed sinc low-pass with unit gain at 0 Hz."""
    n = np.arange(DECIMATION_TAPS) - (DECIMATION_TAPS - 1) / 2.0
    h = 2.0 * DECIMATION_CUTOFF * np.sinc(2.0 * DECIMATION_CUTOFF * n)
    h *= np.blackman(DECIMATION_TAPS)
    h /= h.sum()
    return h.astype(np.float32)


def _conv(x, kernel, stride, pad):
    """Cross-correlation of a 1-D signal with kernels [C, K], zero padding
    `pad` on both sides, every `stride`-th position: [C, T]."""
    xp = np.pad(x, (pad, pad))
    frames = sliding_window_view(xp, kernel.shape[1])[::stride]
    return (kernel.astype(np.float32) @ np.ascontiguousarray(frames, dtype=np.float32).T)


def _decimate(x, h):
    pad = (len(h) - 1) // 2
    xp = np.pad(x, (pad, pad))
    return np.convolve(xp, h[::-1], mode="valid")[::2].astype(np.float32)


def n_frames():
    """Frames of a window: the same at every octave, whose hop halves with the rate."""
    k = cqt_kernels().shape[1]
    return (WINDOW_SAMPLES + 2 * ((k - 1) // 2) - k) // TOP_HOP + 1


def features(window, kernels=None, h=None):
    """The 252 standardised profile features of one window of float32
    samples, then its 144 transition features."""
    if kernels is None:
        kernels = cqt_kernels()
    if h is None:
        h = decimation_filter()
    x = np.asarray(window, dtype=np.float32)
    pad = (kernels.shape[1] - 1) // 2
    per_octave = []
    chroma = 0.0
    hop = TOP_HOP
    for level in range(N_OCTAVES):
        out = _conv(x, kernels, hop, pad)
        re, im = out[:BINS_PER_OCTAVE], out[BINS_PER_OCTAVE:]
        mag = np.sqrt(re * re + im * im)
        log = np.log1p(GAMMA * mag)
        per_octave.append(log.mean(axis=1))
        chroma = chroma + log.reshape(12, 3, -1).sum(axis=1)
        if level + 1 < N_OCTAVES:
            x = _decimate(x, h)
            hop //= 2
    v = np.concatenate(per_octave[::-1]).astype(np.float64)
    v = v - v.mean()
    profile = v / (np.sqrt((v * v).mean()) + STD_EPSILON)
    c = np.maximum(chroma - chroma.mean(axis=0, keepdims=True), 0.0).astype(np.float64)
    m = c[:, :-TRANSITION_LAG] @ c[:, TRANSITION_LAG:].T / (c.shape[1] - TRANSITION_LAG)
    m = m / (np.sqrt((m * m).mean()) + STD_EPSILON)
    return np.concatenate([profile, m.reshape(-1)]).astype(np.float32)


def windows_of(samples):
    """The track's 15-second windows as the estimator forms them: samples
    divided by the peak, windows of WINDOW_SAMPLES, a last window of at least
    8 seconds padded with zeros. Yields (window, seconds)."""
    samples = np.asarray(samples, dtype=np.float32)
    peak = float(np.max(np.abs(samples))) if len(samples) else 0.0
    if peak <= 0.0:
        return
    samples = samples / np.float32(peak)
    for start in range(0, len(samples), WINDOW_SAMPLES):
        seg = samples[start:start + WINDOW_SAMPLES]
        seconds = len(seg) / SAMPLE_RATE
        if seconds < 8:
            continue
        if len(seg) < WINDOW_SAMPLES:
            seg = np.concatenate([seg, np.zeros(WINDOW_SAMPLES - len(seg), dtype=np.float32)])
        yield seg, seconds


def onnx_nodes(helper, numpy_helper, input_name, output_name):
    """Graph nodes and initialisers computing `features` from a [1, N] input
    into a [1, 396] output."""
    kernels = cqt_kernels()
    h = decimation_filter()
    k = kernels.shape[1]
    pad = (k - 1) // 2
    tpad = (DECIMATION_TAPS - 1) // 2
    inits = [
        numpy_helper.from_array(kernels.reshape(2 * BINS_PER_OCTAVE, 1, k), "cqt_kernels"),
        numpy_helper.from_array(h.reshape(1, 1, DECIMATION_TAPS), "decimation_filter"),
        numpy_helper.from_array(np.array([1, 1, -1], dtype=np.int64), "shape_signal"),
        numpy_helper.from_array(np.array([1, N_PROFILE], dtype=np.int64), "shape_features"),
        numpy_helper.from_array(np.array([1, 12, 3, -1], dtype=np.int64), "shape_pitch_bins"),
        numpy_helper.from_array(np.array([1, N_TRANSITIONS], dtype=np.int64), "shape_transitions"),
        numpy_helper.from_array(np.array([TRANSITION_LAG], dtype=np.int64), "lag_i"),
        numpy_helper.from_array(np.array([-TRANSITION_LAG], dtype=np.int64), "minus_lag_i"),
        numpy_helper.from_array(np.array([2 ** 62], dtype=np.int64), "end_i"),
        numpy_helper.from_array(np.array([2], dtype=np.int64), "axis2_i"),
        numpy_helper.from_array(np.array([float(n_frames() - TRANSITION_LAG)], dtype=np.float32), "lag_pairs"),
        numpy_helper.from_array(np.array([GAMMA], dtype=np.float32), "gamma"),
        numpy_helper.from_array(np.array([1.0], dtype=np.float32), "one"),
        numpy_helper.from_array(np.array([STD_EPSILON], dtype=np.float32), "std_epsilon"),
        numpy_helper.from_array(np.array([0], dtype=np.int64), "zero_i"),
        numpy_helper.from_array(np.array([BINS_PER_OCTAVE], dtype=np.int64), "half_i"),
        numpy_helper.from_array(np.array([2 * BINS_PER_OCTAVE], dtype=np.int64), "full_i"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "axis1_i"),
    ]
    nodes = [helper.make_node("Reshape", [input_name, "shape_signal"], ["signal_0"])]
    pooled = []
    hop = TOP_HOP
    for level in range(N_OCTAVES):
        s = f"signal_{level}"
        p = f"oct{level}_"
        nodes += [
            helper.make_node("Conv", [s, "cqt_kernels"], [p + "cqt"], strides=[hop], pads=[pad, pad]),
            helper.make_node("Slice", [p + "cqt", "zero_i", "half_i", "axis1_i"], [p + "re"]),
            helper.make_node("Slice", [p + "cqt", "half_i", "full_i", "axis1_i"], [p + "im"]),
            helper.make_node("Mul", [p + "re", p + "re"], [p + "re2"]),
            helper.make_node("Mul", [p + "im", p + "im"], [p + "im2"]),
            helper.make_node("Add", [p + "re2", p + "im2"], [p + "pow"]),
            helper.make_node("Sqrt", [p + "pow"], [p + "mag"]),
            helper.make_node("Mul", [p + "mag", "gamma"], [p + "scaled"]),
            helper.make_node("Add", [p + "scaled", "one"], [p + "shifted"]),
            helper.make_node("Log", [p + "shifted"], [p + "log"]),
            helper.make_node("ReduceMean", [p + "log"], [p + "pooled"], axes=[2], keepdims=0),
            helper.make_node("Reshape", [p + "log", "shape_pitch_bins"], [p + "pitch_bins"]),
            helper.make_node("ReduceSum", [p + "pitch_bins", "axis2_i"], [p + "chroma"], keepdims=0),
        ]
        pooled.append(p + "pooled")
        if level + 1 < N_OCTAVES:
            nodes.append(helper.make_node("Conv", [s, "decimation_filter"], [f"signal_{level + 1}"],
                                          strides=[2], pads=[tpad, tpad]))
            hop //= 2
    nodes += [
        helper.make_node("Concat", pooled[::-1], ["raw_features"], axis=1),
        helper.make_node("ReduceMean", ["raw_features"], ["feat_mean"], axes=[1], keepdims=1),
        helper.make_node("Sub", ["raw_features", "feat_mean"], ["centred"]),
        helper.make_node("Mul", ["centred", "centred"], ["centred2"]),
        helper.make_node("ReduceMean", ["centred2"], ["feat_var"], axes=[1], keepdims=1),
        helper.make_node("Sqrt", ["feat_var"], ["feat_std"]),
        helper.make_node("Add", ["feat_std", "std_epsilon"], ["feat_den"]),
        helper.make_node("Div", ["centred", "feat_den"], ["standardised"]),
        helper.make_node("Reshape", ["standardised", "shape_features"], ["profile_features"]),
        helper.make_node("Sum", [f"oct{level}_chroma" for level in range(N_OCTAVES)], ["chroma"]),  # [1, 12, T]
        helper.make_node("ReduceMean", ["chroma"], ["chroma_mean"], axes=[1], keepdims=1),
        helper.make_node("Sub", ["chroma", "chroma_mean"], ["chroma_centred"]),
        helper.make_node("Relu", ["chroma_centred"], ["chroma_pos"]),
        helper.make_node("Slice", ["chroma_pos", "zero_i", "minus_lag_i", "axis2_i"], ["chroma_before"]),
        helper.make_node("Slice", ["chroma_pos", "lag_i", "end_i", "axis2_i"], ["chroma_after"]),
        helper.make_node("Transpose", ["chroma_after"], ["chroma_after_t"], perm=[0, 2, 1]),
        helper.make_node("MatMul", ["chroma_before", "chroma_after_t"], ["lag_sum"]),  # [1, 12, 12]
        helper.make_node("Div", ["lag_sum", "lag_pairs"], ["lag_mean"]),
        helper.make_node("Mul", ["lag_mean", "lag_mean"], ["lag_sq"]),
        helper.make_node("ReduceMean", ["lag_sq"], ["lag_ms"], axes=[1, 2], keepdims=1),
        helper.make_node("Sqrt", ["lag_ms"], ["lag_rms"]),
        helper.make_node("Add", ["lag_rms", "std_epsilon"], ["lag_den"]),
        helper.make_node("Div", ["lag_mean", "lag_den"], ["lag_scaled"]),
        helper.make_node("Reshape", ["lag_scaled", "shape_transitions"], ["transition_features"]),
        helper.make_node("Concat", ["profile_features", "transition_features"], [output_name], axis=1),
    ]
    return nodes, inits
