#!/usr/bin/python3
# A second, independent build of the name ladder: characters come from the
# regex module's \X, not from ICU. Reads [{"name": ..., "spans": [[kind,
# lower, upper, weight], ...]}, ...] from argv[1] and writes the ladders as
# JSON to argv[2].
import json
import math
import sys

import regex

ELLIPSIS = "\u2026"


def chars(text):
    return regex.findall(r"\X", text)


def cut(name, spans):
    c = chars(name)
    n = len(c)
    stem_end = n
    dot = None
    for i in range(n - 1, -1, -1):
        if c[i] == ".":
            dot = i if i + 1 < n else None
            break
    if dot is not None and dot >= 1 and not any(s[2] > dot for s in spans):
        stem_end = dot
    ordered = sorted(spans, key=lambda s: s[1])
    pieces = []
    cursor = 0

    def piece(a, b, kind, weight, ext=False):
        return {"chars": c[a:b], "kind": kind, "weight": weight, "ext": ext, "dropped": False}

    for kind, lower, upper, weight in ordered:
        if lower >= stem_end or lower < cursor or lower >= upper:
            continue
        if cursor < lower:
            pieces.append(piece(cursor, lower, None, 0.0))
        end = min(upper, stem_end)
        pieces.append(piece(lower, end, kind, weight))
        cursor = end
    if cursor < stem_end:
        pieces.append(piece(cursor, stem_end, None, 0.0))
    if stem_end < n:
        pieces.append(piece(stem_end, n, None, 0.06, True))
    return pieces


def render(pieces, limit, whole):
    out = []  # [text, kind, length in characters]

    def last_is_ellipsis():
        return bool(out) and out[-1][0] == ELLIPSIS

    for p in pieces:
        if p["dropped"]:
            if not last_is_ellipsis():
                out.append([ELLIPSIS, None, 1])
            continue
        cs = p["chars"]
        text, length = "".join(cs), len(cs)
        if p["kind"] is None and not p["ext"] and not whole and length > limit + 1:
            text, length = "".join(cs[:limit]) + ELLIPSIS, limit + 1
        if text == ELLIPSIS and last_is_ellipsis():
            continue
        out.append([text, p["kind"], length])

    def lone(s):
        return s[1] is None and s[2] == 1 and s[0] != ELLIPSIS

    def ell(s):
        return s[0] == ELLIPSIS

    changed = True
    while changed:
        changed = False
        for i, s in enumerate(out):
            if not lone(s):
                continue
            left = i > 0 and ell(out[i - 1])
            right = i + 1 < len(out) and ell(out[i + 1])
            if (i == 0 and right) or (0 < i < len(out) - 1 and (left or right)) or (i == len(out) - 1 and i > 0 and left):
                del out[i]
                changed = True
                break
        if changed:
            continue
        for i in range(1, len(out)):
            if ell(out[i - 1]) and ell(out[i]):
                del out[i]
                changed = True
                break
    return [[s[0], s[1]] for s in out]


def ladder(name, spans):
    if len(chars(name)) == 0:
        return [[]]
    pieces = cut(name, spans)
    result = []

    def add(layout):
        if not result or result[-1] != layout:
            result.append(layout)

    add(render(pieces, 0, True))
    for limit in (8, 4, 0):
        add(render(pieces, limit, False))
    droppable = [i for i, p in enumerate(pieces) if p["kind"] is not None or p["ext"]]

    def key(i):
        w = pieces[i]["weight"]
        return (-math.inf if math.isnan(w) else w, -i)

    droppable.sort(key=key)
    for i in droppable[:-1]:
        pieces[i]["dropped"] = True
        add(render(pieces, 0, False))
    return result


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    out = [ladder(case["name"], case["spans"]) for case in cases]
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write(json.dumps(out, ensure_ascii=False, separators=(",", ":")))


main()
