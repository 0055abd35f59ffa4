#!/usr/bin/env python3
"""Makes the README's pictures of frame selection and alignment.

    tools/make-align-pictures.py [SERFOLD] [OUT_DIR]

Writes two synthetic recordings with sergen (beside SERFOLD, default build/serfold: its
tools/sergen) into a scratch directory: the sample night's planet (tools/sample-night.sh
writes the same one) and a lunar surface of 320 x 240 x 100 frames, both of 12 bits on an
RGGB mosaic, wandering by a drift of 40 pixels and a jitter of 5 pixels RMS through seeing
that changes from frame to frame. serfold stacks each in the plain average and with
--best=25 and the alignment (disc for the planet, surface for the Moon); each PNG file,
enlarged twice without smoothing (the Moon's middle only), goes to OUT_DIR (default
docs/align) as planet-plain.png, planet-best25-disc.png, moon-plain.png and
moon-best25-surface.png. The recordings come from fixed seeds, so the pictures come out the
same every time.
"""

import os
import shutil
import subprocess
import sys
import tempfile

import cv2

# The sample night's planet: keep in step with tools/sample-night.sh.
PLANET = ["--pattern", "planet", "--width", "256", "--height", "192", "--depth", "12",
          "--frames", "80", "--seed", "5"]
MOON = ["--pattern", "moon", "--width", "320", "--height", "240", "--depth", "12",
        "--frames", "100", "--seed", "6"]
MOON_CROP = (80, 60, 160, 120)  # x, y, width, height of the middle shown


def stack(serfold, directory, out, options):
    """The PNG image of the one recording in `directory`, stacked with `options`."""
    subprocess.run([serfold, "--no-preview", "--output-dir=" + out] + options +
                   ["320", "240", directory, "avr"], check=True, stdout=subprocess.DEVNULL)
    names = [n for n in os.listdir(out) if n.endswith(".png")]
    return cv2.imread(os.path.join(out, names[0]))


def enlarged(image, crop=None):
    if crop:
        x, y, w, h = crop
        image = image[y:y + h, x:x + w]
    return cv2.resize(image, None, fx=2, fy=2, interpolation=cv2.INTER_NEAREST)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    serfold = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build", "serfold")
    sergen = os.path.join(os.path.dirname(serfold), "tools", "sergen")
    out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, "docs", "align")
    os.makedirs(out, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="serfold-align-pictures-")
    try:
        for name, sergen_args, method, crop in [("planet", PLANET, "disc", None),
                                                ("moon", MOON, "surface", MOON_CROP)]:
            directory = os.path.join(scratch, name)
            os.mkdir(directory)
            subprocess.run([sergen, os.path.join(directory, name + ".ser")] + sergen_args,
                           check=True)
            for label, options in [("plain", []),
                                   ("best25-" + method, ["--best=25", "--align=" + method])]:
                image = stack(serfold, directory, os.path.join(scratch, name + label), options)
                cv2.imwrite(os.path.join(out, "%s-%s.png" % (name, label)),
                            enlarged(image, crop), [cv2.IMWRITE_PNG_COMPRESSION, 9])
        print("pictures in", out)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
