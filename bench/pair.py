#!/usr/bin/env python3
"""Times two commands in turn (A B A B ...), each as a whole process.

  bench/pair.py [-n RUNS] [--timeout SECONDS] [--before 'SHELL COMMAND'] --vs 'COMMAND_B' -- COMMAND_A [ARG ...]

Each run's wall seconds come from a monotonic clock around the child, its
user and system seconds from wait4(2), its peak memory (the largest single
process it waited for) from GNU time. One warm-up run of each is not counted. Prints
min, median and max of each figure, and of the ratio A/B taken pair by pair,
so that a drift of the machine's speed does not move it. Quote the median.
With --before, a shell command run before every run of either, not timed
(emptying an engine, say).
"""
import argparse
import os
import shlex
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def run(argv, deadline, before=None):
    if before:
        subprocess.run(["sh", "-c", before], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
    # GNU time, small itself, reports the child's peak: one forked from
    # this interpreter would carry the interpreter's own memory until exec.
    peak = tempfile.NamedTemporaryFile(prefix="pair-", delete=False)
    peak.close()
    start = time.monotonic()
    proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", peak.name] + argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    timer = threading.Timer(max(deadline - start, 0), os.killpg, (proc.pid, 9))
    timer.start()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    timer.cancel()
    if time.monotonic() > deadline:
        raise TimeoutError(" ".join(argv))
    with open(peak.name) as f:
        lines = [line for line in f.read().split("\n") if line.strip().isdigit()]
    os.unlink(peak.name)
    return {
        "wall s": wall,
        "cpu s": usage.ru_utime + usage.ru_stime,
        "peak MiB": int(lines[-1]) / 1024.0 if lines else float("nan"),
        "exit": os.waitstatus_to_exitcode(status),
    }


def row(name, values):
    return f"{name:<12} {min(values):>10.3f} {statistics.median(values):>10.3f} {max(values):>10.3f}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-n", type=int, default=5)
    parser.add_argument("--timeout", type=float, default=600)
    parser.add_argument("--vs", required=True)
    parser.add_argument("--before")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    a = args.command[1:] if args.command[:1] == ["--"] else args.command
    b = shlex.split(args.vs)
    deadline = time.monotonic() + args.timeout
    run(a, deadline, args.before)
    run(b, deadline, args.before)
    runs = {"A": [], "B": []}
    for _ in range(args.n):
        runs["A"].append(run(a, deadline, args.before))
        runs["B"].append(run(b, deadline, args.before))
    print(f"{'':<12} {'min':>10} {'median':>10} {'max':>10}   n: {args.n} pairs")
    for side in ("A", "B"):
        exits = sorted({r["exit"] for r in runs[side]})
        for key in ("wall s", "cpu s", "peak MiB"):
            print(row(f"{side} {key}", [r[key] for r in runs[side]]))
        if exits != [0]:
            print(f"{side} exit codes: {exits}")
    for key in ("wall s", "cpu s"):
        ratios = [x[key] / y[key] for x, y in zip(runs["A"], runs["B"]) if y[key] > 0]
        if ratios:
            print(row(f"A/B {key.split()[0]}", ratios))
    return 0


if __name__ == "__main__":
    sys.exit(main())
