"""The planet and moon patterns of sergen, read back from the recordings' bytes.

The alignment's tests and benchmark trust what sergen says of each frame: its move (the
--shifts file) and its blur, and the truth file. Here the moves are measured independently on
the frames (the planet's centroid, the surface's offset by OpenCV's phase correlation), and the
blur against a sharpness of each frame; the files are checked for their layout and their
reproducibility.

usage: sergen_scene_test.py SERGEN [unittest arguments]
"""

import csv
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import cv2
import numpy as np

SERGEN = ""
W, H = 200, 150


def sergen(path, *args):
    subprocess.run([SERGEN, path, "--width", str(W), "--height", str(H)] + list(args),
                   check=True, capture_output=True, timeout=300)


def frames(path, count, depth=16, width=W, height=H):
    data = open(path, "rb").read()
    size = width * height * (2 if depth > 8 else 1)
    dtype = "<u2" if depth > 8 else "u1"
    return [np.frombuffer(data[178 + i * size:178 + (i + 1) * size], dtype=dtype)
            .reshape(height, width).astype(np.float64) for i in range(count)], data


def truth(path):
    with open(path) as f:
        return [(float(r["dx"]), float(r["dy"]), float(r["blur"])) for r in csv.DictReader(f)]


def cells(frame):
    return frame[0::2, 0::2] + frame[1::2, 0::2] + frame[0::2, 1::2] + frame[1::2, 1::2]


def centroid(frame):
    c = cells(frame)
    t = 0.5 * (c.max() + np.median(c))
    w = np.where(c > t, c - t, 0)
    ys, xs = np.indices(c.shape)
    return 2 * (w * xs).sum() / w.sum(), 2 * (w * ys).sum() / w.sum()


def sharpness(frame):
    c = cells(frame)
    lap = 4 * c[1:-1, 1:-1] - c[:-2, 1:-1] - c[2:, 1:-1] - c[1:-1, :-2] - c[1:-1, 2:]
    return (lap ** 2).mean()


def ranks(v):
    return np.argsort(np.argsort(v))


class SceneTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def test_planet_moves_as_its_shifts_file_says(self):
        sergen(self.path("p.ser"), "--pattern", "planet", "--frames", "12", "--depth", "12",
               "--seed", "4", "--shifts", self.path("p.csv"), "--truth", self.path("t.ser"))
        moves = truth(self.path("p.csv"))
        self.assertEqual(len(moves), 12)
        fs, _ = frames(self.path("p.ser"), 12)
        (t,), data = frames(self.path("t.ser"), 1)
        self.assertEqual(len(data), 178 + W * H * 2 + 8)  # one frame and its trailer
        tx, ty = centroid(t)
        for f, (dx, dy, _) in zip(fs, moves):
            x, y = centroid(f)
            self.assertAlmostEqual(x - tx, dx, delta=0.3)
            self.assertAlmostEqual(y - ty, dy, delta=0.3)
        # The drift (40 pixels from first to last by default) and a jitter of about 5 RMS.
        first, last = np.array(moves[0][:2]), np.array(moves[-1][:2])
        self.assertGreater(np.hypot(*(last - first)), 15)
        # Sharper frames have more detail: the blur and the sharpness run opposite ways.
        blur = np.array([m[2] for m in moves])
        detail = np.array([sharpness(f) for f in fs])
        rho = np.corrcoef(ranks(blur), ranks(detail))[0, 1]
        self.assertLess(rho, -0.8)

    def test_moon_is_its_truth_moved_and_blurred(self):
        # Grey and without noise, frame f is the truth moved by (dx, dy), blurred further by
        # sqrt(blur^2 - sharpest^2) and scaled by the frame's transparency: done here with
        # numpy's FFT, it matches far better than the same with a move off by 0.3 pixels.
        sergen(self.path("m.ser"), "--pattern", "moon", "--frames", "5", "--color-id", "0",
               "--noise", "0", "--jitter", "3", "--drift", "10", "--shifts", self.path("m.csv"),
               "--truth", self.path("t.ser"))
        moves = truth(self.path("m.csv"))
        fs, _ = frames(self.path("m.ser"), 5)
        (t,), _ = frames(self.path("t.ser"), 1)
        self.assertGreater(t.min(), 0.05 * t.max())  # no dark sky anywhere
        sharpest = min(m[2] for m in moves)
        # Mirrored around, so that the cyclic move brings no edge into the frame.
        pad = 64
        padded = np.pad(t, pad, mode="symmetric")
        ky = np.fft.fftfreq(padded.shape[0])[:, None]
        kx = np.fft.fftfreq(padded.shape[1])[None, :]
        spectrum = np.fft.fft2(padded)
        for f, (dx, dy, blur) in zip(fs, moves):
            def residual(ex, ey):
                extra = blur * blur - sharpest * sharpest
                h = np.exp(-2 * np.pi ** 2 * extra * (kx ** 2 + ky ** 2)) * \
                    np.exp(-2j * np.pi * (kx * (dx + ex) + ky * (dy + ey)))
                moved = np.real(np.fft.ifft2(spectrum * h))[pad:pad + H, pad:pad + W]
                m = 20  # away from the edges, which the mirror does not continue truly
                moved, seen = moved[m:-m, m:-m], f[m:-m, m:-m]
                gain = (moved * seen).sum() / (moved * moved).sum()
                self.assertAlmostEqual(gain, 1, delta=0.1)
                return np.sqrt(((gain * moved - seen) ** 2).mean())
            right = residual(0, 0)
            self.assertLess(right, 0.002 * t.max())
            self.assertGreater(residual(0.3, 0), 5 * right)
            self.assertGreater(residual(0, -0.3), 5 * right)

    def test_a_seed_writes_the_same_file(self):
        for name in ("a.ser", "b.ser"):
            sergen(self.path(name), "--pattern", "planet", "--frames", "3", "--seed", "9")
        sergen(self.path("c.ser"), "--pattern", "planet", "--frames", "3", "--seed", "10")
        a = open(self.path("a.ser"), "rb").read()
        self.assertEqual(a, open(self.path("b.ser"), "rb").read())
        self.assertNotEqual(a, open(self.path("c.ser"), "rb").read())

    def test_eight_bits_and_grey(self):
        sergen(self.path("g.ser"), "--pattern", "planet", "--frames", "2", "--depth", "8",
               "--color-id", "0", "--noise", "0")
        fs, data = frames(self.path("g.ser"), 2, depth=8)
        self.assertEqual(len(data), 178 + 2 * W * H + 16)
        f = fs[0]
        # Grey: neighbours on the disc differ by its shading only, not by a mosaic's colours.
        disc = f[H // 2 - 11:H // 2 + 9, W // 2 - 10:W // 2 + 10]
        self.assertLess(np.abs(disc[:, 1:] - disc[:, :-1]).mean(), 3)
        sergen(self.path("c.ser"), "--pattern", "planet", "--frames", "1", "--depth", "8",
               "--noise", "0")
        (c,), _ = frames(self.path("c.ser"), 1, depth=8)
        disc = c[H // 2 - 11:H // 2 + 9, W // 2 - 10:W // 2 + 10]  # from an even row
        red, blue = disc[0::2, 0::2].mean(), disc[1::2, 1::2].mean()
        self.assertGreater(red, 1.2 * blue)  # a warm planet on an RGGB mosaic


if __name__ == "__main__":
    SERGEN = sys.argv.pop(1)
    unittest.main()
