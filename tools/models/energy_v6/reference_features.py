#!/usr/bin/python3
"""Independent numpy computation of the energy v6 features, written straight
from the feature definition (whole-array framing, dense filterbank product),
to check the engine's frame-by-frame C++ code against.

Run once to (re)make the golden file of the engine's feature test:
    /usr/bin/python3 tools/models/energy_v6/reference_features.py \
        engine/energy/testdata/v6_features_golden.json

The fixture is a deterministic stereo signal that the C++ test builds the same
way (integer LCG noise times power-of-two gains, so every float32 sample is
exact in both languages): 2 s of digital silence, then noise whose level steps
every half second, with a louder burst at the start of each half second;
65 s in all, so that two 30 s sections fit.
"""
import json
import sys

import numpy as np

SR = 22050
N_FFT = 2048
HOP = 1024
N_MELS = 48


def fixture():
    n = 65 * SR
    state = 12345
    left = np.zeros(n, dtype=np.float32)
    right = np.zeros(n, dtype=np.float32)
    gains = [0.5, 0.125, 0.25, 0.0625]
    for i in range(n):
        state = (1664525 * state + 1013904223) % 2**32
        a = ((state >> 8) / 16777216.0) * 2.0 - 1.0
        state = (1664525 * state + 1013904223) % 2**32
        b = ((state >> 8) / 16777216.0) * 2.0 - 1.0
        if i < 2 * SR:
            amp = 0.0
        else:
            amp = gains[(i // 11025) % 4]
            if i % 11025 < 1000:
                amp *= 2.0
        left[i] = a * amp
        right[i] = b * amp * 0.5
    return np.stack([left, right], axis=1)


def mel_filterbank(sr, n_fft=N_FFT, n_mels=N_MELS, fmin=30.0, fmax=11000.0):
    def hz_to_mel(f):
        return 2595.0 * np.log10(1.0 + f / 700.0)

    def mel_to_hz(m):
        return 700.0 * (10.0 ** (m / 2595.0) - 1.0)

    points = np.linspace(hz_to_mel(fmin), hz_to_mel(fmax), n_mels + 2)
    edges = mel_to_hz(points)
    freqs = np.fft.rfftfreq(n_fft, 1.0 / sr)
    bank = np.zeros((n_mels, len(freqs)))
    for b in range(n_mels):
        left, center, right = edges[b], edges[b + 1], edges[b + 2]
        rising = (freqs - left) / (center - left)
        falling = (right - freqs) / (right - center)
        bank[b] = np.maximum(0.0, np.minimum(rising, falling))
    return bank, freqs


def stats(values, name):
    v = np.asarray(values, dtype=np.float64).ravel()
    return {
        name + "_mean": float(np.mean(v)),
        name + "_std": float(np.std(v)),
        name + "_p10": float(np.percentile(v, 10)),
        name + "_p50": float(np.percentile(v, 50)),
        name + "_p90": float(np.percentile(v, 90)),
    }


def spectral_features(samples, sr):
    x = np.asarray(samples)
    mono = x if x.ndim == 1 else x.mean(axis=1)
    n = len(mono)
    count = 1 + (n - N_FFT) // HOP
    index = np.arange(N_FFT)[None, :] + HOP * np.arange(count)[:, None]
    window = 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(N_FFT) / (N_FFT - 1))
    frames = mono[index].astype(np.float64) * window
    power = np.abs(np.fft.rfft(frames, axis=1)) ** 2
    bank, freqs = mel_filterbank(sr)
    mel = np.log10(power @ bank.T + 1e-10)
    total = power.sum(axis=1) + 1e-20
    out = {}
    for m in range(N_MELS):
        out["mel%02d_mean" % m] = float(mel[:, m].mean())
        out["mel%02d_std" % m] = float(mel[:, m].std())
    centroid = (power * freqs).sum(axis=1) / total
    cumulative = np.cumsum(power, axis=1) / total[:, None]
    rolloff = freqs[np.minimum((cumulative < 0.85).sum(axis=1), len(freqs) - 1)]
    flatness = np.exp(np.mean(np.log(power + 1e-20), axis=1)) / (np.mean(power, axis=1) + 1e-20)
    high = power[:, freqs >= 4000.0].sum(axis=1) / total
    frame_db = 10.0 * np.log10(power.sum(axis=1) / N_FFT + 1e-20)
    active = frame_db > frame_db.max() - 60.0
    diff = np.maximum(np.diff(mel, axis=0), 0.0)
    flux = diff.sum(axis=1)
    low_flux = diff[:, :12].sum(axis=1)
    high_flux = diff[:, 30:].sum(axis=1)
    med = np.median(flux)
    threshold = med + 2.0 * np.median(np.abs(flux - med))
    inner = flux[1:-1]
    peaks = (inner > flux[:-2]) & (inner >= flux[2:]) & (inner > threshold)
    out["onset_rate"] = float(peaks.sum() / (n / sr))
    for name, series in [("centroid", centroid), ("rolloff", rolloff), ("flatness", flatness),
                         ("high_share", high), ("frame_db", frame_db), ("flux", flux),
                         ("low_flux", low_flux), ("high_flux", high_flux)]:
        mask = active[: len(series)]
        out.update(stats(series[mask] if mask.any() else series, name))
    act = frame_db[active]
    out["crest_db"] = float(act.max() - np.median(act)) if act.size else 0.0
    block = max(1, int(30 * sr / HOP))
    blocks = [frame_db[i:i + block].mean() for i in range(0, count - block + 1, block)]
    if not blocks:
        blocks = [frame_db.mean()]
    out["section_db_range"] = float(max(blocks) - min(blocks))
    return out


def main():
    features = spectral_features(fixture(), SR)
    text = json.dumps(features, indent=1)
    if len(sys.argv) > 1:
        with open(sys.argv[1], "w") as f:
            f.write(text + "\n")
    else:
        print(text)


if __name__ == "__main__":
    main()
