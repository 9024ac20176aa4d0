"""Independent memory plans of a separation preflight on random inputs, in
Python's unbounded integers clamped where the program saturates. One line per
case: the inputs, then the plan (0 whole, 1 segmented, 2 never, 3 not now),
its two numbers and the planned buffer bytes."""
import random
import sys

GIB = 1073741824
MAX = 2 ** 63 - 1
SHORT, LONG, STEP, MARGIN = 5292000, 79380000, 1323000, 536870912


def sat(v):
    return min(v, MAX)


def static_budget(phys):
    reserve = 3 * GIB if phys <= 12 * GIB else phys // 4
    return max(phys - reserve, GIB)


def budget(phys, avail, pressure):
    b = static_budget(phys)
    if avail is not None:
        headroom = GIB if phys <= 16 * GIB else phys // 16
        free = avail - headroom
        b = 0 if free < 0 else min(free, b)
    return [b, b * 3 // 4, b // 2][pressure]


def peak(r, w, frames, stems):
    s = max(stems, 2)
    return sat(max(r + w + frames * 32, r + frames * 8 * (2 * s + 6)))


def buffers(frames, stems):
    return sat(frames * 8 * (2 * max(stems, 2) + 6))


def plan(phys, avail, pressure, reserved, frames, mode, stems, r, w, chunk):
    free = max(budget(phys, avail, pressure) - max(reserved, 0), 0)
    s = 2 if mode == 0 else stems
    need = peak(r, w, frames, s)
    if free >= need:
        return 0, 0, 0, buffers(frames, s)
    required = need
    if need == MAX:
        return 2, need, static_budget(phys), 0
    if mode == 0 and chunk + SHORT < frames:
        seg = min(frames, LONG)
        while True:
            planned = sat(seg + 2 * chunk)
            if free >= sat(peak(r, w, planned, 2) + MARGIN):
                return 1, seg, 0, buffers(planned, s)
            if seg == SHORT:
                break
            seg = max(seg - STEP, SHORT)
        required = sat(peak(r, w, SHORT + 2 * chunk, s) + MARGIN)
    machine = static_budget(phys)
    if machine < required:
        return 2, need, machine, 0
    return 3, required, free, 0


def main():
    rng = random.Random(int(sys.argv[1]))
    for case in range(int(sys.argv[2])):
        phys = rng.randint(GIB // 2, 256 * GIB)
        avail = None if rng.random() < 0.2 else rng.randint(0, phys)
        pressure = rng.randint(0, 2)
        reserved = rng.choice([0, rng.randint(-GIB, 64 * GIB)])
        frames = rng.choice([rng.randint(1, 10 ** 6), rng.randint(10 ** 6, 4 * 10 ** 8),
                             2 ** rng.randint(20, 62), 2 ** 59 + rng.randint(0, 2 ** 40)])
        mode = rng.randint(0, 1)
        stems = rng.randint(1, 8)
        r = rng.randint(0, 4 * GIB)
        w = rng.randint(0, 8 * GIB)
        chunk = rng.choice([0, 352800, rng.randint(1, 2 * 10 ** 7)])
        result = plan(phys, avail, pressure, reserved, frames, mode, stems, r, w, chunk)
        inputs = [phys, -1 if avail is None else avail, pressure, reserved, frames, mode, stems, r, w, chunk]
        print(" ".join(str(v) for v in inputs + list(result)))


main()
