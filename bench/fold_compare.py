#!/usr/bin/env python3
"""Two builds' folds of one recording, compared in alternating rounds.

    bench/fold_compare.py BEFORE/fold_options AFTER/fold_options REC.ser
        [--rounds 7] [--reps 7] [--threads N] [PLAN ...]

Runs the two fold_options binaries in turn (before, after, then after, before, ...), each
folding REC.ser REPS times with every PLAN (default: plain dark max-mean sigma stats) and
printing its medians, and prints for each plan the median over the rounds of each build's
median seconds and their ratio before / after (above 1: the second build is faster), with
the ratio of every round, whose spread says how noisy the machine was. --threads sets
OMP_NUM_THREADS for both (default: the runtime's team). Warm the recording in the page cache
first (one round of either does).
"""
import argparse
import os
import statistics
import subprocess


def medians(binary, rec, reps, plans, env):
    out = subprocess.run([binary, rec, str(reps)] + plans, capture_output=True, text=True,
                         env=env, check=True).stdout
    # Each line: "<plan> <seconds> s <GB/s> GB/s <ratio>".
    return {line.split()[0]: float(line.split()[1]) for line in out.splitlines()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("recording")
    parser.add_argument("plans", nargs="*", default=["plain", "dark", "max-mean", "sigma",
                                                      "stats"])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--reps", type=int, default=7)
    parser.add_argument("--threads", type=int)
    args = parser.parse_intermixed_args()
    env = dict(os.environ)
    if args.threads:
        env["OMP_NUM_THREADS"] = str(args.threads)
    builds = {"before": args.before, "after": args.after}
    seconds = {name: {p: [] for p in args.plans} for name in builds}
    for r in range(args.rounds):
        for name in (["before", "after"] if r % 2 == 0 else ["after", "before"]):
            for plan, s in medians(builds[name], args.recording, args.reps, args.plans,
                                   env).items():
                seconds[name][plan].append(s)
    print("%s, %s threads, %d rounds of %d" % (os.path.basename(args.recording),
                                               args.threads or "default", args.rounds,
                                               args.reps))
    for p in args.plans:
        b = statistics.median(seconds["before"][p])
        a = statistics.median(seconds["after"][p])
        rounds = " ".join("%.2f" % (x / y) for x, y in zip(seconds["before"][p],
                                                           seconds["after"][p]))
        print("  %-9s before %.4f s  after %.4f s  before/after %.3f  (rounds: %s)"
              % (p, b, a, b / a, rounds))


if __name__ == "__main__":
    main()
