#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs under valgrind the GoogleTest cases that ctest knows in BUILD.

usage: valgrind_tests.py BUILD JOBS EXCLUDE PROGRAM...

The cases are those of the test programs named (e.g. e2e_tests), but for
those that match EXCLUDE, a GoogleTest filter pattern (e.g. '*Hundred*').
A valgrind process costs most of a second to start, so the cases of each
test program are run in a few groups, one valgrind process a group, JOBS
groups at a time. The groups are balanced by the times ctest last took for
the cases (when BUILD has them), the longest started first. Of the cases
ctest runs alone (RUN_SERIAL), those that bound the program's peak memory
are run afterwards, one program at a time, with nothing beside them (the
memory of valgrinds beside them would decide the figure); the others (runs
stopped by signals) each get a group of their own, started first.
"""

import fnmatch
import json
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

# The program runs under valgrind too (it is a child of the tests), system
# tools do not. No gdbserver: its files in /tmp would count against the
# tests' file-size limits, stay behind after the kill test's SIGKILL, and
# block a later process, run as nobody, that gets the same process id.
VALGRIND = ["valgrind", "-q", "--error-exitcode=99", "--vgdb=no", "--trace-children=yes",
            "--trace-children-skip=/usr/bin/*,/bin/*"]
FILTER = "--gtest_filter="
# The RUN_SERIAL cases that measure the program's peak memory.
MEMORY_BOUNDS = ["*MemoryStaysFlat*", "*MemoryLimit*", "*Hundred*"]


def gtest_cases(build):
    """(program, case filter, runs alone) for every GoogleTest case of ctest."""
    listing = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                             check=True, capture_output=True, text=True).stdout
    for test in json.loads(listing)["tests"]:
        command = test.get("command", [])
        case = next((a[len(FILTER):] for a in command if a.startswith(FILTER)), None)
        if case is None:
            continue
        alone = any(p["name"] == "RUN_SERIAL" and p["value"] for p in test.get("properties", []))
        yield command[0], test["name"], case, alone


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


def run_group(program, cases):
    started = time.monotonic()
    result = subprocess.run(VALGRIND + [program, FILTER + ":".join(cases)],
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
    build, jobs, exclude, programs = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
    took_last = last_times(build)
    side_by_side, own_group, alone, times = {}, [], {}, {}
    for program, name, case, serial in gtest_cases(build):
        if program.rsplit("/", 1)[-1] in programs and not fnmatch.fnmatchcase(case, exclude):
            times[case] = took_last.get(name, 0.0)
            if not serial:
                side_by_side.setdefault(program, []).append(case)
            elif any(fnmatch.fnmatchcase(case, bound) for bound in MEMORY_BOUNDS):
                alone.setdefault(program, []).append(case)
            else:
                own_group.append((times[case], program, [case]))
    found = {p.rsplit("/", 1)[-1] for p in list(side_by_side) + list(alone) + [w[1] for w in own_group]}
    if set(programs) - found:
        sys.exit(f"no cases of {' '.join(sorted(set(programs) - found))} in {build}")
    # Twice as many groups as processors: a group that takes longer than
    # ctest's times foretold then holds up less of the rest.
    work = [(t, p, g) for p, cases in side_by_side.items() for t, g in balanced_groups(cases, 2 * jobs, times)]
    work.sort(key=lambda w: -w[0])
    # The stopped runs go first: under valgrind they take far longer than
    # ctest's times say.
    work = own_group + work
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        results = list(pool.map(lambda w: run_group(w[1], w[2]), work))
    results += [run_group(p, cases) for p, cases in alone.items()]
    if not all(results):
        sys.exit("valgrind: some cases failed")


if __name__ == "__main__":
    main()
