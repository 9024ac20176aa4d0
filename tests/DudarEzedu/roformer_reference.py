"""Independent float64 NumPy pass of the mel-band network, and the tiny weight
files the C++ tests load. Writes into the folder given as the first argument."""
import json
import math
import struct
import sys

import numpy as np


def write_safetensors(path, tensors, header_extra=None):
    header = {}
    blobs = []
    offset = 0
    for key, (dtype, array) in tensors.items():
        raw = array.tobytes()
        header[key] = {"dtype": dtype, "shape": list(array.shape), "data_offsets": [offset, offset + len(raw)]}
        blobs.append(raw)
        offset += len(raw)
    if header_extra:
        header.update(header_extra)
    text = json.dumps(header).encode()
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for b in blobs:
            f.write(b)


def to_bf16_bits(values):
    bits = values.astype(np.float32).view(np.uint32).astype(np.uint64)
    rounded = (bits + 0x7FFF + ((bits >> 16) & 1)) >> 16
    return rounded.astype(np.uint16)


def from_bf16_bits(bits):
    return (bits.astype(np.uint32) << 16).view(np.float32).astype(np.float64)


def mel_layout(n_fft, num_bands, sr):
    n = n_fft // 2
    f = sr * np.arange(n + 1) / n_fft
    lin = 200.0 / 3.0
    brk = 1000.0 / lin
    step = math.log(6.4) / 27.0
    to_mel = lambda hz: hz / lin if hz < 1000.0 else brk + math.log(hz / 1000.0) / step
    to_hz = lambda m: m * 200.0 / 3.0 if m < brk else 1000.0 * math.exp((m - brk) * step)
    mel_max = to_mel(sr / 2.0)
    h = [to_hz(mel_max * k / (num_bands + 1)) for k in range(num_bands + 2)]
    w = np.zeros((num_bands, n + 1), dtype=np.float32)
    for i in range(num_bands):
        lo, mid, hi = h[i], h[i + 1], h[i + 2]
        for j in range(n + 1):
            v = 0.0
            if lo <= f[j] <= mid and lo < mid:
                v = (f[j] - lo) / (mid - lo)
            elif mid < f[j] <= hi and mid < hi:
                v = (hi - f[j]) / (hi - mid)
            w[i, j] = v
    if w[0, 0] == 0:
        w[0, 0] = w[0, 1] * np.float32(0.25)
    if w[-1, n] == 0:
        w[-1, n] = w[-1, n - 1] * np.float32(0.25)
    member = w > 0
    idx = []
    for i in range(num_bands):
        for j in np.nonzero(member[i])[0]:
            idx += [2 * j, 2 * j + 1]
    counts = np.zeros(2 * (n + 1))
    for r in idx:
        counts[r] += 1
    band_dims = [4 * int(member[i].sum()) for i in range(num_bands)]
    return np.array(idx), counts, band_dims


def hann(n):
    i = np.arange(n)
    return 0.5 * (1 - np.cos(2 * np.pi * i / n))


def stft(x, n_fft, hop, win):
    pad = n_fft // 2
    xp = np.pad(x, ((0, 0), (pad, pad)))
    T = (xp.shape[1] - n_fft) // hop + 1
    frames = np.stack([xp[:, t * hop:t * hop + n_fft] * win for t in range(T)], axis=1)
    return np.fft.rfft(frames, axis=-1)  # [rows, T, F]


def istft(spec, n_fft, hop, win, length):
    rows, T, F = spec.shape
    frames = np.fft.irfft(spec, n=n_fft, axis=-1) * win
    Q = length + 2 * (n_fft // 2)
    out = np.zeros((rows, Q))
    energy = np.zeros(Q)
    for t in range(T):
        s = t * hop
        if Q - s - n_fft < 0:
            continue
        out[:, s:s + n_fft] += frames[:, t]
        energy[s:s + n_fft] += win ** 2
    out /= np.maximum(energy, 1e-6)
    pad = n_fft // 2
    return out[:, pad:pad + length]


def rms(x, g):
    norm = np.maximum(np.sqrt((x ** 2).sum(-1, keepdims=True)), 1e-12)
    return x / norm * math.sqrt(x.shape[-1]) * g


def linear(x, p, key, bias=True):
    y = x @ p[key + ".weight"].T
    return y + p[key + ".bias"] if bias else y


def erf(x):
    return np.vectorize(math.erf)(x)


def transformer(x, p, pre, heads, dim_head):
    a = pre + ".layers.0.0"
    xn = rms(x, p[a + ".norm.gamma"])
    N, S, _ = x.shape
    q = linear(xn, p, a + ".to_q", False).reshape(N, S, heads, dim_head)
    k = linear(xn, p, a + ".to_k", False).reshape(N, S, heads, dim_head)
    v = linear(xn, p, a + ".to_v", False).reshape(N, S, heads, dim_head)
    freqs = p[a + ".rotary_embed.freqs"]
    theta = np.arange(S)[:, None] * freqs[None, :]
    c = np.repeat(np.cos(theta), 2, axis=-1)[None, :, None, :]
    s = np.repeat(np.sin(theta), 2, axis=-1)[None, :, None, :]

    def rot(t):
        r = np.empty_like(t)
        r[..., 0::2] = -t[..., 1::2]
        r[..., 1::2] = t[..., 0::2]
        return t * c + r * s

    q, k = rot(q), rot(k)
    q, k, v = (t.transpose(0, 2, 1, 3) for t in (q, k, v))
    scores = (q / math.sqrt(dim_head)) @ k.transpose(0, 1, 3, 2)
    scores = np.exp(scores - scores.max(-1, keepdims=True))
    scores /= scores.sum(-1, keepdims=True)
    o = scores @ v
    gates = 1 / (1 + np.exp(-linear(xn, p, a + ".to_gates")))
    o = o * gates.transpose(0, 2, 1)[..., None]
    o = o.transpose(0, 2, 1, 3).reshape(N, S, heads * dim_head)
    x = x + o @ p[a + ".to_out.weight"].T
    f = pre + ".layers.0.1"
    h = linear(rms(x, p[f + ".net.0.gamma"]), p, f + ".net.1")
    h = h * (1 + erf(h / math.sqrt(2))) / 2
    x = x + linear(h, p, f + ".net.4")
    return rms(x, p[pre + ".norm.gamma"])


def forward(x, p, cfg):
    n_fft, hop = cfg["nFFT"], cfg["hop"]
    B, C, L = x.shape
    win = hann(n_fft)
    idx, counts, band_dims = mel_layout(n_fft, cfg["bands"], 44100.0)
    S = stft(x.reshape(B * C, L), n_fft, hop, win)  # [B*C, T, F]
    T, F = S.shape[1], S.shape[2]
    S = S.reshape(B, C, T, F).transpose(0, 3, 1, 2)  # [B, F, C, T]
    X = np.stack([S.real, S.imag], -1).reshape(B, 2 * F, T, 2)
    g = X[:, idx].transpose(0, 2, 1, 3).reshape(B, T, -1)
    off = 0
    bands = []
    for i, bd in enumerate(band_dims):
        sl = g[..., off:off + bd]
        off += bd
        pre = "band_split.to_features.%d" % i
        bands.append(linear(rms(sl, p[pre + ".0.gamma"]), p, pre + ".1"))
    H = np.stack(bands, 2)  # [B, T, nb, dim]
    nb, dim = H.shape[2], H.shape[3]
    outs = []
    for l in range(cfg["depth"]):
        if cfg["skip"]:
            for o in outs:
                H = H + o
        h = H.transpose(0, 2, 1, 3).reshape(B * nb, T, dim)
        h = transformer(h, p, "layers.%d.0" % l, cfg["heads"], cfg["dimHead"]).reshape(B, nb, T, dim)
        h = h.transpose(0, 2, 1, 3).reshape(B * T, nb, dim)
        H = transformer(h, p, "layers.%d.1" % l, cfg["heads"], cfg["dimHead"]).reshape(B, T, nb, dim)
        if cfg["skip"]:
            outs.append(H)
    results = []
    G = len(idx)
    for s in range(max(cfg["stems"], 1)):
        parts = []
        for i, bd in enumerate(band_dims):
            pre = "mask_estimators.%d.to_freqs.%d.0" % (s, i)
            y = np.tanh(linear(H[:, :, i], p, pre + ".0"))
            for k in range(1, cfg["maskDepth"]):
                y = np.tanh(linear(y, p, pre + ".%d" % (2 * k)))
            y = linear(y, p, pre + ".%d" % (2 * cfg["maskDepth"]))
            parts.append(y[..., :bd] / (1 + np.exp(-y[..., bd:])))
        M = np.concatenate(parts, -1).reshape(B, T, G, 2).transpose(0, 2, 1, 3)  # [B, G, T, 2]
        acc = np.zeros((B, 2 * F, T, 2))
        for gi, r in enumerate(idx):
            acc[:, r] += M[:, gi]
        acc /= np.maximum(counts, 1)[None, :, None, None]
        YR = X[..., 0] * acc[..., 0] - X[..., 1] * acc[..., 1]
        YI = X[..., 0] * acc[..., 1] + X[..., 1] * acc[..., 0]
        Y = (YR + 1j * YI).reshape(B, F, 2, T).transpose(0, 2, 3, 1).reshape(B * 2, T, F)
        results.append(istft(Y, n_fft, hop, win, L).reshape(B, 2, L))
    return results


def make_weights(cfg, rng):
    dim, heads, dh = cfg["dim"], cfg["heads"], cfg["dimHead"]
    _, _, band_dims = mel_layout(cfg["nFFT"], cfg["bands"], 44100.0)
    hmlp = dim * 4
    w = {}

    def lin(key, out, inp, bias=True, stored=None):
        w[(stored or key) + ".weight"] = rng.normal(0, 1 / math.sqrt(inp), (out, inp))
        if bias:
            w[key + ".bias"] = rng.normal(0, 0.1, (out,))

    for i, bd in enumerate(band_dims):
        pre = "band_split.to_features.%d" % i
        w[pre + ".0.gamma"] = 1 + rng.normal(0, 0.1, (bd,))
        lin(pre + ".1", dim, bd)
    for l in range(cfg["depth"]):
        for t in range(2):
            pre = "layers.%d.%d" % (l, t)
            a = pre + ".layers.0.0"
            w[a + ".norm.gamma"] = 1 + rng.normal(0, 0.1, (dim,))
            w[a + ".rotary_embed.freqs"] = 1.0 / (10000 ** (np.arange(0, dh, 2) / dh))
            for name in ("to_q", "to_k", "to_v"):
                lin(a + "." + name, heads * dh, dim, False)
            lin(a + ".to_gates", heads, dim)
            w[a + ".to_out.0.weight"] = rng.normal(0, 1 / math.sqrt(heads * dh), (dim, heads * dh))
            f = pre + ".layers.0.1"
            w[f + ".net.0.gamma"] = 1 + rng.normal(0, 0.1, (dim,))
            lin(f + ".net.1", dim * 4, dim)
            lin(f + ".net.4", dim, dim * 4)
            w[pre + ".norm.gamma"] = 1 + rng.normal(0, 0.1, (dim,))
    for s in range(max(cfg["stems"], 1)):
        for i, bd in enumerate(band_dims):
            pre = "mask_estimators.%d.to_freqs.%d.0" % (s, i)
            lin(pre + ".0", hmlp, dim)
            for k in range(1, cfg["maskDepth"]):
                lin(pre + ".%d" % (2 * k), hmlp, hmlp)
            lin(pre + ".%d" % (2 * cfg["maskDepth"]), 2 * bd, hmlp)
    return w


def main():
    out = sys.argv[1]
    cfg = json.loads(sys.argv[2])
    rng = np.random.default_rng(cfg.get("seed", 1))
    weights = make_weights(cfg, rng)
    tensors = {}
    used = {}
    for key, value in weights.items():
        if cfg["dtype"] == "BF16":
            bits = to_bf16_bits(value)
            tensors[key] = ("BF16", bits)
            used[key] = from_bf16_bits(bits)
        else:
            v32 = value.astype(np.float32)
            tensors[key] = ("F32", v32)
            used[key] = v32.astype(np.float64)
    write_safetensors(out + "/weights.safetensors", tensors)
    params = {k.replace("to_out.0.weight", "to_out.weight"): v for k, v in used.items()}
    L = cfg["length"]
    t = np.arange(L) / 44100.0
    noise = np.random.default_rng(7).normal(0, 0.1, (2, L))
    x = np.stack([0.5 * np.sin(2 * np.pi * 440 * t), 0.3 * np.sin(2 * np.pi * 1250 * t + 0.5)]) + noise
    x = x.astype(np.float32)
    x.tofile(out + "/input.f32")
    results = forward(x.astype(np.float64)[None], params, cfg)
    np.stack(results).astype(np.float64).tofile(out + "/expected.f64")


if __name__ == "__main__":
    main()
