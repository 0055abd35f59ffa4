"""Checks the banded PNG encoder's files with readers that are not OpenCV's.

    png_readers.py <png_tool> <pngcheck>

Each image is written by OpenCV (cv2.imwrite, the writer the encoder replaces); png_tool
(png_tool.cpp) reads that file and writes it again through the encoder with 1, 3 and 8
threads. pngcheck must find the encoder's file valid, and Pillow must decode it to the pixels
that it decodes from OpenCV's file, which are the image's.
"""

import os
import subprocess
import sys
import unittest

import cv2
import numpy as np
from PIL import Image

import e2e

TOOL = None
PNGCHECK = None
TEAMS = (1, 3, 8)


def random_image(width, height, channels, seed):
    rng = np.random.default_rng(seed)
    shape = (height, width) if channels == 1 else (height, width, channels)
    return rng.integers(0, 256, size=shape, dtype=np.uint8)


def smooth_image(width, height, channels):
    y, x = np.mgrid[0:height, 0:width]
    planes = [((x * (c + 1) + y * 3) // 4) % 256 for c in range(channels)]
    image = np.stack(planes, axis=-1).astype(np.uint8)
    return image[:, :, 0] if channels == 1 else image


def star_field(width, height, seed, noise, scale=1.0):
    """Sky noise and gaussian stars on an RGGB mosaic, demosaiced as serfold's stacks are;
    a large `scale` saturates most of the sky, as a deep recording at a high ratio does."""
    rng = np.random.default_rng(seed)
    sky = 40.0 + rng.normal(0.0, noise, size=(height, width))
    y, x = np.mgrid[0:height, 0:width]
    for _ in range(width * height // 2000 + 3):
        cx, cy = rng.uniform(0, width), rng.uniform(0, height)
        peak, sigma = 20 + 400 * rng.uniform() ** 2, 1.0 + 2.5 * rng.uniform()
        r = int(4 * sigma) + 1
        y0, y1 = max(0, int(cy) - r), min(height, int(cy) + r)
        x0, x1 = max(0, int(cx) - r), min(width, int(cx) + r)
        d2 = (x[y0:y1, x0:x1] - cx) ** 2 + (y[y0:y1, x0:x1] - cy) ** 2
        sky[y0:y1, x0:x1] += peak * np.exp(-d2 / (2 * sigma * sigma))
    gain = np.where((x & 1) == (y & 1), 1.0, np.where(y & 1, 0.7, 0.55))
    bayer = np.clip(sky * gain * scale, 0, 255).astype(np.uint8)
    return cv2.cvtColor(bayer, cv2.COLOR_BayerBG2BGR)


def pillow_pixels(path):
    with Image.open(path) as image:
        image.load()
        return image.mode, np.asarray(image)


class Readers(unittest.TestCase):
    def setUp(self):
        self.tmp = e2e.scratch_dir(self, "serfold_png_")

    def path(self, name):
        return os.path.join(self.tmp, name)

    def encode(self, reference, team):
        """The encoder's file of the image in `reference`, written with `team` threads."""
        out = self.path("ours_%d.png" % team)
        e2e.run([TOOL, reference, out], env=dict(os.environ, OMP_NUM_THREADS=str(team)))
        return out

    def check(self, image):
        """Writes `image` with OpenCV and the encoder; returns the sizes of both files."""
        reference = self.path("opencv.png")
        self.assertTrue(cv2.imwrite(reference, image))
        expected = image if image.ndim == 2 else image[:, :, ::-1]  # Pillow's RGB order
        mode, pixels = pillow_pixels(reference)
        np.testing.assert_array_equal(pixels, expected)
        sizes = {}
        for team in TEAMS:
            with self.subTest(threads=team):
                ours = self.encode(reference, team)
                done = subprocess.run([PNGCHECK, ours], capture_output=True, text=True)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertTrue(done.stdout.startswith("OK: "), done.stdout)
                with Image.open(ours) as png:
                    png.verify()  # the CRCs and the chunk sequence
                our_mode, our_pixels = pillow_pixels(ours)
                self.assertEqual(our_mode, mode)
                np.testing.assert_array_equal(our_pixels, expected)
                sizes[team] = os.path.getsize(ours)
        return os.path.getsize(reference), sizes

    def test_sizes_and_contents(self):
        sizes = [(1, 1), (57, 1), (1, 57), (3, 2), (17, 5), (333, 401), (997, 61), (1000, 700)]
        for width, height in sizes:
            for channels in (1, 3):
                for kind in ("random", "smooth"):
                    with self.subTest(size=(width, height), channels=channels, content=kind):
                        if kind == "random":
                            image = random_image(width, height, channels, width * 31 + height)
                        else:
                            image = smooth_image(width, height, channels)
                        self.check(image)

    def test_star_fields_stay_near_opencvs_size(self):
        # The noise of one frame's maximum, the smoother sky of an average stack, and a sky
        # saturated but for its darker patches.
        cases = [((640, 480), 6.0, 1.0), ((1920, 1080), 6.0, 1.0), ((1920, 1080), 1.5, 1.0),
                 ((1920, 1080), 6.0, 14.0)]
        for (width, height), noise, scale in cases:
            with self.subTest(size=(width, height), noise=noise, scale=scale):
                opencv, ours = self.check(star_field(width, height, width, noise, scale))
                for team, size in ours.items():
                    self.assertLessEqual(size, 1.1 * opencv, "%d threads" % team)


if __name__ == "__main__":
    TOOL, PNGCHECK = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
