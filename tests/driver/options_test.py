"""The command line's options, each against the run without it, on the real binary.

usage: options_test.py SERFOLD SERGEN VERSION [unittest arguments]
"""

import os
import sys
import unittest

import e2e
from e2e import HEADLESS, sergen

VERSION = ""


def serfold(*args):
    """A run as it is, the headless line left on standard error."""
    return e2e.serfold(*args, strip_headless=False)


def usage():
    return ("usage: %s <width> <height> <sers dir> <sl|sd|avr> [8bit conv ratio]\n"
            "example: %s 1024 1024 workdir sl\n" % (e2e.SERFOLD, e2e.SERFOLD))


class Options(unittest.TestCase):
    def setUp(self):
        self.dir = e2e.scratch_dir(self, "serfold-options-")
        self.night = os.path.join(self.dir, "night")
        os.mkdir(self.night)
        for name, size, seed in (("a.ser", (64, 48), 1), ("b.ser", (33, 21), 2)):
            sergen(os.path.join(self.night, name), size[0], size[1], 12, 5, seed,
                   pattern="night")

    def outputs(self, directory):
        return e2e.files(directory, (".png", ".fts"))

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
        self.assertIn("usage: %s [options] <width> <height>" % e2e.SERFOLD, out)
        for option in ("--help", "--version", "--no-preview", "--threads=N", "--output-dir=DIR",
                       "--fits=LAYOUT", "--keep-going", "--quiet", "--best=P",
                       "--align=METHOD"):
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

    def test_options_stand_anywhere_on_the_line(self):
        out, ref = self.reference()
        # The run once made black images here, taking --no-preview as the conversion ratio.
        for args in ([64, 48, self.night, "avr", "--no-preview"],
                     [64, "--no-preview", 48, self.night, "avr"],
                     [64, 48, self.night, "--threads", "2", "avr", "--no-preview"],
                     [64, 48, "--threads=2", self.night, "avr", "2.0", "--no-preview"]):
            with self.subTest(args=args):
                # No display warning: the previews are off.
                self.assertEqual(serfold(*args), (0, out, ""))
                self.assertEqual(self.outputs(self.night), ref)
        # An option's value that follows it is its own, wherever it stands.
        status, got, err = serfold(64, 48, self.night, "avr", "--output-dir",
                                   os.path.join(self.dir, "elsewhere"), "--no-preview")
        self.assertEqual((status, got, err), (0, out, ""))
        self.assertEqual(self.outputs(os.path.join(self.dir, "elsewhere")), ref)
        # After --, an argument that begins with -- is positional: here the ratio.
        status, got, err = serfold(64, 48, self.night, "avr", "--", "--no-preview")
        self.assertEqual((status, got), (0, out))
        self.assertTrue(err.startswith('serfold: conversion ratio "--no-preview" is not a '
                                       'number'), err)
        self.assertEqual(serfold(64, 48, self.night, "avr", "--bogus"),
                         (1, usage(), "serfold: unknown option --bogus\n"))

    def test_mode_in_names_keeps_each_modes_files(self):
        plain = {}
        for mode in ("sl", "avr"):
            status, out, err = serfold("--no-preview", 64, 48, self.night, mode)
            self.assertEqual(status, 0, err)
            plain[mode] = self.outputs(self.night)
            for name in plain[mode]:
                os.remove(os.path.join(self.night, name))
        for mode in ("sl", "avr"):
            status, out, err = serfold("--no-preview", "--mode-in-names", "--report", 64, 48,
                                       self.night, mode)
            self.assertEqual((status, err), (0, ""))
        got = self.outputs(self.night)
        # Side by side, each the bytes of its own mode's run without the option.
        want = {}
        for mode in ("sl", "avr"):
            for name, data in plain[mode].items():
                stem, ext = name.rsplit(".", 1)
                want["%s_%s.%s" % (stem, mode, ext)] = data
        self.assertEqual(got, want)
        # The report (of the last run, avr) links that mode's files and thumbnails.
        with open(os.path.join(self.night, "night.html")) as f:
            page = f.read()
        for name in ("a_avr.png", "a_avr.fts", "night_thumbs/a_avr.jpg", "b_avr.png"):
            self.assertIn('"%s"' % name, page)
        self.assertNotIn('"a.png"', page)
        self.assertTrue(os.path.exists(os.path.join(self.night, "night_thumbs", "a_avr.jpg")))
        # A resumed run finds its mode's files up to date, and only with the option.
        status, out, err = serfold("--no-preview", "--mode-in-names", "--resume", 64, 48,
                                   self.night, "sl")
        self.assertEqual(status, 0)
        self.assertEqual(err, "".join("serfold: %s: outputs up to date; not stacked again\n"
                                      % os.path.join(self.night, n) for n in ("a.ser", "b.ser")))
        status, out, err = serfold("--no-preview", "--resume", 64, 48, self.night, "sl")
        self.assertEqual((status, err), (0, ""))


if __name__ == "__main__":
    e2e.SERFOLD, e2e.SERGEN, VERSION = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
