#!/usr/bin/env python3
"""Makes the README's pictures of the colour, calibration and rejection options.

    tools/make-quality-pictures.py [SERFOLD] [OUT_DIR]

Writes a small generated night into a scratch directory: 24 frames of 12 bits from a sensor
whose mosaic is GRBG (its header says so, ColorID 9), with coloured stars over a sky whose
dark current is uneven, a few dozen hot pixels, a satellite crossing frame 7 and a bright
frame 12 (a passing car's headlights, say), and a master dark of 8 frames of the same sensor.
serfold (default build/serfold) stacks it in the average without options and with each
option, and the middle of each PNG file, enlarged twice without smoothing so that single
pixels show, goes to OUT_DIR (default docs/quality) as before.png and one file per option;
frame-stats.png charts the frame means of --frame-stats with the frames --max-mean leaves out.
The night is generated from a fixed seed, so the pictures come out the same every time.
"""

import csv
import os
import shutil
import struct
import subprocess
import sys
import tempfile

import cv2
import numpy as np

WIDTH, HEIGHT, FRAMES, DEPTH = 256, 176, 24, 12
FULL = (1 << DEPTH) - 1
PATTERN = "GRBG"
STREAK_FRAME, BRIGHT_FRAME = 7, 12
CROP = (48, 24, 160, 112)  # x, y, width, height of the middle shown


def write_ser(path, frames, color_id):
    header = bytearray(178)
    header[0:14] = b"LUCAM-RECORDER"
    struct.pack_into("<7i", header, 14, 0, color_id, 0, WIDTH, HEIGHT, DEPTH, len(frames))
    with open(path, "wb") as f:
        f.write(header)
        for frame in frames:
            f.write(np.clip(frame, 0, FULL).astype("<u2").tobytes())
        f.write(struct.pack("<%dq" % len(frames),
                            *[638_000_000_000_000_000 + 20_000_000 * i for i in range(len(frames))]))


def mosaic(red, green, blue):
    """Each site of the GRBG mosaic records its colour; red and green twice as strongly as
    blue, as the white balance expects of the sensor."""
    out = np.zeros((HEIGHT, WIDTH))
    planes = {"R": 2 * red, "G": 2 * green, "B": blue}
    for row in range(2):
        for col in range(2):
            site = PATTERN[row * 2 + col]
            out[row::2, col::2] = planes[site][row::2, col::2]
    return out


def night(rng):
    yy, xx = np.mgrid[0:HEIGHT, 0:WIDTH].astype(float)
    stars = [(rng.uniform(0, WIDTH), rng.uniform(0, HEIGHT), rng.uniform(150, 900),
              rng.choice([(1.0, 0.7, 0.4), (0.8, 0.9, 1.0), (1.0, 1.0, 0.9), (1.0, 0.5, 0.3)]))
             for _ in range(45)]
    sky = 60.0

    def light(i):
        # The camera does not track: the stars drift a third of a pixel a frame.
        red = np.full((HEIGHT, WIDTH), sky * 0.8)
        green = np.full((HEIGHT, WIDTH), sky)
        blue = np.full((HEIGHT, WIDTH), sky * 1.2)
        for x, y, peak, (r, g, b) in stars:
            blob = peak * np.exp(-((xx - x - i / 3) ** 2 + (yy - y) ** 2) / 3.0)
            red += blob * r
            green += blob * g
            blue += blob * b
        return mosaic(red, green, blue)

    # The sensor's own level: a warm corner and hot pixels, in every frame and in the darks;
    # on the night the sensor is warmer than for the darks, so its hot pixels are stronger.
    dark_current = 90 + 160 * np.exp(-((xx - WIDTH) ** 2 + (yy - HEIGHT) ** 2) / 9000.0)
    hot = np.zeros((HEIGHT, WIDTH))
    for _ in range(40):
        hot[rng.integers(0, HEIGHT), rng.integers(0, WIDTH)] = rng.uniform(0.4, 0.7) * FULL
    frames = []
    for i in range(FRAMES):
        frame = light(i) + dark_current + 1.3 * hot + rng.normal(0, 18, (HEIGHT, WIDTH))
        if i == STREAK_FRAME:
            for x in range(WIDTH):
                y = 20 + 0.5 * x
                for dy in (-1, 0, 1):
                    if 0 <= int(y) + dy < HEIGHT:
                        frame[int(y) + dy, x] += 2600 * (1.0 if dy == 0 else 0.4)
        if i == BRIGHT_FRAME:
            frame += 1500
        frames.append(frame)
    darks = [dark_current + hot + rng.normal(0, 18, (HEIGHT, WIDTH)) for _ in range(8)]
    return frames, darks


def stack(serfold, night_dir, out_dir, options):
    os.makedirs(out_dir, exist_ok=True)
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    r = subprocess.run([serfold, "--no-preview", "--quiet", "--output-dir=" + out_dir] + options +
                       ["64", "44", night_dir, "avr", "4"], capture_output=True, text=True, env=env)
    if r.returncode != 0:
        sys.exit("serfold %s failed: %s" % (" ".join(options), r.stderr))
    return cv2.imread(os.path.join(out_dir, "night.png"), cv2.IMREAD_COLOR)


def shown(image):
    x, y, w, h = CROP
    middle = image[y:y + h, x:x + w]
    return cv2.resize(middle, (2 * w, 2 * h), interpolation=cv2.INTER_NEAREST)


def chart(rows, path):
    """The frame means, a dot per frame: grey where used, red where left out."""
    means = [float(r["mean"]) for r in rows]
    used = [r["used"] == "1" for r in rows]
    w, h, pad = 320, 140, 16
    image = np.full((h, w, 3), 255, np.uint8)
    top, bottom = max(means) * 1.05, 0.0
    cv2.line(image, (pad, h - pad), (w - pad, h - pad), (0, 0, 0), 1)
    cv2.line(image, (pad, pad), (pad, h - pad), (0, 0, 0), 1)
    points = []
    for i, (m, u) in enumerate(zip(means, used)):
        px = pad + int((w - 2 * pad) * (i + 0.5) / len(means))
        py = h - pad - int((h - 2 * pad) * (m - bottom) / (top - bottom))
        points.append((px, py))
        cv2.circle(image, (px, py), 4, (60, 60, 60) if u else (0, 0, 220), -1)
    cv2.polylines(image, [np.array(points, np.int32)], False, (160, 160, 160), 1)
    cv2.putText(image, "frame mean", (pad + 4, pad + 8), cv2.FONT_HERSHEY_PLAIN, 0.9,
                (0, 0, 0), 1)
    cv2.imwrite(path, image, [cv2.IMWRITE_PNG_COMPRESSION, 9])


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    serfold = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build", "serfold")
    out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, "docs", "quality")
    os.makedirs(out, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="serfold-pictures-")
    try:
        rng = np.random.default_rng(2026)
        frames, darks = night(rng)
        night_dir = os.path.join(scratch, "night")
        os.mkdir(night_dir)
        write_ser(os.path.join(night_dir, "night.ser"), frames, 9)
        dark = os.path.join(scratch, "dark.ser")
        write_ser(dark, darks, 9)
        stats = os.path.join(scratch, "frames.csv")
        max_mean = float(np.mean(frames[BRIGHT_FRAME])) - 500
        cases = [
            ("before", []),
            ("bayer", ["--bayer=auto"]),
            ("dark", ["--bayer=auto", "--dark=" + dark]),
            ("hot-pixels", ["--bayer=auto", "--dark=" + dark, "--hot-pixels=auto"]),
            ("hot-pixels-no-dark", ["--bayer=auto", "--hot-pixels=auto"]),
            ("reject-sigma", ["--bayer=auto", "--reject=sigma"]),
            ("max-mean", ["--bayer=auto", "--max-mean=%.0f" % max_mean,
                          "--frame-stats=" + stats]),
            ("reject-bright", ["--bayer=auto", "--reject-bright=1.3"]),
            ("all", ["--bayer=auto", "--dark=" + dark, "--hot-pixels=auto", "--reject=sigma",
                     "--reject-bright=1.3"]),
        ]
        for name, options in cases:
            image = stack(serfold, night_dir, os.path.join(scratch, name), options)
            cv2.imwrite(os.path.join(out, name + ".png"), shown(image),
                        [cv2.IMWRITE_PNG_COMPRESSION, 9])
        with open(stats, newline="") as f:
            chart(list(csv.DictReader(f)), os.path.join(out, "frame-stats.png"))
        print("pictures in", out, "(--max-mean=%.0f)" % max_mean)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
