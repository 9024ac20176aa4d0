#!/usr/bin/python3
"""The audio features, computed plainly with NumPy in double precision: the
reference the tests compare the program with, and what the classifier is
calibrated on.

  audio_features.py logmel IN.f32 OUT.f64
      IN: mono samples at 32 kHz (one window). OUT: 128 x 1000 log-mel values, band-major.
  audio_features.py signal IN.f32 OUT.f64
      IN: mono samples at 32 kHz (one window). OUT: the classifier's signal features.
  audio_features.py frames IN.f32 FRAMES OUT.f64
      IN: mono samples at 48 kHz. OUT: per frame energy, low, mid, high, flux, midFlux, then 12 chroma.
  audio_features.py resample IN.f32 RATE OUT.f64
      IN: mono samples at RATE Hz. OUT: the samples resampled to 32 kHz.
  audio_features.py window IN.f32 RATE OUT.f64
      IN: mono samples at RATE Hz, at most 10 s. OUT: the log-mel values of them resampled to 32 kHz.
"""
import sys

import numpy as np


def mel(f):
    return 1127.0 * np.log(1.0 + f / 700.0)


SILENT = np.float32((np.log(1e-5) + 4.5) / 5)
_BANK = None


def mel_bank():
    global _BANK
    if _BANK is None:
        step = mel(15000.0) / 129
        edges = np.arange(130) * step
        x_mel = mel(31.25 * np.arange(512))
        bank = np.zeros((128, 512))
        for b in range(128):
            lower, centre, upper = edges[b], edges[b + 1], edges[b + 2]
            rise = max(centre - lower, 1e-20)
            fall = max(upper - centre, 1e-20)
            bank[b] = np.maximum(0, np.minimum((x_mel - lower) / rise, (upper - x_mel) / fall))
        _BANK = bank
    return _BANK


def log_mel(x):
    x_in = x
    x = np.concatenate([x, np.zeros(max(0, 320000 - len(x)))])[:320000].astype(np.float64)
    y = x[1:] - 0.97 * x[:-1]
    padded = np.pad(y, 512, mode="reflect")
    window = np.zeros(1024)
    i = np.arange(800)
    window[112:912] = 0.5 - 0.5 * np.cos(2 * np.pi * i / 799)
    bank = mel_bank()
    frames = (len(padded) - 1024) // 320 + 1
    starts = 320 * np.arange(frames)
    segments = padded[starts[:, None] + np.arange(1024)[None, :]] * window
    power = np.abs(np.fft.rfft(segments, axis=1)[:, :512]) ** 2
    out = ((np.log(power @ bank.T + 1e-5) + 4.5) / 5).T
    # Frames wholly inside the zeros behind a short window are silent.
    given = len(x_in)
    if 319999 - given >= 513:
        out[:, starts >= given + 512] = SILENT
    return out


def round_half_away(x):
    return np.floor(np.abs(x) + 0.5) * np.sign(x)


def resample(x, target, source):
    """The windowed-sinc resampler evaluated directly for every output sample, in double precision."""
    n = len(x)
    if n == 0 or not source > 0 or abs(source - target) <= 0.01:
        return x.astype(np.float64)
    out_len = max(1, int(round_half_away(target / source * n)))
    low = min(source, target) / 2
    tw = max(400.0, 0.125 * low)
    m = max(2, int(np.ceil(source * 5.5 / (2 * tw))))
    cutoff = (low - (0.0 if source > target else tw / 2)) / source
    x = x.astype(np.float64)
    j = np.arange(2 * m)
    out = np.zeros(out_len)
    for first in range(0, out_len, 4096):
        k = np.arange(first, min(first + 4096, out_len))
        p = k / (target / source)
        i0 = np.floor(p)
        d = (p - i0)[:, None] + (m - 1 - j)[None, :]
        taps = np.where(np.abs(d) < m, (0.42 + 0.5 * np.cos(np.pi * d / m) + 0.08 * np.cos(2 * np.pi * d / m))
                        * 2 * cutoff * np.sinc(2 * cutoff * d), 0.0)
        taps /= taps.sum(axis=1)[:, None]
        index = i0.astype(np.int64)[:, None] - m + 1 + j[None, :]
        inside = (index >= 0) & (index < n)
        values = np.where(inside, x[np.clip(index, 0, n - 1)], 0.0)
        out[first:first + len(k)] = (values * taps).sum(axis=1)
    return out


def signal_features(v):
    """The classifier's features of one log-mel window (bands x frames); see AudioSignalFeatures.h."""
    v = v.astype(np.float32).astype(np.float64)
    bands, frames = v.shape
    active = np.where((v > float(SILENT) + 1e-4).any(axis=0))[0]
    n = max(active[-1] + 1 if len(active) else 0, 2)
    v = v[:, :n]
    e = np.maximum(np.exp(5.0 * v - 4.5) - 1e-5, 0.0)
    total = e.sum(axis=0)
    level = np.log(total + 1e-5)
    flatness = np.log(e + 1e-10).sum(axis=0) / bands - np.log(total / bands + 1e-10)
    centroid = (np.arange(bands)[:, None] * e).sum(axis=0) / (total + 1e-10) / bands
    low = e[:24].sum(axis=0) / (total + 1e-10)
    high = e[80:].sum(axis=0) / (total + 1e-10)
    contrast = np.maximum(0, v[1:-1] - 0.5 * (v[:-2] + v[2:])).sum(axis=0) / (bands - 2)
    flux = np.maximum(0, v[:, 1:] - v[:, :-1]).sum(axis=0) / bands
    a = v[:, 1:] - v[:, 1:].mean(axis=0)
    c = v[:, :-1] - v[:, :-1].mean(axis=0)
    correlation = (a * c).sum(axis=0) / (np.sqrt((a * a).sum(axis=0) * (c * c).sum(axis=0)) + 1e-9)
    stationarity = v.std(axis=1).mean()
    flux_mean, flux_spread = flux.mean(), flux.std()
    onsets = 0
    for i in range(1, len(flux) - 1):
        if flux[i] > flux_mean + flux_spread and flux[i] >= flux[i - 1] and flux[i] > flux[i + 1]:
            onsets += 1
    loud = np.sort(level)[int((n - 1) * 0.9)]
    pauses = np.count_nonzero(level < loud - np.log(100.0)) / n
    modulation = np.abs(np.fft.rfft((level - level.mean()).astype(np.float32))) ** 2
    freqs = np.arange(len(modulation)) * 100.0 / n
    def share(lo, hi):
        return modulation[(freqs >= lo) & (freqs < hi)].sum() / (modulation[(freqs >= 0.5) & (freqs < 20)].sum() + 1e-9)
    centred = flux - flux_mean
    zero = (centred * centred).sum()
    periodicity = 0.0
    for lag in range(25, min(100, len(centred) - 1) + 1):
        periodicity = max(periodicity, (centred[lag:] * centred[:-lag]).sum() / (zero + 1e-12))
    values = [level.mean(), level.std(), share(3, 6), flux_mean, flux_spread, onsets * 100.0 / n,
              flatness.mean(), contrast.mean(), stationarity, centroid.mean(), centroid.std(), low.mean(),
              high.mean(), pauses, correlation.mean(), share(1, 3), periodicity]
    return np.nan_to_num(np.array(values, dtype=np.float64), nan=0.0, posinf=0.0, neginf=0.0)


def frame_features(x, count):
    n = 2048
    window = 0.5 * (1 - np.cos(2 * np.pi * np.arange(n) / n))
    pitch = -np.ones(1024, dtype=int)
    for b in range(1, 1024):
        f = b * 23.4375
        if 55 <= f <= 5000:
            m = 12 * np.log2(f / 440) + 69
            pitch[b] = int(np.floor(m + 0.5)) % 12
    rows = []
    previous = np.zeros(1024)
    for i in range(count):
        spectrum = np.fft.rfft(x[512 * i:512 * i + n].astype(np.float64) * window)
        # Packed like the platform's real transform: twice the DFT, half-rate term in bin 0.
        magnitudes = 4 * np.abs(spectrum[:1024]) ** 2
        magnitudes[0] = 4 * (spectrum[0].real ** 2 + spectrum[1024].real ** 2)
        rise = np.maximum(magnitudes - previous, 0)
        chroma = np.zeros(12)
        for b in range(1, 1024):
            if pitch[b] >= 0:
                chroma[pitch[b]] += magnitudes[b]
        rows.append([magnitudes.sum(), magnitudes[1:7].sum(), magnitudes[13:150].sum(), magnitudes[256:1024].sum(),
                     rise.sum(), rise[13:150].sum(), *chroma])
        previous = magnitudes
    return np.array(rows)


def main():
    mode = sys.argv[1]
    samples = np.fromfile(sys.argv[2], dtype=np.float32)
    if mode == "logmel":
        result = log_mel(samples)
        out = sys.argv[3]
    elif mode == "signal":
        result = signal_features(log_mel(samples).astype(np.float32))
        out = sys.argv[3]
    elif mode == "resample":
        result = resample(samples, 32000, float(sys.argv[3]))
        out = sys.argv[4]
    elif mode == "window":
        result = log_mel(resample(samples, 32000, float(sys.argv[3])))
        out = sys.argv[4]
    else:
        result = frame_features(samples, int(sys.argv[3]))
        out = sys.argv[4]
    result.astype(np.float64).tofile(out)


if __name__ == "__main__":
    main()
