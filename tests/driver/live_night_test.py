"""Live nights on the real binary: the watch, resuming, the night stack and the keogram.

- Watch: a recording written slowly in pieces (its header's frame count written last) while
  the watch runs is processed once, and only when complete; one moved in is taken, other
  files are ignored, one that disappears gives one line.
- Endings: --idle, --until (a deadline a few seconds ahead, made by a time zone whose offset
  has seconds), recordings still short at the end under the --keep-going rules, and a
  signal that wakes the idle watch, whose CPU time stays under 1 % of the time it waits;
  the frame statistics of a watch that a signal ends are those of one that --idle ends.
- Resume: a watch killed with SIGKILL in the middle of a recording and run again with the
  same command gives the outputs of an uninterrupted run (PNG, FITS, the night's files, the
  keogram, the video's frames decoded), without stacking the finished recordings again.
- Night products: the night stack of each mode against NumPy's fold of the recordings' own
  stacks, and the keogram's columns against the recordings' PNG files.
- Hot pixels: --hot-pixels=auto reports the count it finds (against NumPy's) for every
  recording stacked, in a plain run, a watch, a resumed run, with the night stack and with
  the keogram; a recording resumed is not stacked, and gets no count.

usage: live_night_test.py SERFOLD SERGEN [unittest arguments]
"""

import math
import os
import re
import shutil
import signal
import subprocess
import struct
import sys
import time
import unittest

import numpy as np

import e2e
import reference as ref
from e2e import ffprobe_frames, mtime, read, sergen, start

# The line that a watch starts with; test_the_watch_says_how_it_ends checks it, the others
# leave it out of what they compare.
WATCHING = re.compile(r"serfold: [^\n]*: (created, and )?watching for new recordings until "
                      r"[^\n]*\n")


def plain(err):
    return WATCHING.sub("", err, count=1)


def serfold(*args, **kwargs):
    status, out, err = e2e.serfold(*args, **kwargs)
    return status, out, plain(err)


def finish(run, timeout=60):
    status, out, err = e2e.finish(run, timeout)
    return status, out, plain(err)


def night_reference(paths, mode):
    """The night stack of the recordings at `paths` (all of one size), white-balanced."""
    stacks, counts = [], []
    for p in paths:
        width, height, _, _, frames, _ = ref.read_ser(p)
        stacks.append(ref.fold(frames, mode, (height, width)))
        counts.append(len(frames))
    if mode == "sl":
        night = np.maximum.reduce(stacks)
    elif mode == "sd":
        night = np.minimum.reduce(stacks)
    else:
        sums = sum(s.astype(np.uint64) * np.uint64(n) for s, n in zip(stacks, counts))
        night = (sums // np.uint64(sum(counts))).astype(np.int64)
    return ref.white_balance(night, "RGGB").astype(np.uint16)


class Base(unittest.TestCase):
    def setUp(self):
        self.base = e2e.scratch_dir(self, "serfold-live-")

    def dir(self, name):
        path = os.path.join(self.base, name)
        os.makedirs(path, exist_ok=True)
        return path


class Watch(Base):
    def test_slow_writer_is_processed_once_and_only_when_complete(self):
        night = self.dir("night")
        spare = self.dir("spare")
        full = os.path.join(spare, "full.ser")
        sergen(full, 64, 48, 16, 6, 3)
        data = read(full)
        frame = 64 * 48 * 2
        header = bytearray(data[:178])
        struct.pack_into("<i", header, 38, 0)  # capture programs write the count last
        slow = os.path.join(night, "slow.ser")
        gone = os.path.join(night, "gone.ser")
        moved = os.path.join(night, "moved.ser")

        # Left out by the listing, with its warning, and by the watch, without one.
        sergen(os.path.join(night, "other.SER"), 8, 6, 12, 2, 9)
        first = os.path.join(night, "first.ser")
        sergen(first, 64, 48, 12, 2, 5)
        run = start("--watch", "--settle", "1", "--idle", "3", "--threads", "2", 64, 48, night,
                    "sl")
        # The recording present at the start is taken at once; the watch runs from then on.
        self.assertEqual(run.stdout.readline(), first + "\n")
        with open(os.path.join(night, "notes.txt"), "w") as f:
            f.write("not a recording\n")
        sergen(os.path.join(night, "late.SER"), 8, 6, 12, 2, 9)
        with open(gone, "wb") as f:
            f.write(bytes(header))
        sergen(os.path.join(spare, "moved.ser"), 64, 48, 12, 4, 4)
        os.rename(os.path.join(spare, "moved.ser"), moved)

        # Each piece is closed after writing, and the pauses are longer than the settling
        # time: only the frame count tells the watch that the recording is not complete.
        pieces = [bytes(header) + data[178:178 + 2 * frame],
                  data[178 + 2 * frame:178 + 4 * frame],
                  data[178 + 4 * frame:]]
        for i, piece in enumerate(pieces):
            with open(slow, "ab") as f:
                f.write(piece)
            time.sleep(2)
            if i == 0:
                os.unlink(gone)
        counted = time.time_ns()
        with open(slow, "r+b") as f:
            f.seek(38)
            f.write(data[38:42])

        status, out, err = finish(run)
        self.assertEqual(status, 0, err)
        self.assertEqual(out, moved + "\n" + slow + "\n")  # after first.ser
        self.assertEqual(sorted(err.splitlines()), sorted([
            "serfold: %s: 1 file ends in another case of .ser (such as other.SER) and was left "
            "out: the match is case-sensitive" % night,
            "serfold: %s: its header counts no frames yet; waiting for it to be complete" % gone,
            "serfold: %s: disappeared before it was read" % gone,
            "serfold: %s: its header counts no frames yet, though %d bytes follow it; waiting "
            "for it to be complete" % (slow, 2 * frame),
            "serfold: no new recording for 3 s; the watch of %s ends" % night,
        ]), err)
        self.assertGreater(mtime(os.path.join(night, "slow.png")), counted)

        # The outputs are those of an ordinary run on the finished recording.
        alone = self.dir("alone")
        shutil.copyfile(full, os.path.join(alone, "slow.ser"))
        self.assertEqual(serfold(64, 48, alone, "sl")[0], 0)
        for ext in ("png", "fts"):
            self.assertEqual(read(os.path.join(night, "slow." + ext)),
                             read(os.path.join(alone, "slow." + ext)), ext)
        self.assertEqual(ffprobe_frames(os.path.join(night, "out_sl.mp4")), (0, "3"))
        self.assertEqual(sorted(os.listdir(night)),
                         ["first.fts", "first.png", "first.ser", "late.SER", "moved.fts", "moved.png", "moved.ser", "notes.txt",
                          "other.SER", "out_sl.mp4", "slow.fts", "slow.png", "slow.ser"])


class Endings(Base):
    def test_idle_end_processes_what_stayed_short_under_the_keep_going_rules(self):
        for keep_going in (False, True):
            with self.subTest(keep_going=keep_going):
                night = self.dir("night-%d" % keep_going)
                a = os.path.join(night, "a.ser")
                short = os.path.join(night, "short.ser")
                uncounted = os.path.join(night, "uncounted.ser")
                sergen(a, 16, 8, 12, 3, 1)
                sergen(short, 16, 8, 12, 3, 2, "--no-trailer", "--cut", "5")
                sergen(uncounted, 16, 8, 12, 3, 3, "--frame-count-field", "0")
                args = ["--watch", "--settle", "0.5", "--idle", "1"]
                if keep_going:
                    args.append("--keep-going")
                status, out, err = serfold(*(args + [16, 8, night, "sl"]))
                self.assertEqual(status, 1, err)
                lines = err.splitlines()
                waiting = [
                    "serfold: %s: holds 2 of the 3 frames its header counts; waiting for it to "
                    "be complete" % short,
                    "serfold: %s: its header counts no frames yet, though %d bytes follow it; "
                    "waiting for it to be complete" % (uncounted, 3 * 16 * 8 * 2 + 24),
                ]
                self.assertEqual(sorted(lines[:2]), sorted(waiting), err)
                self.assertEqual(lines[2], "serfold: no new recording for 1 s; the watch of %s "
                                 "ends" % night)
                self.assertTrue(lines[3].startswith("serfold: %s: frame 3 of 3 " % short), err)
                if not keep_going:
                    # The first recording cut short ends the run, as in an ordinary one.
                    self.assertEqual(out, a + "\n" + short + "\nimage read error\n")
                    self.assertEqual(len(lines), 4, err)
                else:
                    self.assertEqual(out, a + "\n" + short + "\nimage read error\n" + uncounted +
                                     "\nimage read error\n")
                    self.assertEqual(lines[4:], [
                        "serfold: %s: its header counts no frames yet, though %d bytes follow "
                        "it; its capture was not finished" % (uncounted, 3 * 16 * 8 * 2 + 24),
                        "serfold: 2 recordings of 3 failed"], err)
                self.assertTrue(os.path.exists(os.path.join(night, "a.png")))
                self.assertFalse(os.path.exists(os.path.join(night, "short.png")))
                self.assertFalse(os.path.exists(os.path.join(night, "uncounted.png")))
                self.assertEqual(ffprobe_frames(os.path.join(night, "out_sl.mp4")), (0, "1"))

    def test_until_ends_the_watch_at_the_next_such_moment(self):
        night = self.dir("night")
        a = os.path.join(night, "a.ser")
        sergen(a, 16, 8, 12, 3, 1)
        # The moment must still be to come once serfold has started and read its clock: four
        # seconds ahead, or three times its start-up where that is longer (under an emulator
        # the start-up alone can take seconds).
        started = time.monotonic()
        subprocess.run([e2e.SERFOLD, "--version"], capture_output=True, check=True)
        lead = min(50, max(4, math.ceil(3 * (time.monotonic() - started))))
        # A zone whose clock runs d seconds ahead of UTC shows hh:mm:(60 - lead) now: its
        # next minute begins in about `lead` seconds.
        now = int(time.time())
        d = (60 - lead - now % 60) % 60
        local = now + d
        boundary = (local // 60 + 1) * 60 - d
        minute = (local // 60 + 1) % 1440
        until = "%02d:%02d" % (minute // 60, minute % 60)
        zone = e2e.env(TZ="XYZ-00:00:%02d" % d)
        status, out, err = serfold("--watch", "--settle", "0.5", "--until", until, 16, 8, night,
                                   "sl", env=zone)
        ended = time.time()
        self.assertEqual(status, 0, err)
        self.assertEqual(out, a + "\n")
        self.assertEqual(err, "serfold: it is %s; the watch of %s ends\n" % (until, night))
        self.assertGreaterEqual(ended, boundary)  # it did not end before its moment

    def test_idle_watch_uses_no_cpu_and_a_signal_wakes_it(self):
        night = self.dir("night")
        a = os.path.join(night, "a.ser")
        sergen(a, 64, 48, 12, 4, 1)
        run = start("--watch", "--settle", "0.5", "--idle", "600", 64, 48, night, "sl")
        self.assertEqual(run.stdout.readline(), a + "\n")
        png = os.path.join(night, "a.png")
        for _ in range(100):
            if os.path.exists(png):
                break
            time.sleep(0.1)
        time.sleep(1)  # past the outputs and the OpenMP team's spinning

        def cpu_seconds():
            with open("/proc/%d/stat" % run.pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

        cpu0, wall0 = cpu_seconds(), time.monotonic()
        time.sleep(3)
        cpu1, wall1 = cpu_seconds(), time.monotonic()
        self.assertLess(cpu1 - cpu0, 0.01 * (wall1 - wall0),
                        "the idle watch took %.3f s of CPU in %.1f s" % (cpu1 - cpu0,
                                                                         wall1 - wall0))
        run.send_signal(signal.SIGTERM)
        status, out, err = finish(run, timeout=30)
        self.assertEqual(status, 128 + signal.SIGTERM, err)
        self.assertEqual(out, "")
        self.assertEqual(err, "serfold: interrupted (SIGTERM) while watching %s; 1 recording "
                         "finished, video closed\n" % night)
        self.assertEqual(ffprobe_frames(os.path.join(night, "out_sl.mp4")), (0, "1"))


    def test_frame_statistics_of_a_watch_ended_by_a_signal(self):
        night = self.dir("night")
        names = [os.path.join(night, n) for n in ("a.ser", "b.ser")]
        for i, name in enumerate(names):
            sergen(name, 32, 24, 12, 3 + i, i + 1)
        args = ["--watch", "--settle", "0.5", "--threads", "2"]
        # The table of the watch that --idle ends.
        idle_table = os.path.join(self.base, "idle.csv")
        status, _, err = serfold(*(args + ["--idle", "1", "--output-dir", self.dir("idle"),
                                           "--frame-stats=" + idle_table, 32, 24, night, "sl"]))
        self.assertEqual(status, 0, err)
        expected = read(idle_table)
        self.assertEqual(len(expected.splitlines()), 1 + 3 + 4)

        # The same watch, stopped by SIGTERM once both recordings are done and it waits.
        table = os.path.join(self.base, "signal.csv")
        out = self.dir("signal")
        run = start(*(args + ["--idle", "600", "--output-dir", out, "--frame-stats=" + table,
                              32, 24, night, "sl"]))
        self.assertEqual(sorted(run.stdout.readline() for _ in names),
                         [name + "\n" for name in names])
        for _ in range(100):
            if all(os.path.exists(os.path.join(out, stem + ext)) for stem in ("a.", "b.")
                   for ext in ("png", "fts")):
                break
            time.sleep(0.1)
        time.sleep(1)  # past the outputs: the watch waits
        run.send_signal(signal.SIGTERM)
        status, _, err = finish(run, timeout=30)
        self.assertEqual(status, 128 + signal.SIGTERM, err)
        self.assertEqual(err, "serfold: interrupted (SIGTERM) while watching %s; 2 recordings "
                         "finished, video closed\n" % night)
        self.assertTrue(os.path.exists(table), "no frame statistics after the signal")
        self.assertEqual(read(table), expected)


class Resume(Base):
    LONG_FRAMES = 300000  # a fold of a few seconds on one thread, of holes only

    def night(self, name):
        night = self.dir(name)
        sergen(os.path.join(night, "a.ser"), 64, 48, 12, 5, 1)
        sergen(os.path.join(night, "b.ser"), 40, 30, 16, 4, 2)  # left out: another size
        e2e.sparse_recording(os.path.join(night, "c.ser"), 64, 48, self.LONG_FRAMES)
        sergen(os.path.join(night, "d.ser"), 64, 48, 8, 6, 3)
        return night

    ARGS = ["--watch", "--settle", "0.5", "--idle", "1", "--threads", "1", "--night-stack",
            "--keogram"]

    def test_sigkill_and_rerun_equal_an_uninterrupted_run(self):
        clean = self.night("clean")
        status, out, err = serfold(*(self.ARGS + [64, 48, clean, "avr"]))
        self.assertEqual(status, 0, err)

        killed = self.night("killed")
        p = lambda name: os.path.join(killed, name)
        run = start(*(self.ARGS + [64, 48, killed, "avr"]))
        lines = [run.stdout.readline() for _ in range(4)]
        self.assertEqual(lines, ["avr select\n"] + [p(n) + "\n" for n in ("a.ser", "b.ser",
                                                                          "c.ser")])
        time.sleep(0.3)  # inside the long fold
        run.send_signal(signal.SIGKILL)
        run.communicate(timeout=30)
        self.assertEqual(run.returncode, -signal.SIGKILL)
        self.assertFalse(os.path.exists(p("c.png")))
        done = {n: mtime(p(n)) for n in ("a.png", "a.fts", "b.png", "b.fts")}

        status, out, err = serfold(*(self.ARGS + [64, 48, killed, "avr"]))
        self.assertEqual(status, 0, err)
        self.assertEqual(out, "avr select\n" + "".join(p(n) + "\n" for n in
                                                        ("a.ser", "b.ser", "c.ser", "d.ser")))
        self.assertIn("serfold: %s: outputs up to date; not stacked again\n" % p("a.ser"), err)
        self.assertIn("serfold: %s: outputs up to date; not stacked again\n" % p("b.ser"), err)
        # Nothing was stacked again for want of the saved night stack.
        self.assertNotIn("stacked again\n", err.replace("not stacked again\n", ""))
        for name, stamp in done.items():
            self.assertEqual(mtime(p(name)), stamp, name + " was written again")

        for name in ("a.png", "a.fts", "b.png", "b.fts", "c.png", "c.fts", "d.png", "d.fts",
                     "night_avr.png", "night_avr.fts", "keogram_avr.png"):
            self.assertEqual(read(p(name)), read(os.path.join(clean, name)), name)
        frames = e2e.video_frames(p("out_avr.mp4"))
        reference = e2e.video_frames(os.path.join(clean, "out_avr.mp4"))
        self.assertEqual(len(frames), 4)
        self.assertEqual(len(reference), 4)
        for i, (got, want) in enumerate(zip(frames, reference)):
            self.assertTrue(np.array_equal(got, want), "video frame %d" % i)

    def test_resume_without_watch_restacks_only_what_changed(self):
        night = self.dir("night")
        p = lambda name: os.path.join(night, name)
        for i, name in enumerate(("a.ser", "b.ser", "c.ser")):
            sergen(p(name), 32, 24, 12, 3 + i, i + 1, "--pattern", "random")
        self.assertEqual(serfold("--keogram", 32, 24, night, "sl")[0], 0)
        first = {n: read(p(n)) for n in ("a.png", "b.fts", "c.png", "keogram_sl.png")}
        frames = e2e.video_frames(p("out_sl.mp4"))
        stamps = {n: mtime(p(n)) for n in ("a.png", "b.png", "c.png")}
        # b.ser is written anew, with other frames.
        sergen(p("b.ser"), 32, 24, 12, 4, 7, "--pattern", "random")

        status, out, err = serfold("--resume", "--keogram", 32, 24, night, "sl")
        self.assertEqual(status, 0, err)
        self.assertEqual(out, "".join(p(n) + "\n" for n in ("a.ser", "b.ser", "c.ser")))
        self.assertEqual(err.splitlines(), [
            "serfold: %s: outputs up to date; not stacked again" % p("a.ser"),
            "serfold: %s: outputs up to date; not stacked again" % p("c.ser")])
        self.assertEqual(mtime(p("a.png")), stamps["a.png"])
        self.assertEqual(mtime(p("c.png")), stamps["c.png"])
        self.assertGreater(mtime(p("b.png")), stamps["b.png"])
        self.assertEqual(read(p("a.png")), first["a.png"])
        self.assertNotEqual(read(p("b.fts")), first["b.fts"])
        after = e2e.video_frames(p("out_sl.mp4"))
        self.assertEqual(len(after), 3)
        for i in (0, 2):
            self.assertTrue(np.array_equal(after[i], frames[i]), "video frame %d" % i)
        keogram = e2e.png_pixels(p("keogram_sl.png"))
        for i, name in enumerate(("a.png", "b.png", "c.png")):
            png = e2e.png_pixels(p(name))
            self.assertTrue(np.array_equal(keogram[:, i], png[:, 16]), name)


class NightProducts(Base):
    def test_night_stack_and_keogram_against_the_reference(self):
        night = self.dir("night")
        p = lambda name: os.path.join(night, name)
        # Three of the night's size with other frame counts and depths, one as high but wider,
        # one smaller.
        sergen(p("r1.ser"), 64, 48, 12, 5, 1, "--pattern", "night")
        sergen(p("r2.ser"), 64, 48, 16, 3, 2, "--pattern", "random")
        sergen(p("r3.ser"), 64, 48, 8, 9, 3, "--pattern", "night")
        sergen(p("r4.ser"), 80, 48, 12, 2, 4)
        sergen(p("r5.ser"), 32, 24, 12, 2, 5)
        same = [p("r1.ser"), p("r2.ser"), p("r3.ser")]
        for mode in ("sl", "sd", "avr"):
            with self.subTest(mode=mode):
                status, out, err = serfold("--night-stack", "--keogram", 64, 48, night, mode)
                self.assertEqual(status, 0, err)
                self.assertEqual(err.splitlines(), [
                    "serfold: %s: its stack is 80 x 48, not the night's 64 x 48; left out of "
                    "the night stack" % p("r4.ser"),
                    "serfold: %s: its stack is 32 x 24, not the night's 64 x 48; left out of "
                    "the night stack" % p("r5.ser"),
                    "serfold: %s: its image is 24 rows high, not the keogram's 48; left out of "
                    "the keogram" % p("r5.ser")])
                balanced = night_reference(same, mode)
                self.assertTrue(np.array_equal(
                    ref.fits_data(p("night_%s.fts" % mode), 64 * 48).reshape(48, 64), balanced),
                    "FITS data")
                png = e2e.png_pixels(p("night_%s.png" % mode))
                self.assertTrue(np.array_equal(png, ref.render(balanced, "RGGB")), "PNG pixels")
                # A night of one mode is not any other's.
                if mode != "sl":
                    self.assertFalse(np.array_equal(balanced, night_reference(same, "sl")))

                keogram = e2e.png_pixels(p("keogram_%s.png" % mode))
                self.assertEqual(keogram.shape, (48, 4, 3))
                for i, name in enumerate(("r1", "r2", "r3", "r4")):
                    image = e2e.png_pixels(p(name + ".png"))
                    self.assertTrue(np.array_equal(keogram[:, i], image[:, image.shape[1] // 2]),
                                    name)

    def test_without_recordings_nothing_is_written(self):
        night = self.dir("empty")
        status, out, err = serfold("--night-stack", "--keogram", 16, 8, night, "sl")
        self.assertEqual(status, 0, err)
        self.assertEqual(err.splitlines(), [
            "serfold: %s: holds no *.ser recording" % night,
            "serfold: no recording was stacked; no night stack written"])
        self.assertEqual(sorted(os.listdir(night)), ["out_sl.mp4"])


class HotPixels(Base):
    def test_the_count_for_every_recording_stacked_in_every_kind_of_run(self):
        night = self.dir("night")
        p = lambda name: os.path.join(night, name)
        sergen(p("a.ser"), 64, 48, 12, 5, 1, pattern="night")
        sergen(p("b.ser"), 64, 48, 12, 4, 2, pattern="night")

        def count_line(name):
            _, _, depth, _, frames, _ = ref.read_ser(p(name))
            count = len(ref.hot_pixels(np.minimum.reduce(frames), depth))
            self.assertGreater(count, 1, name)  # the pattern has hot pixels to find
            return "serfold: %s: %d hot pixels found in the minimum of the frames" % (p(name),
                                                                                      count)

        def count_lines(err):
            return [line for line in err.splitlines() if " hot pixel" in line]

        both = [count_line("a.ser"), count_line("b.ser")]
        cases = [("plain", []), ("night-stack", ["--night-stack"]), ("keogram", ["--keogram"]),
                 ("resume", ["--resume"]),
                 ("watch", ["--watch", "--settle", "0.5", "--idle", "1"])]
        for label, options in cases:
            with self.subTest(run=label):
                out = self.dir("out-" + label)
                status, _, err = serfold("--hot-pixels=auto", "--output-dir", out, *options,
                                         64, 48, night, "sl")
                self.assertEqual(status, 0, err)
                self.assertEqual(count_lines(err), both, err)

        # Run again with --resume after b.ser changed: a.ser is resumed, without a count.
        later = time.time() + 5
        os.utime(p("b.ser"), (later, later))
        status, _, err = serfold("--hot-pixels=auto", "--output-dir", self.dir("out-resume"),
                                 "--resume", 64, 48, night, "sl")
        self.assertEqual(status, 0, err)
        self.assertIn("serfold: %s: outputs up to date; not stacked again" % p("a.ser"),
                      err.splitlines())
        self.assertEqual(count_lines(err), both[1:], err)


class CommandLine(Base):
    def test_option_mistakes_give_the_usage(self):
        night = self.dir("night")
        cases = [
            (["--idle", "5"], "option --idle needs --watch"),
            (["--settle=2"], "option --settle needs --watch"),
            (["--until", "06:00"], "option --until needs --watch"),
            (["--watch", "--until", "24:00"],
             '--until: "24:00" is not a time HH:MM from 00:00 to 23:59'),
            (["--watch", "--until", "6:5"],
             '--until: "6:5" is not a time HH:MM from 00:00 to 23:59'),
            (["--watch", "--settle", "0"], '--settle: "0" is not a number of seconds from 0.1'),
            (["--watch", "--idle", "0"], '--idle: "0" is not a positive number of seconds'),
            (["--watch", "--idle", "1x"], '--idle: "1x" is not a positive number of seconds'),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                status, out, err = serfold(*(args + [16, 8, night, "sl"]))
                self.assertEqual(status, 1)
                self.assertTrue(out.startswith("usage: "), out)
                self.assertEqual(err, "serfold: %s\n" % line)

    def test_a_directory_that_cannot_be_watched(self):
        blocked = os.path.join(self.base, "file")
        with open(blocked, "w") as f:
            f.write("x")
        status, out, err = serfold("--watch", "--idle", "1", 16, 8, blocked + "/night", "sl")
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, "serfold: %s/night: cannot create directory: Not a directory\n"
                         % blocked)
        status, out, err = serfold("--watch", "--idle", "1", 16, 8, blocked, "sl")
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, "serfold: %s: cannot watch directory: Not a directory\n" % blocked)

    def test_the_watch_says_how_it_ends_and_makes_its_directory(self):
        night = os.path.join(self.base, "2026-12-26", "camera")
        cases = [
            (["--idle", "0.5"], "created, and watching", "none comes for 0.5 s, or a signal"),
            (["--idle", "0.5", "--until", "23:59"], "watching",
             "23:59 or until none comes for 0.5 s, or a signal"),
            (["--idle", "0.5", "--quiet"], None, None),
        ]
        for extra, start, end in cases:
            with self.subTest(extra=extra):
                r = subprocess.run([e2e.SERFOLD, "--watch", "--no-preview"] + extra +
                                   ["16", "8", night, "sl"], capture_output=True, text=True,
                                   env=e2e.env(), timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(os.path.isdir(night))
                first = r.stderr.splitlines()[0] if r.stderr else None
                if start is None:
                    self.assertEqual(r.stderr, "")
                else:
                    self.assertEqual(first, "serfold: %s: %s for new recordings until %s"
                                     % (night, start, end))
        # Without an end of its own, only a signal ends it.
        run = subprocess.Popen([e2e.SERFOLD, "--watch", "--no-preview", "16", "8", night, "sl"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=e2e.env())
        first = run.stderr.readline()
        run.send_signal(signal.SIGTERM)
        run.communicate(timeout=30)
        self.assertEqual(first, "serfold: %s: watching for new recordings until a signal "
                                "(SIGINT, SIGTERM or SIGHUP)\n" % night)
        self.assertEqual(run.returncode, 128 + signal.SIGTERM)


if __name__ == "__main__":
    e2e.SERFOLD, e2e.SERGEN = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
