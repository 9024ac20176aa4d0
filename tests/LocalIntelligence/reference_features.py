#!/usr/bin/env python3
"""Reference values for the audio features, computed plainly with NumPy in double precision.

  reference_features.py logmel IN.f32 OUT.f32
      IN: mono samples at 32 kHz (one window). OUT: 128 x 1000 log-mel values, band-major.
  reference_features.py frames IN.f32 FRAMES OUT.f32
      IN: mono samples at 48 kHz. OUT: per frame energy, low, mid, high, flux, midFlux, then 12 chroma.
"""
import sys

import numpy as np


def mel(f):
    return 1127.0 * np.log(1.0 + f / 700.0)


def log_mel(x):
    x = np.concatenate([x, np.zeros(max(0, 320000 - len(x)))])[:320000].astype(np.float64)
    y = x[1:] - 0.97 * x[:-1]
    padded = np.pad(y, 512, mode="reflect")
    window = np.zeros(1024)
    i = np.arange(800)
    window[112:912] = 0.5 - 0.5 * np.cos(2 * np.pi * i / 799)
    step = mel(15000.0) / 129
    edges = np.arange(130) * step
    x_mel = mel(31.25 * np.arange(512))
    bank = np.zeros((128, 512))
    for b in range(128):
        lower, centre, upper = edges[b], edges[b + 1], edges[b + 2]
        rise = max(centre - lower, 1e-20)
        fall = max(upper - centre, 1e-20)
        bank[b] = np.maximum(0, np.minimum((x_mel - lower) / rise, (upper - x_mel) / fall))
    frames = (len(padded) - 1024) // 320 + 1
    out = np.zeros((128, frames))
    for f in range(frames):
        spectrum = np.fft.fft(padded[320 * f:320 * f + 1024] * window)
        power = np.abs(spectrum[:512]) ** 2
        out[:, f] = (np.log(bank @ power + 1e-5) + 4.5) / 5
    return out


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
    else:
        result = frame_features(samples, int(sys.argv[3]))
        out = sys.argv[4]
    result.astype(np.float64).tofile(out)


if __name__ == "__main__":
    main()
