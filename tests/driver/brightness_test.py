"""The brightness words of the conversion ratio, depth and auto, against a computation here.

Recordings of 8, 12 and 16 bits are stacked with the ratio given as "depth" (the recording's
full scale, 2^depth - 1, maps to 255) and as "auto" (the balanced stack's 99.9th percentile,
nearest rank, maps to 255). The FITS files must be those of a run without the word, and each
PNG file the balanced stack rendered with the scale that the rule gives.

usage: brightness_test.py SERFOLD [unittest arguments]
"""

import math
import os
import sys
import unittest

import cv2
import numpy as np

import e2e
import reference as ref


def serfold(*args):
    return e2e.serfold("--no-preview", *args)


def percentile_999(samples):
    """The nearest-rank 99.9th percentile: the sample at rank ceil(0.999 n) - 1."""
    ordered = np.sort(samples.ravel())
    return int(ordered[math.ceil(len(ordered) * 999 / 1000) - 1])


class Brightness(unittest.TestCase):
    def setUp(self):
        self.dir = e2e.scratch_dir(self, "serfold-brightness-")

    def recording(self, depth, pattern):
        """A 40 x 30 night of dim sky, a few bright stars and one sample at full scale."""
        d = os.path.join(self.dir, "%d-%s" % (depth, pattern))
        os.mkdir(d)
        rng = np.random.default_rng(depth)
        top = (1 << depth) - 1
        frames = []
        for _ in range(4):
            f = rng.integers(0, top // 20 + 1, size=(30, 40))
            f[rng.integers(0, 30, 8), rng.integers(0, 40, 8)] = top // 2
            f[11, 13] = top  # a blue site of RGGB
            frames.append(f)
        path = os.path.join(d, "r.ser")
        ref.write_ser(path, frames, depth, color_id=ref.COLOR_ID[pattern])
        return d, path

    def test_depth_and_auto_scale_each_recording_by_its_own_levels(self):
        for depth in (8, 12, 16):
            for pattern in ("RGGB", "MONO"):
                d, path = self.recording(depth, pattern)
                bayer = "--bayer=auto"
                status, _, err = serfold(bayer, 40, 30, d, "sl")
                self.assertEqual((status, err), (0, ""))
                with open(os.path.join(d, "r.fts"), "rb") as f:
                    fits = f.read()
                expected = ref.expected_outputs(path, "sl", pattern)
                balanced = expected["fits"]
                top = (1 << depth) - 1
                for word, scale in (("depth", 255 / top),
                                    ("auto", 255 / max(percentile_999(balanced), 1))):
                    with self.subTest(depth=depth, pattern=pattern, word=word):
                        status, _, err = serfold(bayer, 40, 30, d, "sl", word)
                        self.assertEqual((status, err), (0, ""))
                        with open(os.path.join(d, "r.fts"), "rb") as f:
                            self.assertEqual(f.read(), fits)  # the FITS data is never scaled
                        png = cv2.imread(os.path.join(d, "r.png"), cv2.IMREAD_UNCHANGED)
                        want = ref.render(balanced, pattern, scale=scale)
                        self.assertTrue(np.array_equal(png, want))
                        if word == "depth":
                            # Full scale at a site the balance leaves whole is white.
                            self.assertEqual(int(np.max(png)), 255)


if __name__ == "__main__":
    e2e.SERFOLD = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
