"""Independent overlap-add of a chunked separation. Each chunk's stems are the
same fixed functions of the chunk as the C++ test's backend uses."""
import sys

import numpy as np


def stems_of(chunk):
    j = np.arange(chunk.shape[1])
    return {"other": chunk * 0.5 + 0.001 * j, "vocals": chunk ** 2}


def main():
    folder, W, hop, fade_kind = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    x = np.fromfile(folder + "/mixture.f32", dtype=np.float32).astype(np.float64).reshape(2, -1)
    n = x.shape[1]
    starts = [0]
    while starts[-1] + hop + W < n:
        starts.append(starts[-1] + hop)
    starts.append(n - W)
    ov = W - hop
    c = min(W, ov)
    t = np.arange(c) / (c - 1)
    fade = t if fade_kind == "linear" else np.sqrt((1 - np.cos(np.pi * t)) * 0.5)
    fade = fade.astype(np.float32).astype(np.float64)
    acc = {}
    weights = np.zeros(n)
    for k, s in enumerate(starts):
        w = np.ones(W)
        if ov > 1:
            if k != 0:
                w[:c] = fade
            if k != len(starts) - 1:
                w[W - c:] = np.minimum(w[W - c:], fade[::-1])
        for name, out in stems_of(x[:, s:s + W].astype(np.float32).astype(np.float64)).items():
            acc.setdefault(name, np.zeros((2, n)))[:, s:s + W] += out * w
        weights[s:s + W] += w
    result = np.stack([np.where(weights > 1e-6, acc[k] / weights, 0) for k in ("other", "vocals")])
    result.tofile(folder + "/expected.f64")


if __name__ == "__main__":
    main()
