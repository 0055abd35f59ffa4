"""Each Bayer pattern renders a scene of known colours in those colours.

A scene of four patches (red, green, blue and white) is mosaicked with each of the four
patterns as the white balance expects a sensor to see it (red and green twice as strong as
blue), written as a recording with the pattern's colour field, and stacked with --bayer set
to the pattern and to auto. Each patch's middle must come out in its own colour in the PNG
file (the white one neutral), auto must give the explicit pattern's files byte for byte, and
the same mosaic read with another pattern must not (so the check can fail).

usage: bayer_colour_test.py SERFOLD [unittest arguments]
"""

import os
import sys
import unittest

import cv2
import numpy as np

import e2e
import reference as ref

PATTERNS = ("RGGB", "GRBG", "GBRG", "BGGR")
WIDTH, HEIGHT = 48, 32
# (name, (red, green, blue) as the balanced stack should hold them, the patch's box)
PATCHES = [
    ("red", (1600, 80, 80), (0, 0)),
    ("green", (80, 1600, 80), (1, 0)),
    ("blue", (80, 80, 1600), (0, 1)),
    ("white", (1600, 1600, 1600), (1, 1)),
]
# The most that a grey video frame's channels may differ by once decoded: the codec's YUV
# and FFmpeg's conversion back to BGR. Measured on this scene, with the video made on either
# machine: a spread of 3 when decoded on amd64 and of 4 on arm64 (FFmpeg 5.1 of Debian 12).
VIDEO_GREY_SPREAD = 4


def mosaic(pattern):
    """The raw frame of the scene on a sensor of this pattern: each site records its colour's
    value, red and green doubled as the white balance halves them back."""
    frame = np.zeros((HEIGHT, WIDTH), np.int64)
    for _, colour, (px, py) in PATCHES:
        for y in range(py * HEIGHT // 2, (py + 1) * HEIGHT // 2):
            for x in range(px * WIDTH // 2, (px + 1) * WIDTH // 2):
                site = pattern[(y % 2) * 2 + x % 2]
                value = colour["RGB".index(site)]
                frame[y, x] = value if site == "B" else 2 * value
    return frame


def patch_colour(image, box):
    """The mean blue, green and red of the middle of a patch, away from its edges."""
    px, py = box
    x0, y0 = px * WIDTH // 2 + 6, py * HEIGHT // 2 + 6
    middle = image[y0:y0 + HEIGHT // 2 - 12, x0:x0 + WIDTH // 2 - 12].reshape(-1, 3)
    return middle.mean(axis=0)


class BayerColour(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base = e2e.scratch_dir(cls, "serfold-colour-")
        for pattern in PATTERNS + ("MONO",):
            d = os.path.join(cls.base, pattern)
            os.mkdir(d)
            frame = mosaic(pattern if pattern != "MONO" else "RGGB")
            ref.write_ser(os.path.join(d, "scene.ser"), [frame, frame, frame], 16,
                          color_id=ref.COLOR_ID[pattern])

    def stack(self, pattern, bayer):
        out = os.path.join(self.base, "out-%s-%s" % (pattern, bayer))
        status, _, err = e2e.serfold("--no-preview", "--output-dir=" + out, "--bayer=" + bayer,
                                     32, 24, os.path.join(self.base, pattern), "avr")
        self.assertEqual(status, 0, err)
        files = {ext: e2e.read(os.path.join(out, "scene." + ext)) for ext in ("png", "fts")}
        files["image"] = e2e.png_pixels(os.path.join(out, "scene.png"))
        return files

    def assert_scene_colours(self, image, what):
        for name, _, box in PATCHES:
            blue, green, red = patch_colour(image, box)
            if name == "white":
                self.assertGreater(min(blue, green, red), 150, what)
                self.assertLess(max(blue, green, red) - min(blue, green, red), 12,
                                "%s: white comes out as %s" % (what, (blue, green, red)))
                continue
            channel = {"red": red, "green": green, "blue": blue}
            strongest = max(channel, key=channel.get)
            self.assertEqual(strongest, name, "%s: the %s patch comes out as BGR %s"
                             % (what, name, (blue, green, red)))
            others = [v for k, v in channel.items() if k != name]
            self.assertGreater(channel[name], 4 * max(others), what)

    def test_every_pattern_renders_the_scene_in_its_colours(self):
        for pattern in PATTERNS:
            explicit = self.stack(pattern, pattern)
            self.assertEqual(explicit["image"].shape, (HEIGHT, WIDTH, 3))
            self.assert_scene_colours(explicit["image"], pattern)
            auto = self.stack(pattern, "auto")
            self.assertEqual(auto["png"], explicit["png"], pattern + ": auto's PNG file")
            self.assertEqual(auto["fts"], explicit["fts"], pattern + ": auto's FITS file")

    def test_another_pattern_gets_the_colours_wrong(self):
        for pattern in PATTERNS:
            for other in PATTERNS:
                if other == pattern:
                    continue
                image = self.stack(pattern, other)["image"]
                with self.assertRaises(AssertionError, msg="%s read as %s" % (pattern, other)):
                    self.assert_scene_colours(image, "%s read as %s" % (pattern, other))

    def test_mono_is_grey_and_auto_finds_it(self):
        explicit = self.stack("MONO", "mono")
        auto = self.stack("MONO", "auto")
        self.assertEqual(explicit["image"].ndim, 2)
        self.assertEqual(auto["png"], explicit["png"])
        self.assertEqual(auto["fts"], explicit["fts"])
        # No balance, no demosaicing: the PNG is the stack scaled, the FITS file the stack.
        stack = mosaic("RGGB")
        self.assertTrue(np.array_equal(explicit["image"], ref.render(stack, "MONO")))
        data = ref.fits_data(os.path.join(self.base, "out-MONO-mono", "scene.fts"), stack.size)
        self.assertTrue(np.array_equal(data.reshape(stack.shape), stack))
        # The video frame is colour, with the grey in each channel (up to the codec's error).
        video = cv2.VideoCapture(os.path.join(self.base, "out-MONO-mono", "out_avr.mp4"))
        ok, frame = video.read()
        video.release()
        self.assertTrue(ok)
        self.assertEqual(frame.shape, (24, 32, 3))
        spread = frame.max(axis=2).astype(int) - frame.min(axis=2).astype(int)
        self.assertLessEqual(int(spread.max()), VIDEO_GREY_SPREAD)
        self.assertGreater(int(frame.max()), 100)


if __name__ == "__main__":
    e2e.SERFOLD = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
