"""The same night gives the same PNG files, byte for byte, at every thread count.

usage: png_bytes_test.py SERFOLD SERGEN [unittest arguments]

The night's recordings are large enough that each PNG file is deflated in several bands, so
that the thread count could change how the work is shared; the night stack and the keogram
are among the files compared.
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

SERFOLD = ""
SERGEN = ""
TEAMS = (["--threads=1"], ["--threads=3"], ["--threads=6"], [])  # [] the runtime's default


def env():
    e = dict(os.environ)
    for key in ("DISPLAY", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY"):
        e.pop(key, None)
    return e


def read(path):
    with open(path, "rb") as f:
        return f.read()


def idat_chunks(png):
    count, at = 0, 8
    while at + 8 <= len(png):
        length, kind = struct.unpack(">I4s", png[at:at + 8])
        count += kind == b"IDAT"
        at += 12 + length
    return count


class PngBytes(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="serfold-png-bytes-")
        self.night = os.path.join(self.dir, "night")
        os.mkdir(self.night)
        recordings = (
            ("a.ser", 640, 480, 12, "night", []),
            ("b.ser", 640, 480, 16, "sky", []),
            ("c.ser", 1001, 701, 8, "random", []),  # another size: not in the night stack
            ("d.ser", 517, 389, 12, "night", ["--color-id", "0"]),  # mono: a grey file
        )
        for i, (name, width, height, depth, pattern, extra) in enumerate(recordings):
            subprocess.run([SERGEN, os.path.join(self.night, name), "--width", str(width),
                            "--height", str(height), "--depth", str(depth), "--frames", "3",
                            "--pattern", pattern, "--seed", str(i + 1)] + extra, check=True)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_png_files_are_the_same_at_every_thread_count(self):
        runs = []
        for team in TEAMS:
            out = os.path.join(self.dir, "out" + "".join(team))
            args = [SERFOLD, "--bayer=auto", "--night-stack", "--keogram", "--output-dir", out]
            r = subprocess.run(args + team + ["640", "480", self.night, "avr"],
                               capture_output=True, text=True, env=env(), timeout=300)
            self.assertEqual(r.returncode, 0, r.stderr)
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
    SERFOLD, SERGEN = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
