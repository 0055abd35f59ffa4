#!/usr/bin/env python3
"""A table of serfold runs with each option, made the same way on two machines and compared.

    option-runs.py run SERFOLD SERGEN OUT [--input DIR]
    option-runs.py compare A B [--name NAME]

run: writes the inputs into OUT/input (or copies them from --input, inputs made by another
machine): a night of three 12-bit GRBG recordings of a star field, a master dark,
a hot-pixel list, and recordings of 8 and 16 bits; then runs serfold once per row of RUNS,
each into OUT/runs/NAME (--output-dir), with every path relative to OUT, and keeps its exit
status and console lines there (console.txt).

compare: compares two such trees (or two sample nights): the same files on both sides; FITS,
CSV, SER, JPEG (the report's thumbnails) and console files byte for byte; PNG files pixel for
pixel (their bytes may differ: the deflate library takes other paths on other processors);
the videos, pages and night states are listed but not compared (the video's encoder, the
page's times and the state's file times differ by nature). Prints one line per difference
and a last line with the counts; exits 1 when anything differs.

tools/arm64-check.sh uses both to compare the amd64 and arm64 builds.
"""

import argparse
import csv
import os
import shutil
import statistics
import subprocess
import sys

import numpy as np
from PIL import Image

WIDTH, HEIGHT = 320, 240
DARK = "<input>/dark.ser"
HOT = "<input>/hot-pixels.txt"
STATS = "<out>/frames.csv"

# name, options, mode, input directory. <max-mean> is the median frame mean of the night,
# found when the inputs are made, so that about half of its frames are left out.
RUNS = [
    ("avr", [], "avr", "night"),
    ("sl", [], "sl", "night"),
    ("sd", [], "sd", "night"),
    ("depths-avr", [], "avr", "depths"),
    ("depths-sl", [], "sl", "depths"),
    ("depths-sd", [], "sd", "depths"),
    ("one-thread", ["--threads=1"], "avr", "night"),
    ("three-threads", ["--threads=3"], "sl", "night"),
    ("bayer-auto", ["--bayer=auto"], "avr", "night"),
    ("bayer-mono", ["--bayer=mono"], "avr", "night"),
    ("bayer-bggr", ["--bayer=BGGR"], "sl", "night"),
    ("dark", ["--dark=" + DARK], "avr", "night"),
    ("dark-sl", ["--dark=" + DARK], "sl", "night"),
    ("hot-pixels-auto", ["--hot-pixels=auto"], "avr", "night"),
    ("hot-pixels-dark", ["--dark=" + DARK, "--hot-pixels=auto"], "sd", "night"),
    ("hot-pixels-file", ["--hot-pixels=" + HOT], "avr", "night"),
    ("reject-sigma", ["--reject=sigma"], "avr", "night"),
    ("reject-sigma-1.5", ["--reject=sigma:1.5"], "avr", "depths"),
    ("max-mean", ["--max-mean=<max-mean>", "--frame-stats=" + STATS], "avr", "night"),
    ("reject-bright", ["--reject-bright=1.001", "--frame-stats=" + STATS], "sl", "night"),
    ("frame-stats", ["--frame-stats=" + STATS], "avr", "depths"),
    ("night-stack-keogram", ["--night-stack", "--keogram"], "avr", "night"),
    ("night-stack-sl", ["--night-stack", "--keogram"], "sl", "night"),
    ("report", ["--report", "--night-stack", "--keogram"], "sd", "night"),
    ("fits-standard", ["--fits=standard"], "avr", "night"),
    ("fits-standard-depths", ["--fits=standard"], "sl", "depths"),
    ("everything", ["--bayer=auto", "--dark=" + DARK, "--hot-pixels=auto", "--reject=sigma",
                    "--reject-bright=1.3", "--frame-stats=" + STATS, "--night-stack",
                    "--keogram", "--report", "--fits=standard"], "avr", "night"),
]

BYTES = {".fts", ".fits", ".csv", ".ser", ".jpg", ".txt", ""}  # "": the night's marker
PIXELS = {".png"}
NOT_COMPARED = {".mp4", ".html", ".state"}


def env():
    e = dict(os.environ)
    for key in ("DISPLAY", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY"):
        e.pop(key, None)
    return e


def make_inputs(serfold, sergen, input_dir):
    def gen(path, *args):
        subprocess.run([sergen, os.path.join(input_dir, path)] + [str(a) for a in args],
                       check=True, capture_output=True)

    for d in ("night", "depths"):
        os.makedirs(os.path.join(input_dir, d))
    cameras = ["ZWO ASI462MC", "ZWO ASI585MC", "ZWO ASI290MC"]
    for i, camera in enumerate(cameras):
        gen("night/field%d_imx%s.ser" % (i + 1, camera[-5:-2]), "--width", WIDTH, "--height",
            HEIGHT, "--depth", 12, "--frames", 6 + 3 * i, "--pattern", "night", "--seed", 11 + i,
            "--color-id", 9, "--instrument", camera, "--observer", "arm64 check",
            "--date-utc", "2026-12-21T2%d:00:00" % i)
    gen("depths/deep16.ser", "--width", 200, "--height", 150, "--depth", 16, "--frames", 7,
        "--pattern", "random", "--seed", 5)
    gen("depths/planet8.ser", "--width", 200, "--height", 150, "--depth", 8, "--frames", 9,
        "--pattern", "sky", "--seed", 6)
    gen("depths/ramp10.ser", "--width", 200, "--height", 150, "--depth", 10, "--frames", 5,
        "--pattern", "ramp")
    gen("dark.ser", "--width", WIDTH, "--height", HEIGHT, "--depth", 7, "--frames", 5,
        "--pattern", "random", "--seed", 7)
    with open(os.path.join(input_dir, "hot-pixels.txt"), "w") as f:
        f.write("# column row\n10 20\n0 0\n319 239\n\n150 100\n")
    # The night's median frame mean, from its frame statistics.
    scratch = os.path.join(input_dir, "..", "scratch")
    table = os.path.join(scratch, "frames.csv")
    subprocess.run([serfold, "--no-preview", "--output-dir=" + scratch, "--frame-stats=" + table,
                    str(WIDTH), str(HEIGHT), os.path.join(input_dir, "night"), "avr"],
                   check=True, capture_output=True, env=env())
    with open(table, newline="") as f:
        rows = list(csv.DictReader(f))
    mean_column = next(c for c in rows[0] if "mean" in c)
    median = statistics.median(float(r[mean_column]) for r in rows)
    shutil.rmtree(scratch)
    with open(os.path.join(input_dir, "max-mean.txt"), "w") as f:
        f.write("%.3f\n" % median)


def run(args):
    out = os.path.abspath(args.out)
    os.makedirs(out)
    input_dir = os.path.join(out, "input")
    if args.input:
        shutil.copytree(args.input, input_dir)
    else:
        make_inputs(args.serfold, args.sergen, input_dir)
    with open(os.path.join(input_dir, "max-mean.txt")) as f:
        max_mean = f.read().strip()
    # Every path relative to OUT, so that the files that name them (the frame statistics,
    # the report) are the same wherever OUT is.
    serfold = os.path.abspath(args.serfold)
    failed = 0
    for name, options, mode, source in RUNS:
        target = os.path.join("runs", name)
        os.makedirs(os.path.join(out, target))

        def fill(text):
            return (text.replace("<input>", "input").replace("<out>", target)
                    .replace("<max-mean>", max_mean))

        argv = ([serfold, "--no-preview", "--output-dir=" + target] + [fill(o) for o in options]
                + [str(WIDTH), str(HEIGHT), os.path.join("input", source), mode])
        r = subprocess.run(argv, cwd=out, capture_output=True, text=True, env=env(),
                           timeout=1800)
        with open(os.path.join(out, target, "console.txt"), "w") as f:
            f.write("status %d\n--- stdout\n%s--- stderr\n%s" % (r.returncode, r.stdout,
                                                                 r.stderr))
        print("%-22s status %d" % (name, r.returncode))
        failed += r.returncode != 0
    print("%d runs, %d with a non-zero status" % (len(RUNS), failed))
    return 0


def files_in(root):
    found = set()
    for base, _, names in os.walk(root):
        for n in names:
            found.add(os.path.relpath(os.path.join(base, n), root))
    return found


def pixels(path):
    with Image.open(path) as image:
        return image.mode, np.asarray(image)


def compare(args):
    a, b = files_in(args.a), files_in(args.b)
    differences = []
    for only, side in ((a - b, args.a), (b - a, args.b)):
        for name in sorted(only):
            differences.append("%s: only in %s" % (name, side))
    counts = {"bytes": 0, "pixels": 0, "same png bytes": 0, "not compared": 0}
    for name in sorted(a & b):
        ext = os.path.splitext(name)[1].lower()
        pa, pb = os.path.join(args.a, name), os.path.join(args.b, name)
        if ext in PIXELS:
            counts["pixels"] += 1
            with open(pa, "rb") as fa, open(pb, "rb") as fb:
                counts["same png bytes"] += fa.read() == fb.read()
            (mode_a, pix_a), (mode_b, pix_b) = pixels(pa), pixels(pb)
            if mode_a != mode_b or pix_a.shape != pix_b.shape:
                differences.append("%s: %s %s against %s %s" % (name, mode_a, pix_a.shape,
                                                                mode_b, pix_b.shape))
            elif not np.array_equal(pix_a, pix_b):
                diff = np.abs(pix_a.astype(int) - pix_b.astype(int))
                differences.append("%s: %d pixels differ, by up to %d" % (
                    name, int(np.count_nonzero(diff.reshape(diff.shape[0], diff.shape[1], -1)
                                               .max(axis=2))), int(diff.max())))
        elif ext in NOT_COMPARED or ext not in BYTES:
            counts["not compared"] += 1
        else:
            counts["bytes"] += 1
            with open(pa, "rb") as fa, open(pb, "rb") as fb:
                da, db = fa.read(), fb.read()
            if da != db:
                first = next((i for i in range(min(len(da), len(db))) if da[i] != db[i]),
                             min(len(da), len(db)))
                differences.append("%s: bytes differ (%d and %d bytes, first at byte %d)" % (
                    name, len(da), len(db), first))
    for line in differences:
        print("  differs: " + line)
    print("%s: %d files byte for byte, %d PNG files pixel for pixel (%d of them also byte for "
          "byte), %d not compared (videos, pages, states): %s" % (
              args.name, counts["bytes"], counts["pixels"], counts["same png bytes"],
              counts["not compared"],
              "all equal" if not differences else "%d differ" % len(differences)))
    return 1 if differences else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    r = sub.add_parser("run")
    r.add_argument("serfold")
    r.add_argument("sergen")
    r.add_argument("out")
    r.add_argument("--input")
    c = sub.add_parser("compare")
    c.add_argument("a")
    c.add_argument("b")
    c.add_argument("--name", default="outputs")
    args = parser.parse_args()
    return run(args) if args.command == "run" else compare(args)


if __name__ == "__main__":
    sys.exit(main())
