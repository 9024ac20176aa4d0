"""Independent stem measures over a float32 stereo stem and mixture, printed
one per line in the order the C++ test reads them."""
import sys

import numpy as np

N, H = 2048, 512


def mags(x):
    n = len(x)
    c = -(-n // H)
    frames = c + 1
    padded = np.zeros(max(n + N, N + c * H, N))
    padded[N // 2:N // 2 + n] = x
    w = (0.5 * (1 - np.cos(np.float32(6.283185) * np.arange(N, dtype=np.float32) / np.float32(N)))).astype(np.float32)
    rows = [np.abs(np.fft.rfft(padded[i * H:i * H + N] * w)) for i in range(frames)]
    return np.array(rows)


def mean_square(ch):
    return float(np.mean(ch.astype(np.float64) ** 2))


def energies(ch):
    c = ch.shape[1]
    n = (c - N) // H + 1
    return np.array([np.sum(ch[:, H * j:H * j + N].astype(np.float64) ** 2) / (N * ch.shape[0]) for j in range(n)])


def onsets(e):
    m = e.max()
    f = np.zeros(len(e), bool)
    if m > 1e-20:
        f[1:] = np.diff(e) > 0.02 * m
    return f


def transient(s, r):
    es, er = energies(s), energies(r)
    n = min(len(es), len(er))
    o_r, o_s, m = onsets(er), onsets(es), es.max()
    considered = matched = 0
    for i in range(n):
        if o_r[i] and m > 1e-20 and es[i] > 0.01 * m:
            considered += 1
            matched += bool(o_s[max(i - 1, 0):min(i + 1, n - 1) + 1].any())
    return matched / considered if considered else 0.6


def main():
    folder = sys.argv[1]
    stem = np.fromfile(folder + "/stem.f32", dtype=np.float32).reshape(2, -1)
    mix = np.fromfile(folder + "/mixture.f32", dtype=np.float32).reshape(2, -1)
    s64 = stem.astype(np.float64)
    ms, mm = mags(stem[0]), mags(mix[0])
    active = (ms >= 0.25 * mm) & (mm - 1e-7 >= 0)
    total = mm[active].sum()
    shared = np.minimum(ms, mm)[active].sum()
    e = energies(stem)
    p = np.sort(e)[min(len(e) - 1, int(0.95 * len(e)))]
    d = ms[1:] - ms[:-1]
    flux = min(np.maximum(d, 0).sum() / ms[1:].sum() / 0.2, 1)
    m = (ms + 1e-10)[:, 1:]
    flat = np.mean(np.exp(np.mean(np.log(m), axis=1)) / np.mean(m, axis=1))
    out = [
        mean_square(stem),
        10 * np.log10(mean_square(stem) / mean_square(mix)),
        transient(stem, mix),
        np.sum(s64[0] * s64[1]) / np.sqrt(np.sum(s64[0] ** 2) * np.sum(s64[1] ** 2)),
        min(shared / total, 1),
        np.count_nonzero(e >= 10 ** (-35 / 10) * p) / len(e),
        flux,
        min(max((0.35 - flat) / 0.33, 0), 1),
        min(flat / 0.35, 1),
    ]
    print("\n".join(repr(float(v)) for v in out))


main()
