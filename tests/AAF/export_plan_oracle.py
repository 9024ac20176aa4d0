#!/usr/bin/env python3
"""Checks AAF export plans against exact rational arithmetic.

Reads one JSON project per line (the builder's inputs and what it answered)
and recomputes the edit rate, the export length and every clip position with
fractions. Prints the number of projects checked; exits 1 at the first
disagreement.
"""
import json
import math
import sys
from fractions import Fraction


def lcm(values):
    out = 1
    for v in values:
        out = out * v // math.gcd(out, v)
    return out


def expected(project):
    rates = project["rates"]
    if not rates or any(r < 1 or r > 384000 for r in rates):
        return {"failure": "invalidRate"}
    composition = Fraction(*project["composition"]) if project["composition"] else Fraction(0)
    length = composition
    grid = [composition, Fraction(1, project["target"])]
    for e in project["events"]:
        start, duration = Fraction(*e["start"]), Fraction(*e["duration"])
        end = start + duration
        length = max(length, end)
        grid += [start, duration, end]
    grid.append(length)
    edit = lcm(rates + [g.denominator for g in grid])
    if edit > 2147483647:
        return {"failure": "editRateNotRepresentable"}
    clips = {}
    for e in project["events"]:
        values = [Fraction(*e["start"]) * edit, Fraction(*e["duration"]) * edit,
                  Fraction(e["sourceStart"], e["rate"]) * edit]
        assert all(v.denominator == 1 for v in values)
        clips[e["id"]] = [int(v) for v in values]
    total = length * edit
    assert total.denominator == 1
    return {"editRate": edit, "length": int(total), "clips": clips}


def main():
    count = 0
    with open(sys.argv[1]) as lines:
        for line in lines:
            project = json.loads(line)
            want = expected(project)
            if want != project["result"]:
                print("disagreement:", json.dumps(project), "expected", json.dumps(want))
                return 1
            count += 1
    print(count)
    return 0


if __name__ == "__main__":
    sys.exit(main())
