#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the GoogleTest cases that ctest knows in BUILD, a group of cases to a
process, optionally under valgrind.

usage: test_groups.py [--valgrind] [--times-from OTHER] BUILD JOBS EXCLUDE [PROGRAM...]

The cases are those of the test programs named (e.g. e2e_tests), or of every
GoogleTest program ctest knows when none is named, but for those whose ctest
name matches EXCLUDE, a regular expression as ctest -E takes it. Without
PROGRAM, the tests ctest knows that are not GoogleTest cases (the fuzz
replays, the manual pages...) are run too, by ctest, JOBS at a time.

A process of a test program costs a sanitizer's or valgrind's start and the
building of all its tables of cases (a fifth of a second for e2e_tests under
ThreadSanitizer, most of a second under valgrind) whichever case it runs,
which is most of what many cases cost: the cases of each program are run in
a few groups, one process a group, JOBS groups at a time. The groups are
balanced by the times ctest last took for the cases (when BUILD has them),
the longest started first (OTHER's times where BUILD has none, as in a
sanitizer's build folder before its first run). Of the cases ctest runs alone (RUN_SERIAL), those
that bound the program's peak memory are run afterwards, one program at a
time, with nothing beside them (the memory of processes beside them would
decide the figure); the others (runs stopped by signals) each get a group of
their own, started first.
"""

import json
import re
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

# The program runs under valgrind too (it is a child of the tests), system
# tools do not. No gdbserver: its files in /tmp would count against the
# tests' file-size limits, stay behind after the kill test's SIGKILL, and
# block a later process, run as nobody, that gets the same process id. No
# leak check at the end of each process: leaks do not fail the run
# (--error-exitcode counts errors, and a leak is none without
# --leak-check=full), so the check only cost time. No inlined frames in the
# stack traces of an error (it is found and fails the run all the same):
# reading where each function was inlined cost every process 7 % of its time.
VALGRIND = ["valgrind", "-q", "--error-exitcode=99", "--vgdb=no", "--leak-check=no", "--read-inline-info=no",
            "--trace-children=yes", "--trace-children-skip=/usr/bin/*,/bin/*"]
FILTER = "--gtest_filter="
# The RUN_SERIAL cases that measure the program's peak memory.
MEMORY_BOUNDS = re.compile(r"MemoryStaysFlat|MemoryLimit|Hundred")


def ctest_tests(build):
    """(name, command, runs alone) of every test ctest knows in BUILD."""
    listing = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                             check=True, capture_output=True, text=True).stdout
    for test in json.loads(listing)["tests"]:
        alone = any(p["name"] == "RUN_SERIAL" and p["value"] for p in test.get("properties", []))
        yield test["name"], test.get("command", []), alone


def last_times(build):
    """ctest's record of how long each test took when last run."""
    times = {}
    try:
        with open(f"{build}/Testing/Temporary/CTestCostData.txt", encoding="utf-8") as record:
            for line in record:
                fields = line.split()
                if fields == ["---"]:
                    break
                if len(fields) == 3:
                    times[fields[0]] = float(fields[2])
    except OSError:
        pass
    return times


def balanced_groups(cases, count, times):
    """The cases in `count` groups of about equal time, longest case first."""
    groups = [[0.0, []] for _ in range(min(count, len(cases)))]
    for case in sorted(cases, key=lambda c: -times.get(c, 0.0)):
        group = min(groups, key=lambda g: (g[0], len(g[1])))
        group[0] += times.get(case, 0.0)
        group[1].append(case)
    return groups


def run_group(wrapper, program, cases):
    started = time.monotonic()
    result = subprocess.run(wrapper + [program, FILTER + ":".join(cases)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    took = time.monotonic() - started
    # A filter that names no case runs none and passes: each group must run
    # every case it names.
    ran = f"[==========] {len(cases)} test{'s' if len(cases) > 1 else ''} from"
    ok = result.returncode == 0 and ran in result.stdout
    name = program.rsplit("/", 1)[-1]
    print(f"{'ok' if ok else 'FAILED'}  {name}, {len(cases)} cases, {took:.1f} s", flush=True)
    if not ok:
        print(result.stdout, flush=True)
    return ok


def main():
    args = sys.argv[1:]
    wrapper = []
    if args and args[0] == "--valgrind":
        wrapper, args = VALGRIND, args[1:]
    times_from = None
    if args and args[0] == "--times-from":
        times_from, args = args[1], args[2:]
    build, jobs, exclude, programs = args[0], int(args[1]), re.compile(args[2]), args[3:]
    took_last = last_times(build) or (last_times(times_from) if times_from else {})
    side_by_side, own_group, alone, times, others = {}, [], {}, {}, []
    for name, command, serial in ctest_tests(build):
        if exclude.search(name):
            continue
        case = next((a[len(FILTER):] for a in command if a.startswith(FILTER)), None)
        if case is None:
            others.append(name)
            continue
        program = command[0]
        if programs and program.rsplit("/", 1)[-1] not in programs:
            continue
        times[case] = took_last.get(name, 0.0)
        if not serial:
            side_by_side.setdefault(program, []).append(case)
        elif MEMORY_BOUNDS.search(case):
            alone.setdefault(program, []).append(case)
        else:
            own_group.append((times[case], program, [case]))
    found = {p.rsplit("/", 1)[-1] for p in list(side_by_side) + list(alone) + [w[1] for w in own_group]}
    if set(programs) - found or not found:
        sys.exit(f"no cases of {' '.join(sorted(set(programs) - found)) or 'any program'} in {build}")
    # Twice as many groups as processors: a group that takes longer than
    # ctest's times foretold then holds up less of the rest.
    work = [(t, p, g) for p, cases in side_by_side.items() for t, g in balanced_groups(cases, 2 * jobs, times)]
    work.sort(key=lambda w: -w[0])
    # The stopped runs go first: they take far longer than the rest.
    work = sorted(own_group, key=lambda w: -w[0]) + work
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        results = list(pool.map(lambda w: run_group(wrapper, w[1], w[2]), work))
    results += [run_group(wrapper, p, cases) for p, cases in alone.items()]
    if not programs and others:
        names = "|".join(re.escape(n) for n in others)
        results.append(subprocess.run(["ctest", "--test-dir", build, "-j", str(jobs), "--no-tests=error",
                                       "--output-on-failure", "-R", f"^({names})$"]).returncode == 0)
    if not all(results):
        sys.exit("some cases failed")


if __name__ == "__main__":
    main()
