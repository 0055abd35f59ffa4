"""The same night gives the same PNG files, byte for byte, at every thread count.

usage: png_bytes_test.py SERFOLD SERGEN [unittest arguments]

The night's recordings are large enough that each PNG file is deflated in several bands, so
that the thread count could change how the work is shared; the night stack and the keogram
are among the files compared.
"""

import os
import struct
import sys
import unittest

import e2e
from e2e import read, sergen

TEAMS = (["--threads=1"], ["--threads=3"], ["--threads=6"], [])  # [] the runtime's default


def idat_chunks(png):
    count, at = 0, 8
    while at + 8 <= len(png):
        length, kind = struct.unpack(">I4s", png[at:at + 8])
        count += kind == b"IDAT"
        at += 12 + length
    return count


class PngBytes(unittest.TestCase):
    def setUp(self):
        self.dir = e2e.scratch_dir(self, "serfold-png-bytes-")
        self.night = os.path.join(self.dir, "night")
        os.mkdir(self.night)
        recordings = (
            ("a.ser", 640, 480, 12, "night", []),
            ("b.ser", 640, 480, 16, "sky", []),
            ("c.ser", 1001, 701, 8, "random", []),  # another size: not in the night stack
            ("d.ser", 517, 389, 12, "night", ["--color-id", "0"]),  # mono: a grey file
        )
        for i, (name, width, height, depth, pattern, extra) in enumerate(recordings):
            sergen(os.path.join(self.night, name), width, height, depth, 3, i + 1, *extra,
                   pattern=pattern)

    def test_png_files_are_the_same_at_every_thread_count(self):
        runs = []
        for team in TEAMS:
            out = os.path.join(self.dir, "out" + "".join(team))
            status, _, err = e2e.serfold("--bayer=auto", "--night-stack", "--keogram",
                                         "--output-dir", out, *team, 640, 480, self.night, "avr")
            self.assertEqual(status, 0, err)
            runs.append({n: read(os.path.join(out, n)) for n in sorted(os.listdir(out))
                         if n.endswith(".png")})
        first = runs[0]
        self.assertEqual(sorted(first), ["a.png", "b.png", "c.png", "d.png", "keogram_avr.png",
                                         "night_avr.png"])
        # Several bands in each recording's file, so that there is work to share.
        for name in ("a.png", "b.png", "c.png", "d.png", "night_avr.png"):
            self.assertGreaterEqual(idat_chunks(first[name]), 2, name)
        for team, files in zip(TEAMS[1:], runs[1:]):
            for name, data in first.items():
                with self.subTest(team=team, file=name):
                    self.assertTrue(files[name] == data, "%s differs from the one of %s" %
                                    (name, " ".join(TEAMS[0])))


if __name__ == "__main__":
    e2e.SERFOLD, e2e.SERGEN = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
