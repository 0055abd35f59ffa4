#!/usr/bin/env python3
"""The night report's cost: whole runs on the sample night with and without --report.

    bench/report_cost.py [--reps N] [--serfold BIN] [--night DIR] [--extra "OPTIONS"]

Times `serfold --no-preview [extra] 640 480 NIGHT avr` and the same with --report, in turns
within each repetition (the order swapped every other one, so that neither run always
follows the other), each into a fresh --output-dir, and prints the medians and their
ratio, with the median of the ratios within each repetition (steadier on a machine that
other jobs load) and the median CPU time of each. The night defaults to sample-night/ (bash tools/sample-night.sh writes it), the
binary to build/serfold. The cost measured is the fold's frame measurement, the thumbnails
and the page; the page of a run without --watch is written once, at the end.
"""

import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    parser.add_argument("--reps", type=int, default=21)
    parser.add_argument("--serfold", default=os.path.join(ROOT, "build", "serfold"))
    parser.add_argument("--night", default=os.path.join(ROOT, "sample-night"))
    parser.add_argument("--extra", default="", help="options given to both runs")
    args = parser.parse_args()
    if not os.path.isfile(os.path.join(args.night, ".complete")):
        sys.exit("no sample night in %s: run bash tools/sample-night.sh first" % args.night)

    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    scratch = tempfile.mkdtemp(prefix="serfold-report-cost-")
    times = {False: [], True: []}
    cpu = {False: [], True: []}
    try:
        def run(report, index):
            out = os.path.join(scratch, "%d-%d" % (index, report))
            command = [args.serfold, "--no-preview", "--output-dir", out] + args.extra.split() \
                + (["--report"] if report else []) + ["640", "480", args.night, "avr"]
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            start = time.perf_counter()
            result = subprocess.run(command, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE, env=env)
            elapsed = time.perf_counter() - start
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            if index >= 0:
                cpu[report].append(after.ru_utime + after.ru_stime - before.ru_utime -
                                   before.ru_stime)
            if result.returncode != 0:
                sys.exit("%s failed: %s" % (" ".join(command), result.stderr.decode()))
            if report and not os.path.isfile(os.path.join(out, "night.html")):
                sys.exit("no night.html written")
            shutil.rmtree(out)
            return elapsed

        for warm in range(2):
            run(False, -1 - warm)
            run(True, -1 - warm)
        for i in range(args.reps):
            for report in ((False, True) if i % 2 == 0 else (True, False)):
                times[report].append(run(report, i))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    plain = statistics.median(times[False])
    report = statistics.median(times[True])
    print("sample night, %d repetitions, medians: without --report %.1f ms, with %.1f ms: "
          "%+.1f %% (%+.1f ms)" % (args.reps, plain * 1e3, report * 1e3,
                                   (report / plain - 1) * 100, (report - plain) * 1e3))
    ratios = [b / a for a, b in zip(times[False], times[True])]
    differences = [b - a for a, b in zip(times[False], times[True])]
    print("within each repetition, medians: of the ratios %+.1f %%, of the differences %+.1f ms;"
          " CPU time (user + system): %.1f ms without, %.1f ms with" % (
              (statistics.median(ratios) - 1) * 100, statistics.median(differences) * 1e3,
                                            statistics.median(cpu[False]) * 1e3,
                                            statistics.median(cpu[True]) * 1e3))
    print("fastest runs: %.1f ms without, %.1f ms with" % (min(times[False]) * 1e3,
                                                           min(times[True]) * 1e3))
    if args.reps < 2:
        return
    print("quartiles without: %.1f to %.1f ms; with: %.1f to %.1f ms" % tuple(
        q * 1e3 for t in (times[False], times[True])
        for q in (statistics.quantiles(t, n=4)[0], statistics.quantiles(t, n=4)[2])))


if __name__ == "__main__":
    main()
