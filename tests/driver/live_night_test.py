"""Live nights on the real binary: the watch, resuming, the night stack and the keogram.

- Watch: a recording written slowly in pieces (its header's frame count written last) while
  the watch runs is processed once, and only when complete; one moved in is taken, other
  files are ignored, one that disappears gives one line.
- Endings: --idle, --until (a deadline a few seconds ahead, made by a time zone whose offset
  has seconds), recordings still short at the end under the --keep-going rules, and a
  signal that wakes the idle watch, whose CPU time stays under 1 % of the time it waits.
- Resume: a watch killed with SIGKILL in the middle of a recording and run again with the
  same command gives the outputs of an uninterrupted run (PNG, FITS, the night's files, the
  keogram, the video's frames decoded), without stacking the finished recordings again.
- Night products: the night stack of each mode against NumPy's fold of the recordings' own
  stacks, and the keogram's columns against the recordings' PNG files.

usage: live_night_test.py SERFOLD SERGEN [unittest arguments]
"""

import math
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import cv2
import numpy as np

SERFOLD = ""
SERGEN = ""
HEADLESS = "serfold: DISPLAY is not set; previews are not shown\n"


def env(**changes):
    e = dict(os.environ)
    for key in ("DISPLAY", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY"):
        e.pop(key, None)
    e.update(changes)
    return e


def sergen(path, width, height, depth, frames, seed, *extra):
    subprocess.run([SERGEN, str(path), "--width", str(width), "--height", str(height),
                    "--depth", str(depth), "--frames", str(frames), "--seed", str(seed)]
                   + list(extra), check=True, capture_output=True)


def serfold(*args, **kwargs):
    r = subprocess.run([SERFOLD] + [str(a) for a in args], capture_output=True, text=True,
                       env=kwargs.pop("env", None) or env(), timeout=kwargs.pop("timeout", 120))
    return r.returncode, r.stdout, r.stderr.replace(HEADLESS, "", 1)


def start(*args, **kwargs):
    return subprocess.Popen([SERFOLD] + [str(a) for a in args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=kwargs.get("env") or env())


def finish(run, timeout=60):
    out, err = run.communicate(timeout=timeout)
    return run.returncode, out, err.replace(HEADLESS, "", 1)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def mtime(path):
    return os.stat(path).st_mtime_ns


def video_frames(path):
    capture = cv2.VideoCapture(path)
    frames = []
    while True:
        ok, frame = capture.read()
        if not ok:
            break
        frames.append(frame)
    return frames


def ffprobe_frames(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                          "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path],
                         capture_output=True, text=True)
    return out.returncode, out.stdout.strip()


def sparse_recording(path, width, height, frames):
    """A 16-bit recording whose frames are one hole: all samples read as 0, slowly."""
    header = bytearray(178)
    header[0:14] = b"LUCAM-RECORDER"
    struct.pack_into("<iiiiiii", header, 14, 0, 8, 0, width, height, 16, frames)
    with open(path, "wb") as f:
        f.write(header)
        f.seek(178 + width * height * 2 * frames)
        f.write(bytes(8 * frames))


# --- the pipeline's reference, from the recordings' own bytes --------------------------------

def read_ser(path):
    data = read(path)
    width, height, depth, count = struct.unpack_from("<iiii", data, 26)
    size = 1 if depth <= 8 else 2
    dtype = np.uint8 if size == 1 else np.dtype("<u2")
    frame_bytes = width * height * size
    frames = [np.frombuffer(data[178 + i * frame_bytes:178 + (i + 1) * frame_bytes],
                            dtype=dtype).astype(np.int64).reshape(height, width)
              for i in range(count)]
    return width, height, frames


def recording_stack(frames, width, height, mode):
    acc = np.full((height, width), 65535 if mode == "sd" else 0, np.int64)
    for n, f in enumerate(frames):
        if mode == "sl":
            acc = np.maximum(acc, f)
        elif mode == "sd":
            acc = np.minimum(acc, f)
        else:
            acc = (n * acc + f) // (n + 1)
    return acc


def white_balance(stack):
    out = stack.copy()
    rows, cols = np.indices(stack.shape)
    out[(rows % 2 == 0) | (cols % 2 == 0)] >>= 1
    return out


def render(balanced, ratio=2.0):
    alpha = np.float32(ratio * 0.0625)
    eight = np.clip(np.rint(balanced.astype(np.float32) * alpha), 0, 255).astype(np.uint8)
    return cv2.cvtColor(eight, cv2.COLOR_BayerBG2BGR)


def night_reference(paths, mode):
    """The night stack of the recordings at `paths` (all of one size), white-balanced."""
    stacks, counts = [], []
    for p in paths:
        width, height, frames = read_ser(p)
        stacks.append(recording_stack(frames, width, height, mode))
        counts.append(len(frames))
    if mode == "sl":
        night = np.maximum.reduce(stacks)
    elif mode == "sd":
        night = np.minimum.reduce(stacks)
    else:
        sums = sum(s.astype(np.uint64) * np.uint64(n) for s, n in zip(stacks, counts))
        night = (sums // np.uint64(sum(counts))).astype(np.int64)
    return white_balance(night).astype(np.uint16)


def fits_samples(path, width, height):
    data = read(path)
    return np.frombuffer(data[2880:2880 + width * height * 2], dtype=">u2").reshape(height, width)


class Base(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="serfold-live-")

    def tearDown(self):
        shutil.rmtree(self.base, ignore_errors=True)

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
        subprocess.run([SERFOLD, "--version"], capture_output=True, check=True)
        lead = min(50, max(4, math.ceil(3 * (time.monotonic() - started))))
        # A zone whose clock runs d seconds ahead of UTC shows hh:mm:(60 - lead) now: its
        # next minute begins in about `lead` seconds.
        now = int(time.time())
        d = (60 - lead - now % 60) % 60
        local = now + d
        boundary = (local // 60 + 1) * 60 - d
        minute = (local // 60 + 1) % 1440
        until = "%02d:%02d" % (minute // 60, minute % 60)
        zone = env(TZ="XYZ-00:00:%02d" % d)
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


class Resume(Base):
    LONG_FRAMES = 300000  # a fold of a few seconds on one thread, of holes only

    def night(self, name):
        night = self.dir(name)
        sergen(os.path.join(night, "a.ser"), 64, 48, 12, 5, 1)
        sergen(os.path.join(night, "b.ser"), 40, 30, 16, 4, 2)  # left out: another size
        sparse_recording(os.path.join(night, "c.ser"), 64, 48, self.LONG_FRAMES)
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
        frames = video_frames(p("out_avr.mp4"))
        reference = video_frames(os.path.join(clean, "out_avr.mp4"))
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
        frames = video_frames(p("out_sl.mp4"))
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
        after = video_frames(p("out_sl.mp4"))
        self.assertEqual(len(after), 3)
        for i in (0, 2):
            self.assertTrue(np.array_equal(after[i], frames[i]), "video frame %d" % i)
        keogram = cv2.imread(p("keogram_sl.png"), cv2.IMREAD_UNCHANGED)
        for i, name in enumerate(("a.png", "b.png", "c.png")):
            png = cv2.imread(p(name), cv2.IMREAD_UNCHANGED)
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
                    fits_samples(p("night_%s.fts" % mode), 64, 48), balanced), "FITS data")
                png = cv2.imread(p("night_%s.png" % mode), cv2.IMREAD_UNCHANGED)
                self.assertTrue(np.array_equal(png, render(balanced)), "PNG pixels")
                # A night of one mode is not any other's.
                if mode != "sl":
                    self.assertFalse(np.array_equal(balanced, night_reference(same, "sl")))

                keogram = cv2.imread(p("keogram_%s.png" % mode), cv2.IMREAD_UNCHANGED)
                self.assertEqual(keogram.shape, (48, 4, 3))
                for i, name in enumerate(("r1", "r2", "r3", "r4")):
                    image = cv2.imread(p(name + ".png"), cv2.IMREAD_UNCHANGED)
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
        absent = os.path.join(self.base, "absent")
        status, out, err = serfold("--watch", "--idle", "1", 16, 8, absent, "sl")
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, "serfold: %s: cannot watch directory: No such file or directory\n"
                         % absent)


if __name__ == "__main__":
    SERFOLD, SERGEN = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
