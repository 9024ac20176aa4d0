#!/usr/bin/python3
"""Calibrates the shipped audio classifier on generated material and writes its weight file.

The classifier is our own: a small network over signal features of one log-mel
window (audio_features.signal_features), not a trained audio network. Its six
outputs are the content scores speech, singing, music, effects, ambience and
percussion.

  audio_classifier.py train MODEL_FOLDER [MANIFEST]
      writes MODEL_FOLDER/model.json, puts the folder's digest into the manifest, prints the held-out table
  audio_classifier.py heldout OUT_FOLDER      writes the held-out clips as 32 kHz WAV files (kind-n.wav)

Material: espeak-ng speech in English and German, synthesized music with and
without a singing voice, percussion loops, and noise textures for effects and
ambience, 3 seconds each at 32 kHz. Everything is drawn from fixed seeds, so
the weights are reproduced exactly.
"""
import json
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import audio_features  # noqa: E402

RATE = 32000
SECONDS = 3.0
SCORES = ["speech", "singing", "music", "effects", "ambience", "percussion"]
# The class index of each score in the model's 527 logits.
CLASS_INDICES = [0, 27, 137, 388, 283, 161]
KINDS = {
    # kind: labels (speech, singing, music, effects, ambience, percussion)
    "speech": [1, 0, 0, 0, 0, 0],
    "music": [0, 0, 1, 0, 0, 0],
    "song": [0, 1, 1, 0, 0, 0],
    "percussion": [0, 0, 1, 0, 0, 1],
    "effects": [0, 0, 0, 1, 0, 0],
    "ambience": [0, 0, 0, 0, 1, 0],
}

SENTENCES_EN = [
    "The quick brown fox jumps over the lazy dog near the river bank.",
    "Please remember to bring the contracts to the meeting on Thursday.",
    "We shipped the final version of the spot to the client this morning.",
    "Nobody expected the weather to turn so cold in the middle of May.",
    "Our new product keeps your kitchen clean with almost no effort at all.",
    "The train to Hamburg leaves from platform seven at half past nine.",
    "She opened the window and listened to the children playing outside.",
    "If you call now, you get a second set completely free of charge.",
    "The committee will publish its findings at the end of the year.",
    "He told me the story twice, and each time it was a little longer.",
    "Turn left at the bakery and walk straight until you see the church.",
    "This season, discover the taste of fresh mountain herbs and honey.",
    "The engineers checked every cable before the concert started.",
    "Tomorrow will be sunny in the south with light winds from the west.",
    "I never thought a small decision could change so many things.",
    "The museum is open every day except Monday from ten until six.",
]
SENTENCES_DE = [
    "Der schnelle braune Fuchs springt über den faulen Hund am Flussufer.",
    "Bitte denken Sie daran, die Verträge zur Sitzung am Donnerstag mitzubringen.",
    "Wir haben die endgültige Fassung des Spots heute früh an den Kunden geschickt.",
    "Niemand hat erwartet, dass es mitten im Mai so kalt werden würde.",
    "Unser neues Produkt hält Ihre Küche fast ohne Mühe sauber.",
    "Der Zug nach Hamburg fährt um halb zehn von Gleis sieben ab.",
    "Sie öffnete das Fenster und hörte den Kindern beim Spielen zu.",
    "Wenn Sie jetzt anrufen, erhalten Sie ein zweites Set völlig kostenlos.",
    "Der Ausschuss wird seine Ergebnisse am Ende des Jahres veröffentlichen.",
    "Er hat mir die Geschichte zweimal erzählt, jedes Mal etwas länger.",
    "Biegen Sie an der Bäckerei links ab und gehen Sie geradeaus bis zur Kirche.",
    "Entdecken Sie in dieser Saison den Geschmack frischer Bergkräuter und Honig.",
    "Die Techniker prüften jedes Kabel, bevor das Konzert begann.",
    "Morgen wird es im Süden sonnig bei schwachem Wind aus West.",
    "Ich hätte nie gedacht, dass eine kleine Entscheidung so viel verändert.",
    "Das Museum ist täglich außer montags von zehn bis achtzehn Uhr geöffnet.",
]
VOICES_EN = ["en", "en-us", "en+f3", "en+m3", "en-gb-x-rp", "en+f2"]
VOICES_DE = ["de", "de+f3", "de+m2", "de+f2"]


def level(x, rng, low=-30, high=-8):
    peak = np.max(np.abs(x)) + 1e-9
    return x / peak * 10 ** (rng.uniform(low, high) / 20)


def espeak(text, voice, speed, pitch, folder):
    path = os.path.join(folder, "say.wav")
    subprocess.run(["espeak-ng", "-v", voice, "-s", str(speed), "-p", str(pitch), "-w", path, text], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with wave.open(path) as w:
        rate = w.getframerate()
        data = np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16).astype(np.float64) / 32768
    t = np.arange(int(len(data) * RATE / rate)) * rate / RATE
    return np.interp(t, np.arange(len(data)), data)


def speech(rng, sentences, folder):
    n = int(RATE * SECONDS)
    out = np.zeros(0)
    while len(out) < n:
        english = rng.random() < 0.5
        text = sentences["en" if english else "de"][rng.integers(len(sentences["en" if english else "de"]))]
        voice = rng.choice(VOICES_EN if english else VOICES_DE)
        out = np.concatenate([out, espeak(text, voice, int(rng.integers(130, 200)), int(rng.integers(30, 70)), folder),
                              np.zeros(int(RATE * rng.uniform(0.05, 0.3)))])
    start = int(rng.integers(0, max(1, len(out) - n)))
    x = out[start:start + n]
    if rng.random() < 0.3:  # a little room noise under the voice
        x = x + rng.normal(0, 0.003, n)
    return x


def tone(freq, t, partials, decay, rng):
    x = np.zeros_like(t)
    for k in range(1, partials + 1):
        x += rng.uniform(0.3, 1.0) / k * np.sin(2 * np.pi * freq * k * t + rng.uniform(0, 6.28))
    return x * np.exp(-decay * t)


def music(rng, with_voice=False, with_drums=False):
    n = int(RATE * SECONDS)
    t = np.arange(n) / RATE
    x = np.zeros(n)
    root = 110 * 2 ** (rng.integers(0, 12) / 12)
    beat = 60 / rng.uniform(70, 150)
    scale = [0, 2, 4, 5, 7, 9, 11, 12]
    style = rng.integers(3)
    pos = 0.0
    while pos < SECONDS:
        start = int(pos * RATE)
        length = int(beat * RATE * rng.choice([1, 2]))
        seg = np.arange(min(length * 2, n - start)) / RATE
        if style == 0:  # plucked chords
            for step in (0, 4, 7):
                x[start:start + len(seg)] += tone(root * 2 ** ((scale[rng.integers(8)] + step) / 12), seg, 6, 3, rng)
        elif style == 1:  # sustained pad with a melody
            x[start:start + len(seg)] += 0.5 * tone(root * 2, seg, 4, 0.5, rng)
            x[start:start + len(seg)] += tone(root * 4 * 2 ** (scale[rng.integers(8)] / 12), seg, 3, 1.5, rng)
        else:  # bass and arpeggio
            x[start:start + len(seg)] += tone(root / 2, seg, 5, 2, rng)
            for k in range(4):
                s = start + int(k * beat / 4 * RATE)
                if s < n:
                    seg2 = np.arange(min(int(beat / 2 * RATE), n - s)) / RATE
                    x[s:s + len(seg2)] += 0.6 * tone(root * 2 * 2 ** (scale[rng.integers(8)] / 12), seg2, 4, 6, rng)
        pos += length / RATE
    if with_drums:
        x = x / (np.max(np.abs(x)) + 1e-9) + 0.8 * drums(rng, beat)
    if with_voice:
        x = x / (np.max(np.abs(x)) + 1e-9) + 1.2 * singing(rng, root, beat)
    return x


def singing(rng, root, beat):
    n = int(RATE * SECONDS)
    t = np.arange(n) / RATE
    out = np.zeros(n)
    pos = 0.0
    formants = [(700, 1200), (400, 2000), (300, 2300), (500, 900)]
    while pos < SECONDS:
        length = beat * rng.choice([1, 2, 3])
        start, end = int(pos * RATE), min(n, int((pos + length) * RATE))
        seg = t[start:end] - pos
        f0 = root * 2 * 2 ** (rng.choice([0, 2, 4, 5, 7, 9]) / 12)
        vibrato = 1 + 0.01 * np.sin(2 * np.pi * 5.5 * seg)
        phase = 2 * np.pi * f0 * np.cumsum(vibrato) / RATE
        f1, f2 = formants[rng.integers(len(formants))]
        voice = np.zeros_like(seg)
        for k in range(1, 30):
            fk = f0 * k
            if fk > 8000:
                break
            gain = np.exp(-((fk - f1) / 150) ** 2) + 0.5 * np.exp(-((fk - f2) / 200) ** 2) + 0.05 / k
            voice += gain * np.sin(k * phase)
        envelope = np.minimum(1, np.minimum(seg / 0.05, (length - seg) / 0.08))
        out[start:end] += voice * np.clip(envelope, 0, 1)
        pos += length + rng.uniform(0, 0.15)
    return out / (np.max(np.abs(out)) + 1e-9)


def drums(rng, beat):
    n = int(RATE * SECONDS)
    out = np.zeros(n)
    step = beat / 2
    pattern = rng.integers(0, 3, size=8)
    i = 0
    pos = 0.0
    while pos < SECONDS:
        s = int(pos * RATE)
        hit = pattern[i % 8]
        if hit == 0:  # kick
            seg = np.arange(min(int(0.25 * RATE), n - s)) / RATE
            out[s:s + len(seg)] += np.sin(2 * np.pi * (50 + 100 * np.exp(-seg * 30)) * seg) * np.exp(-seg * 12)
        elif hit == 1:  # snare
            seg = np.arange(min(int(0.2 * RATE), n - s)) / RATE
            out[s:s + len(seg)] += (rng.normal(0, 0.5, len(seg)) + 0.5 * np.sin(2 * np.pi * 190 * seg)) * np.exp(-seg * 20)
        hat = np.arange(min(int(0.05 * RATE), n - s)) / RATE
        noise = rng.normal(0, 0.3, len(hat))
        out[s:s + len(hat)] += np.diff(np.concatenate([[0], noise])) * np.exp(-hat * 80)
        pos += step
        i += 1
    return out


def lowpass(x, alpha):
    y = np.zeros_like(x)
    acc = 0.0
    for i in range(len(x)):
        acc += alpha * (x[i] - acc)
        y[i] = acc
    return y


def filtered_noise(rng, n, colour):
    white = rng.normal(0, 1, n)
    spectrum = np.fft.rfft(white)
    f = np.arange(len(spectrum)) + 1
    spectrum /= f ** colour
    return np.fft.irfft(spectrum, n)


def effects(rng):
    n = int(RATE * SECONDS)
    t = np.arange(n) / RATE
    kind = rng.integers(5)
    x = np.zeros(n)
    if kind == 0:  # impacts
        for _ in range(rng.integers(1, 4)):
            s = int(rng.uniform(0, SECONDS - 0.5) * RATE)
            seg = np.arange(n - s) / RATE
            x[s:] += filtered_noise(rng, n - s, rng.uniform(0, 0.8)) * np.exp(-seg * rng.uniform(4, 15))
    elif kind == 1:  # whoosh
        sweep = np.exp(-((t - rng.uniform(0.8, 2.2)) / rng.uniform(0.3, 0.7)) ** 2)
        x = filtered_noise(rng, n, 0.5) * sweep
    elif kind == 2:  # alarm or siren
        f = rng.uniform(500, 1200) * (1 + 0.3 * np.sin(2 * np.pi * rng.uniform(0.5, 3) * t))
        x = np.sign(np.sin(2 * np.pi * np.cumsum(f) / RATE)) * 0.5
        x = lowpass(x, 0.3) if rng.random() < 0.5 else x
    elif kind == 3:  # glass and metal: inharmonic decaying partials
        for _ in range(rng.integers(1, 3)):
            s = int(rng.uniform(0, SECONDS - 1) * RATE)
            seg = np.arange(n - s) / RATE
            base = rng.uniform(800, 3000)
            for ratio in (1, 2.76, 5.40, 8.93):
                x[s:] += np.sin(2 * np.pi * base * ratio * seg) * np.exp(-seg * rng.uniform(3, 8)) / ratio
    else:  # engine
        f0 = rng.uniform(30, 80) * (1 + 0.4 * t / SECONDS)
        phase = 2 * np.pi * np.cumsum(f0) / RATE
        x = np.sign(np.sin(phase)) * 0.5 + 0.3 * filtered_noise(rng, n, 1.0) * (1 + np.sin(phase))
    return x


def ambience(rng):
    n = int(RATE * SECONDS)
    t = np.arange(n) / RATE
    kind = rng.integers(4)
    if kind == 0:  # room tone
        x = filtered_noise(rng, n, rng.uniform(0.8, 1.4))
    elif kind == 1:  # wind
        x = filtered_noise(rng, n, 1.0) * (1 + 0.6 * np.sin(2 * np.pi * rng.uniform(0.1, 0.4) * t))
    elif kind == 2:  # rain: steady hiss and dense drops
        x = 0.5 * filtered_noise(rng, n, 0.3)
        drops = rng.random(n) < 0.002
        x += np.convolve(drops * rng.normal(0, 1, n), np.exp(-np.arange(200) / 40), mode="same")
    else:  # distant traffic
        x = filtered_noise(rng, n, 1.6) * (1 + 0.3 * np.sin(2 * np.pi * 0.2 * t))
    return x


def clip(kind, rng, sentences, folder):
    if kind == "speech":
        x = speech(rng, sentences, folder)
    elif kind == "music":
        x = music(rng, with_drums=rng.random() < 0.3)
    elif kind == "song":
        x = music(rng, with_voice=True, with_drums=rng.random() < 0.3)
    elif kind == "percussion":
        x = drums(rng, 60 / rng.uniform(80, 160))
    elif kind == "effects":
        x = effects(rng)
    else:
        x = ambience(rng)
    return level(x[:int(RATE * SECONDS)], rng).astype(np.float32)


def material(split):
    """(kind, samples) pairs; training and held-out sets differ in seed and sentences."""
    training = split == "train"
    rng = np.random.default_rng(20260 if training else 91731)
    sentences = {"en": SENTENCES_EN[:12] if training else SENTENCES_EN[12:],
                 "de": SENTENCES_DE[:12] if training else SENTENCES_DE[12:]}
    counts = {"speech": 140, "music": 100, "song": 60, "percussion": 50, "effects": 110, "ambience": 70} if training \
        else {"speech": 20, "music": 10, "song": 6, "percussion": 6, "effects": 14, "ambience": 8}
    with tempfile.TemporaryDirectory() as folder:
        for kind, count in counts.items():
            for _ in range(count):
                yield kind, clip(kind, rng, sentences, folder)


def features_of(samples):
    return audio_features.signal_features(audio_features.log_mel(samples).astype(np.float32))


def train(x, y, hidden=24, steps=4000, seed=5):
    rng = np.random.default_rng(seed)
    mean = x.mean(axis=0)
    scale = x.std(axis=0) + 1e-6
    z = (x - mean) / scale
    w1 = rng.normal(0, 0.3, (hidden, z.shape[1]))
    b1 = np.zeros(hidden)
    w2 = rng.normal(0, 0.3, (y.shape[1], hidden))
    b2 = np.zeros(y.shape[1])
    params = [w1, b1, w2, b2]
    moments = [np.zeros_like(p) for p in params]
    squares = [np.zeros_like(p) for p in params]
    for step in range(1, steps + 1):
        h = np.maximum(z @ w1.T + b1, 0)
        logits = h @ w2.T + b2
        p = 1 / (1 + np.exp(-logits))
        d_logits = (p - y) / len(z)
        grads = [None, None, d_logits.T @ h, d_logits.sum(axis=0)]
        d_h = (d_logits @ w2) * (h > 0)
        grads[0] = d_h.T @ z + 1e-4 * w1
        grads[1] = d_h.sum(axis=0)
        for i, (param, grad) in enumerate(zip(params, grads)):
            moments[i] = 0.9 * moments[i] + 0.1 * grad
            squares[i] = 0.999 * squares[i] + 0.001 * grad * grad
            param -= 0.01 * (moments[i] / (1 - 0.9 ** step)) / (np.sqrt(squares[i] / (1 - 0.999 ** step)) + 1e-8)
    return mean, scale, w1, b1, w2, b2


def predict(model, x):
    mean, scale, w1, b1, w2, b2 = model
    h = np.maximum(((x - mean) / scale) @ w1.T + b1, 0)
    return 1 / (1 + np.exp(-(h @ w2.T + b2)))


def model_json(model):
    mean, scale, w1, b1, w2, b2 = model
    def floats(a):
        return [float(np.float32(v)) for v in np.asarray(a).ravel()]
    return {
        "format": "tarvello-inference-1",
        "input": {"name": "log_mel", "bands": 128},
        "output": {"name": "logits", "classes": 527, "fill": -9.0},
        "layers": [
            {"op": "signalFeatures"},
            {"op": "standardize", "mean": floats(mean), "scale": floats(scale)},
            {"op": "dense", "in": w1.shape[1], "out": w1.shape[0], "weights": floats(w1), "bias": floats(b1)},
            {"op": "relu"},
            {"op": "dense", "in": w2.shape[1], "out": w2.shape[0], "weights": floats(w2), "bias": floats(b2)},
        ],
        "classIndices": CLASS_INDICES,
    }


def table(kinds, scores):
    lines = ["kind        n   " + "  ".join(f"{s:>10}" for s in SCORES)]
    for kind in KINDS:
        rows = scores[np.array(kinds) == kind]
        if len(rows):
            lines.append(f"{kind:<10} {len(rows):>3}   " + "  ".join(f"{v:>10.3f}" for v in rows.mean(axis=0)))
    return "\n".join(lines)


def folder_digest(folder):
    """SHA-256 over the folder's visible files: relative path, 0x00, contents, 0x00 each, in path order."""
    import hashlib
    entries = []
    for root, dirs, files in os.walk(folder):
        dirs[:] = [d for d in dirs if not d.startswith(".")]
        for name in files:
            if not name.startswith("."):
                path = os.path.join(root, name)
                entries.append((os.path.relpath(path, folder).encode(), path))
    digest = hashlib.sha256()
    for relative, path in sorted(entries):
        digest.update(relative + b"\0")
        with open(path, "rb") as f:
            digest.update(f.read())
        digest.update(b"\0")
    return digest.hexdigest()


def main():
    command, target = sys.argv[1], sys.argv[2]
    if command == "heldout":
        os.makedirs(target, exist_ok=True)
        counters = {}
        for kind, samples in material("heldout"):
            counters[kind] = counters.get(kind, 0) + 1
            with wave.open(os.path.join(target, f"{kind}-{counters[kind]}.wav"), "wb") as w:
                w.setnchannels(1)
                w.setsampwidth(2)
                w.setframerate(RATE)
                w.writeframes((np.clip(samples, -1, 1) * 32767).astype(np.int16).tobytes())
        return
    kinds, rows = [], []
    for kind, samples in material("train"):
        kinds.append(kind)
        rows.append(features_of(samples))
    model = train(np.array(rows), np.array([KINDS[k] for k in kinds], dtype=np.float64))
    os.makedirs(target, exist_ok=True)
    with open(os.path.join(target, "model.json"), "w") as f:
        json.dump(model_json(model), f, separators=(",", ":"))
        f.write("\n")
    if len(sys.argv) > 3:
        with open(sys.argv[3]) as f:
            manifest = json.load(f)
        manifest["sha256"] = folder_digest(target)
        with open(sys.argv[3], "w") as f:
            json.dump(manifest, f, indent=2)
            f.write("\n")
    held_kinds, held_rows = [], []
    for kind, samples in material("heldout"):
        held_kinds.append(kind)
        held_rows.append(features_of(np.round(np.clip(samples, -1, 1) * 32767) / 32768))
    print(table(held_kinds, predict(model, np.array(held_rows))))


if __name__ == "__main__":
    main()
