#!/usr/bin/python3
"""Runs the matching test programs of two builds crosswise and lists every case
whose outcome differs.

Each build's tests_Matching runs on its own engine (the engine is linked in);
each build's tests_MatchingDesktop runs against its own program and against
the other build's program (TARVELLO_TEST_BUILD_DIR), so every desktop naming
of either build is run on both programs. Each failure is printed with the
lines that name the naming and the mix that went wrong.

    beside_previous.py PREVIOUS_BUILD CURRENT_BUILD [--filter GTEST_FILTER]
                       [--desktop-filter GTEST_FILTER] [--out DIR]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

TIME_OUT = 1800


def run(program, build, gtest_filter, out_dir, label):
    report = os.path.join(out_dir, label + ".json")
    log = os.path.join(out_dir, label + ".log")
    env = dict(os.environ, TARVELLO_TEST_BUILD_DIR=build)
    with open(log, "w") as sink:
        try:
            subprocess.run([program, "--gtest_filter=" + gtest_filter, "--gtest_output=json:" + report],
                           env=env, stdout=sink, stderr=subprocess.STDOUT, timeout=TIME_OUT, check=False)
        except subprocess.TimeoutExpired:
            print(f"{label}: timed out after {TIME_OUT} s", file=sys.stderr)
    outcomes = {}
    if not os.path.exists(report):
        print(f"{label}: no report (see {log})", file=sys.stderr)
        return outcomes
    with open(report) as source:
        for suite in json.load(source).get("testsuites", []):
            for case in suite.get("testsuite", []):
                name = suite["name"] + "." + case["name"]
                failures = [f.get("failure", "") for f in case.get("failures", [])]
                if case.get("result") == "SKIPPED" or case.get("status") == "NOTRUN":
                    outcomes[name] = ("skipped", [])
                else:
                    outcomes[name] = ("failed" if failures else "passed", failures)
    return outcomes


def compare(title, left_label, left, right_label, right):
    print(f"== {title}")
    changed = 0
    for name in sorted(set(left) | set(right)):
        a = left.get(name, ("absent", []))
        b = right.get(name, ("absent", []))
        if a[0] == b[0] and a[0] != "failed":
            continue
        changed += 1
        print(f"  {name}: {left_label} {a[0]}, {right_label} {b[0]}")
        for label, (_, failures) in ((left_label, a), (right_label, b)):
            for failure in failures[:6]:
                lines = [line for line in failure.splitlines() if line.strip()][:6]
                print(f"    {label}: " + "\n      ".join(lines))
    print(f"  {changed} of {len(set(left) | set(right))} cases differ or fail")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("previous")
    parser.add_argument("current")
    parser.add_argument("--filter", default="*")
    parser.add_argument("--desktop-filter", default="MatchingSeriesDesktop.*")
    parser.add_argument("--out")
    args = parser.parse_args()
    out_dir = args.out or tempfile.mkdtemp(prefix="matching-beside-")
    os.makedirs(out_dir, exist_ok=True)
    program = lambda build, name: os.path.join(build, "bin", name)

    previous = run(program(args.previous, "tests_Matching"), args.previous, args.filter, out_dir, "engine-previous")
    current = run(program(args.current, "tests_Matching"), args.current, args.filter, out_dir, "engine-current")
    compare("engine tables, each build's tests on its own engine", "previous", previous, "current", current)

    for tests, tests_label in ((args.previous, "previous"), (args.current, "current")):
        on_previous = run(program(tests, "tests_MatchingDesktop"), args.previous, args.desktop_filter, out_dir,
                          f"desktop-{tests_label}-tests-previous-program")
        on_current = run(program(tests, "tests_MatchingDesktop"), args.current, args.desktop_filter, out_dir,
                         f"desktop-{tests_label}-tests-current-program")
        compare(f"desktop namings of the {tests_label} build's tests", "previous program", on_previous,
                "current program", on_current)
    print(f"logs and reports: {out_dir}")


if __name__ == "__main__":
    main()
