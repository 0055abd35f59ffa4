"""The command line's options, each against the run without it, on the real binary.

usage: options_test.py SERFOLD SERGEN VERSION [unittest arguments]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SERFOLD = ""
SERGEN = ""
VERSION = ""
HEADLESS = "serfold: DISPLAY is not set; previews are not shown\n"


def env():
    e = dict(os.environ)
    for key in ("DISPLAY", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY"):
        e.pop(key, None)
    return e


def serfold(*args):
    r = subprocess.run([SERFOLD] + [str(a) for a in args], capture_output=True, text=True,
                       env=env(), timeout=300)
    return r.returncode, r.stdout, r.stderr


def usage():
    return ("usage: %s <width> <height> <sers dir> <sl|sd|avr> [8bit conv ratio]\n"
            "example: %s 1024 1024 workdir sl\n" % (SERFOLD, SERFOLD))


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Options(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="serfold-options-")
        self.night = os.path.join(self.dir, "night")
        os.mkdir(self.night)
        for name, size, seed in (("a.ser", (64, 48), 1), ("b.ser", (33, 21), 2)):
            subprocess.run([SERGEN, os.path.join(self.night, name), "--width", str(size[0]),
                            "--height", str(size[1]), "--depth", "12", "--frames", "5",
                            "--pattern", "night", "--seed", str(seed)], check=True)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def outputs(self, directory):
        return {n: read(os.path.join(directory, n)) for n in sorted(os.listdir(directory))
                if n.endswith((".png", ".fts"))}

    def reference(self):
        """The outputs of a run without options, moved aside."""
        status, out, err = serfold(64, 48, self.night, "avr")
        self.assertEqual((status, err), (0, HEADLESS))
        ref = self.outputs(self.night)
        for name in ref:
            os.remove(os.path.join(self.night, name))
        os.remove(os.path.join(self.night, "out_avr.mp4"))
        return out, ref

    def test_help_and_version(self):
        status, out, err = serfold("--help")
        self.assertEqual((status, err), (0, ""))
        self.assertIn("usage: %s [options] <width> <height>" % SERFOLD, out)
        for option in ("--help", "--version", "--no-preview", "--threads=N", "--output-dir=DIR",
                       "--fits=LAYOUT", "--keep-going", "--quiet"):
            self.assertIn("\n  " + option, out)
        for part in ("Arguments:", "Outputs", "Example:", "Exit status:"):
            self.assertIn(part, out)
        self.assertEqual(serfold("--version"), (0, "serfold %s\n" % VERSION, ""))
        # Whatever follows.
        self.assertEqual(serfold("--version", "x")[0], 0)

    def test_mistakes_print_one_line_and_the_usage(self):
        cases = [
            (["--bogus", 8, 6, self.night, "sl"], "serfold: unknown option --bogus\n"),
            (["--no-preview=yes", 8, 6, self.night, "sl"],
             "serfold: option --no-preview takes no value\n"),
            (["--threads"], "serfold: option --threads needs a value\n"),
            (["--threads=0", 8, 6, self.night, "sl"],
             'serfold: --threads: "0" is not a number from 1 to 4096\n'),
            (["--fits=fancy", 8, 6, self.night, "sl"],
             'serfold: --fits: "fancy" is neither legacy nor standard\n'),
            (["--video=vp9", 8, 6, self.night, "sl"],
             'serfold: --video: "vp9" is none of mp4v, h264 and none\n'),
            (["--fps=0", 8, 6, self.night, "sl"],
             'serfold: --fps: "0" is not a number from 1 to 1000\n'),
            (["--fps=2.5", 8, 6, self.night, "sl"],
             'serfold: --fps: "2.5" is not a number from 1 to 1000\n'),
            (["--", "-5", 6, self.night, "sl"],
             'serfold: width "-5" is not a number from 1 to 32767\n'),
            # A single dash is positional, never an option.
            (["-5", 6, self.night, "sl"], 'serfold: width "-5" is not a number from 1 to 32767\n'),
        ]
        for args, err in cases:
            with self.subTest(args=args):
                self.assertEqual(serfold(*args), (1, usage(), err))
        self.assertFalse(os.path.exists(os.path.join(self.night, "out_sl.mp4")))

    def test_double_dash_ends_the_options(self):
        out, ref = self.reference()
        self.assertEqual(serfold("--", 64, 48, self.night, "avr")[:2], (0, out))
        self.assertEqual(self.outputs(self.night), ref)

    def test_no_preview_threads_and_output_dir_keep_the_outputs(self):
        out, ref = self.reference()
        for args in (["--no-preview"], ["--threads=1"], ["--threads", "3"]):
            with self.subTest(args=args):
                status, got, err = serfold(*args, 64, 48, self.night, "avr")
                self.assertEqual((status, got), (0, out))
                self.assertEqual(err, "" if args == ["--no-preview"] else HEADLESS)
                self.assertEqual(self.outputs(self.night), ref)

        # Outputs elsewhere, in a directory made with its parents; the recordings' directory
        # gets nothing.
        before = sorted(os.listdir(self.night))
        target = os.path.join(self.dir, "out", "stacks")
        status, got, err = serfold("--output-dir=" + target, 64, 48, self.night, "avr")
        self.assertEqual((status, got, err), (0, out, HEADLESS))
        self.assertEqual(sorted(os.listdir(self.night)), before)
        self.assertEqual(self.outputs(target), ref)
        self.assertTrue(os.path.exists(os.path.join(target, "out_avr.mp4")))

        # A file in the way of the output directory ends the run before anything is made.
        blocked = os.path.join(self.dir, "file")
        with open(blocked, "w") as f:
            f.write("x")
        status, got, err = serfold("--output-dir=" + blocked + "/sub", 64, 48, self.night, "sl")
        self.assertEqual((status, got), (1, ""))
        self.assertEqual(err, "serfold: %s/sub: cannot create the output directory: Not a "
                              "directory\n" % blocked)


if __name__ == "__main__":
    SERFOLD, SERGEN, VERSION = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
