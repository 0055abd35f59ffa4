"""The night pattern of sergen, read back from the recording's bytes.

The sample night and the tests rely on a seed writing the same file every time; the frames
must still look like a night: uncorrelated sky noise at its level on each Bayer site, stars
with their Gaussian profile well above it, hot pixels fixed for the recording and the bright
object on its diagonal track.

usage: sergen_night_test.py SERGEN [unittest arguments]
"""

import os
import sys
import unittest

import cv2
import numpy as np

import e2e
# An odd size, so that the frame is not a whole number of noise draws either.
WIDTH, HEIGHT, FRAMES, MAX = 321, 241, 5, 4095
SKY = 0.06 * MAX
# The warm-white colour of each site of the RGGB mosaic.
COLOUR = np.tile([[0.9, 1.0], [1.0, 0.6]], (HEIGHT // 2 + 1, WIDTH // 2 + 1))[:HEIGHT, :WIDTH]


def night(path, seed):
    e2e.sergen(path, WIDTH, HEIGHT, 12, FRAMES, seed, pattern="night")
    return e2e.read(path)


def frames_of(data):
    size = WIDTH * HEIGHT * 2
    return [np.frombuffer(data[178 + i * size:178 + (i + 1) * size], dtype="<u2")
            .reshape(HEIGHT, WIDTH) for i in range(FRAMES)]


def object_at(index):
    t = index / (FRAMES - 1)
    return (0.1 + 0.8 * t) * WIDTH, (0.8 - 0.6 * t) * HEIGHT


def stars(frame, index):
    """(x, y) of the local maxima far above the sky and away from the moving object. A 3x3
    median first removes the single hot pixels."""
    smooth = cv2.medianBlur(frame, 3).astype(np.float32)
    peaks = (smooth == cv2.dilate(smooth, np.ones((5, 5), np.uint8))) & (smooth > 1000)
    ys, xs = np.nonzero(peaks)
    ox, oy = object_at(index)
    far = (xs - ox) ** 2 + (ys - oy) ** 2 > 45 ** 2
    return np.stack([xs[far], ys[far]], 1)


def profile_scale(light, x, y):
    """The s of the best least-squares A exp(-d2 / s) to the 7x7 samples around (x, y),
    over a grid of sub-pixel centres and scales, leaving out saturated samples."""
    grid = np.meshgrid(np.arange(-1, 1.01, 0.1), np.arange(-1, 1.01, 0.1),
                       np.arange(1.5, 6.01, 0.1), indexing="ij")
    cx, cy, s = (g.ravel()[:, None] for g in grid)
    dy, dx = (d.ravel()[None] for d in np.mgrid[-3:4, -3:4])
    model = np.exp(-((dx - cx) ** 2 + (dy - cy) ** 2) / s)
    window = light[y - 3:y + 4, x - 3:x + 4]
    v = (window / COLOUR[y - 3:y + 4, x - 3:x + 4] - SKY).ravel()[None]
    w = (window < MAX).ravel()[None]
    amplitude = (model * v * w).sum(1, keepdims=True) / (model * model * w).sum(1, keepdims=True)
    return s[np.argmin((((v - amplitude * model) ** 2) * w).sum(1)), 0]


class NightTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = e2e.scratch_dir(cls, "sergen-night-")
        cls.data = night(os.path.join(cls.dir, "a.ser"), 7)
        cls.frames = frames_of(cls.data)

    def test_a_seed_writes_the_same_bytes_and_another_seed_does_not(self):
        self.assertEqual(len(self.data), 178 + WIDTH * HEIGHT * 2 * FRAMES + 8 * FRAMES)
        self.assertEqual(night(os.path.join(self.dir, "b.ser"), 7), self.data)
        other = night(os.path.join(self.dir, "c.ser"), 8)
        self.assertEqual(other[:178], self.data[:178])
        for i, (a, b) in enumerate(zip(self.frames, frames_of(other))):
            self.assertGreater(np.count_nonzero(a != b), a.size // 2, "frame %d" % i)

    def test_sky_level_and_noise_on_each_bayer_site(self):
        # The sky at 6 % of full scale and its noise at 2.5 %, times the site's colour.
        frame = self.frames[0].astype(np.float64)
        for (y, x), colour in (((0, 0), 0.9), ((0, 1), 1.0), ((1, 0), 1.0), ((1, 1), 0.6)):
            with self.subTest(site=(y, x)):
                site = frame[y::2, x::2]
                median = np.median(site)
                sigma = 1.4826 * np.median(np.abs(site - median))
                self.assertAlmostEqual(median, 0.06 * colour * MAX, delta=6)
                self.assertAlmostEqual(sigma, 0.025 * colour * MAX, delta=0.1 * 0.025 * MAX)

    def test_sky_noise_is_independent_from_sample_to_sample(self):
        frame = self.frames[0]
        noise = frame / COLOUR - SKY
        lit = (cv2.medianBlur(frame, 3) / COLOUR > SKY + 400).astype(np.uint8)
        sky = (cv2.dilate(lit, np.ones((15, 15), np.uint8)) == 0) & (frame < MAX)
        for name, step in (("across", (0, 1)), ("down", (1, 0)), ("two across", (0, 2))):
            with self.subTest(neighbour=name):
                a, b = noise[:HEIGHT - step[0], :WIDTH - step[1]], noise[step[0]:, step[1]:]
                both = sky[:HEIGHT - step[0], :WIDTH - step[1]] & sky[step[0]:, step[1]:]
                self.assertLess(abs(np.corrcoef(a[both], b[both])[0, 1]), 0.03)

    def test_stars_stand_well_above_the_sky_and_stay_put(self):
        expected = WIDTH * HEIGHT // 2500 + 3
        found = [stars(frame, i) for i, frame in enumerate(self.frames)]
        for i, points in enumerate(found):
            self.assertGreaterEqual(len(points), expected // 3, "frame %d" % i)
            self.assertLessEqual(len(points), expected, "frame %d" % i)
        # The seeing moves the field by a pixel or two, not more.
        for i in range(1, FRAMES):
            distance = np.sqrt(((found[i][:, None] - found[0][None]) ** 2).sum(2)).min(1)
            self.assertGreater(np.mean(distance < 4), 0.7, "frame %d" % i)

    def test_stars_have_their_gaussian_profile(self):
        frame = self.frames[0].astype(np.float64)
        points = stars(self.frames[0], 0)
        scales = []
        for x, y in points:
            inside = 8 <= x < WIDTH - 8 and 8 <= y < HEIGHT - 8
            alone = np.count_nonzero(np.hypot(*(points - (x, y)).T) < 12) == 1
            if inside and alone:
                scales.append(profile_scale(frame, x, y))
        self.assertGreaterEqual(len(scales), 3)
        self.assertAlmostEqual(np.median(scales), 3.0, delta=0.3)

    def test_hot_pixels_are_saturated_alone_and_fixed(self):
        def hot(frame):
            return set(zip(*np.nonzero((frame == MAX) & (cv2.medianBlur(frame, 3) < 1000))))
        first = hot(self.frames[0])
        self.assertGreater(len(first), 0)
        for i, frame in enumerate(self.frames[1:], 1):
            self.assertEqual(hot(frame), first, "frame %d" % i)

    def test_the_bright_object_is_on_its_track(self):
        for i, frame in enumerate(self.frames):
            blurred = cv2.GaussianBlur(frame.astype(np.float32), (0, 0), 8)
            y, x = np.unravel_index(np.argmax(blurred), blurred.shape)
            ox, oy = object_at(i)
            self.assertLessEqual(np.hypot(x - ox, y - oy), 3, "frame %d at %d,%d" % (i, x, y))
            self.assertEqual(frame[int(oy), int(ox)], MAX, "frame %d" % i)


if __name__ == "__main__":
    e2e.SERGEN = sys.argv[1]
    unittest.main(argv=sys.argv[:1] + sys.argv[2:])
