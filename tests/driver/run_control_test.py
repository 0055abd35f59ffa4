"""How a run stops, goes on and warns, on the real binary.

- Interrupts: SIGINT, SIGTERM and SIGHUP sent to serfold while it folds a long recording stop
  the run at once: the status is 128 + the signal's number, the recordings finished before
  keep their outputs byte for byte, the interrupted one has none, no temporary file is left,
  and the run video plays with one frame for each finished recording. A second signal ends
  the process at once, without a temporary file left behind.
- --keep-going: recordings cut short are reported as without it and skipped; the run goes on,
  ends with status 1 and counts the failures.
- Warnings: each surprising argument or directory gains one line on standard error while
  standard output stays byte for byte as it was; --quiet silences them.

The long recording is a sparse file (a header, 20 GB of frames that are holes, a trailer), so
that its fold takes seconds on one thread while it costs no disk.

usage: run_control_test.py SERFOLD SERGEN [unittest arguments]
"""

import os
import shutil
import signal
import sys
import time
import unittest

import e2e
from e2e import HEADLESS, ffprobe_frames, read, serfold, sergen


class Interrupts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base = e2e.scratch_dir(cls, "serfold-interrupt-")
        # The outputs of an uninterrupted run of the two short recordings.
        cls.clean = os.path.join(cls.base, "clean")
        os.mkdir(cls.clean)
        cls.short(cls.clean)
        status, _, err = serfold(64, 48, cls.clean, "avr")
        assert status == 0, err

    @staticmethod
    def short(directory):
        sergen(os.path.join(directory, "a.ser"), 64, 48, 12, 5, 1)
        sergen(os.path.join(directory, "b.ser"), 40, 30, 16, 4, 2)

    def start(self, name):
        """serfold on a.ser, b.ser and the long c.ser; returns once c.ser is being folded."""
        directory = os.path.join(self.base, name)
        os.mkdir(directory)
        self.short(directory)
        # A header, 20 GB of frames that are holes, a trailer.
        e2e.sparse_recording(os.path.join(directory, "c.ser"), 4096, 4096, 600)
        run = e2e.start("--threads=1", "64", "48", directory, "avr")
        lines = [run.stdout.readline() for _ in range(4)]
        self.assertEqual(lines, ["avr select\n"] + [os.path.join(directory, n) + "\n"
                                                    for n in ("a.ser", "b.ser", "c.ser")])
        time.sleep(0.3)  # well inside a fold of several seconds
        return directory, run

    def assert_clean_stop(self, directory):
        for stem in ("a", "b"):
            for ext in ("png", "fts"):
                self.assertEqual(read(os.path.join(directory, stem + "." + ext)),
                                 read(os.path.join(self.clean, stem + "." + ext)), stem + ext)
        self.assertEqual(sorted(os.listdir(directory)),
                         ["a.fts", "a.png", "a.ser", "b.fts", "b.png", "b.ser", "c.ser",
                          "out_avr.mp4"])

    def test_each_signal_stops_the_run_and_closes_the_video(self):
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=number.name):
                directory, run = self.start(number.name)
                run.send_signal(number)
                out, err = run.communicate(timeout=60)
                self.assertEqual(run.returncode, 128 + number, err)
                self.assertEqual(out, "")
                self.assertEqual(err.replace(HEADLESS, ""),
                                 "serfold: interrupted (%s) during %s; 2 recordings finished, "
                                 "video closed\n" % (number.name,
                                                     os.path.join(directory, "c.ser")))
                self.assert_clean_stop(directory)
                self.assertEqual(ffprobe_frames(os.path.join(directory, "out_avr.mp4")), (0, "2"))

    def test_second_signal_ends_the_process_at_once(self):
        directory, run = self.start("twice")
        # Both wait for the process when it goes on, however slowly it or its watcher runs.
        run.send_signal(signal.SIGSTOP)
        run.send_signal(signal.SIGTERM)
        run.send_signal(signal.SIGINT)
        run.send_signal(signal.SIGCONT)
        out, err = run.communicate(timeout=60)
        # Whichever the watcher took second ends the process with its number.
        self.assertIn(run.returncode, (128 + signal.SIGINT, 128 + signal.SIGTERM), err)
        self.assertNotIn("interrupted", err)
        self.assert_clean_stop(directory)


class KeepGoing(unittest.TestCase):
    def setUp(self):
        self.dir = e2e.scratch_dir(self, "serfold-keep-going-")
        p = lambda name: os.path.join(self.dir, name)
        sergen(p("a.ser"), 16, 8, 12, 3, 1)
        sergen(p("b.ser"), 16, 8, 12, 3, 2, "--no-trailer", "--cut", "5")
        sergen(p("c.ser"), 16, 8, 12, 2, 3, "--frame-count-field", "1000")
        sergen(p("d.ser"), 16, 8, 12, 3, 4)
        with open(p("e.ser"), "wb") as f:
            f.write(bytes(40))
        sergen(p("f.ser"), 16, 8, 12, 3, 5)

    def test_cut_recordings_are_skipped_and_counted(self):
        p = lambda name: os.path.join(self.dir, name)
        status, out, err = serfold("--keep-going", 16, 8, self.dir, "sl")
        self.assertEqual(status, 1)
        self.assertEqual(out, p("a.ser") + "\n" + p("b.ser") + "\nimage read error\n" +
                         p("c.ser") + "\ntrailer read error\n" + p("d.ser") + "\n" +
                         p("e.ser") + "\n" + p("f.ser") + "\n")
        lines = err.splitlines()
        self.assertEqual(len(lines), 4, err)
        self.assertTrue(lines[0].startswith("serfold: " + p("b.ser") + ": frame 3 of 3 "), err)
        self.assertTrue(lines[1].startswith("serfold: " + p("c.ser") + ": FrameCount 1000 "),
                        err)
        self.assertEqual(lines[2], "serfold: " + p("e.ser") + ": header shorter than 178 bytes (40)")
        self.assertEqual(lines[3], "serfold: 3 recordings of 6 failed")
        for stem in "adf":
            self.assertTrue(os.path.exists(p(stem + ".png")), stem)
            self.assertTrue(os.path.exists(p(stem + ".fts")), stem)
        for stem in "bce":
            self.assertFalse(os.path.exists(p(stem + ".png")), stem)
            self.assertFalse(os.path.exists(p(stem + ".fts")), stem)
        self.assertEqual(ffprobe_frames(p("out_sl.mp4")), (0, "3"))

        # The outputs of the recordings that were processed equal those of a run without the
        # failing ones.
        alone = os.path.join(self.dir, "alone")
        os.mkdir(alone)
        for stem in "adf":
            shutil.copyfile(p(stem + ".ser"), os.path.join(alone, stem + ".ser"))
        self.assertEqual(serfold(16, 8, alone, "sl")[0], 0)
        for stem in "adf":
            self.assertEqual(read(p(stem + ".fts")), read(os.path.join(alone, stem + ".fts")))

    def test_without_it_the_first_cut_recording_ends_the_run(self):
        p = lambda name: os.path.join(self.dir, name)
        status, out, err = serfold(16, 8, self.dir, "sl")
        self.assertEqual(status, 1)
        self.assertEqual(out, p("a.ser") + "\n" + p("b.ser") + "\nimage read error\n")
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertFalse(os.path.exists(p("d.png")))


class Warnings(unittest.TestCase):
    def setUp(self):
        self.dir = e2e.scratch_dir(self, "serfold-warnings-")

    def test_each_warning_keeps_standard_output(self):
        d = self.dir
        night = os.path.join(d, "night")
        mixed = os.path.join(d, "mixed")
        empty = os.path.join(d, "empty")
        for directory in (night, mixed, empty):
            os.mkdir(directory)
        rec = os.path.join(night, "a.ser")
        for path in (rec, os.path.join(mixed, "a.ser"), os.path.join(mixed, "M31.SER"),
                     os.path.join(mixed, "m42.Ser")):
            sergen(path, 8, 6, 12, 2, 1)
        # (arguments, standard output as without the warning, status, warning lines)
        cases = [
            ([8, 6, empty, "sl"], "", 0,
             ["serfold: %s: holds no *.ser recording" % empty]),
            ([8, 6, mixed, "sl"], os.path.join(mixed, "a.ser") + "\n", 0,
             ["serfold: %s: 2 files end in another case of .ser (such as M31.SER) and were "
              "left out: the match is case-sensitive" % mixed]),
            ([8, 6, night, "sl", "abc"], rec + "\n", 0,
             ['serfold: conversion ratio "abc" is not a number: it counts as 0, and the 8-bit '
              'images will be black']),
            ([8, 6, night, "sl", "2x"], rec + "\n", 0,
             ['serfold: conversion ratio "2x" has trailing text "x", which is ignored']),
            ([8, 6, night, "sl", "-1"], rec + "\n", 0,
             ['serfold: conversion ratio "-1" is not positive: the 8-bit images will be black']),
            ([8, 6, night, "sl", "inf"], rec + "\n", 0,
             ['serfold: conversion ratio "inf" is not a finite number']),
            ([8, 6, night, "AVR"], "avr select\n" + rec + "\n", 0,
             ['serfold: mode "AVR" is none of sl, sd and avr: the running average is used, and '
              'the video is named out_AVR.mp4']),
            ([0, 6, night, "sl"], "usage: %s <width> <height> <sers dir> <sl|sd|avr> [8bit conv "
             "ratio]\nexample: %s 1024 1024 workdir sl\n" % (e2e.SERFOLD, e2e.SERFOLD), 1,
             ['serfold: width "0" is not a number from 1 to 32767']),
        ]
        for args, out, status, lines in cases:
            with self.subTest(args=args):
                got = serfold(*args)
                self.assertEqual(got[0], status, got[2])
                self.assertEqual(got[1], out)
                self.assertEqual(got[2].splitlines(), lines, got[2])
                # --quiet leaves out the warnings and nothing else.
                if status == 0:
                    quiet = serfold("--quiet", *args)
                    self.assertEqual(quiet[:2], (status, out))
                    self.assertEqual(quiet[2], "")


if __name__ == "__main__":
    e2e.SERFOLD, e2e.SERGEN = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
