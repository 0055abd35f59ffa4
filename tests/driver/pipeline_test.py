"""The whole run checked against an independent computation of the same pipeline.

Recordings are written by sergen, serfold runs on them, and every output is compared with
what numpy and OpenCV's Python binding compute from the recording's own bytes: the PNG
pixels, the FITS data bytes, and the run video as ffprobe and a video reader see it. The
preview is checked without a display, with a display that nobody answers, and in a real
window under Xvfb; the progress line on a terminal and its absence elsewhere.

usage: pipeline_test.py SERFOLD SERGEN [unittest arguments]
"""

import os
import pty
import select
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np

import e2e
import reference as ref
from e2e import png_pixels

HEADLESS = "previews are not shown"


def quiet_env(**changes):
    """An environment in which Qt finds a private runtime directory."""
    runtime = tempfile.mkdtemp(prefix="serfold-xdg-")
    os.chmod(runtime, 0o700)
    return e2e.env(XDG_RUNTIME_DIR=runtime, **changes)


def serfold(*args, env=None):
    """A run in the quiet environment, its standard error as it is."""
    return e2e.serfold(*args, env=env or quiet_env(), strip_headless=False)


def sergen(path, width, height, depth, frames, pattern="random", seed=1):
    e2e.sergen(path, width, height, depth, frames, seed, pattern=pattern)


def expected_outputs(ser_path, mode, ratio=2.0):
    """The white-balanced stack and its rendering, from the recording's own bytes."""
    width, height, _, _, frames, _ = ref.read_ser(ser_path)
    balanced = ref.white_balance(ref.fold(frames, mode, (height, width)), "RGGB")
    return balanced, ref.render(balanced, "RGGB", ratio)


def fits_data(path, samples):
    data = e2e.read(path)
    return data[2880:2880 + samples * 2], data[2880 + samples * 2:]


class Pipeline(unittest.TestCase):
    def setUp(self):
        self.dir = e2e.scratch_dir(self, "serfold-pipeline-")

    def path(self, name):
        return os.path.join(self.dir, name)

    def assert_outputs(self, ser, mode, ratio=2.0):
        balanced, colour = expected_outputs(ser, mode, ratio)
        base = ser[:-3]
        png = png_pixels(base + "png")
        self.assertIsNotNone(png, base + "png")
        self.assertEqual(png.shape, colour.shape, base + "png")
        self.assertTrue(np.array_equal(png, colour), base + "png pixels")
        data, padding = fits_data(base + "fts", balanced.size)
        self.assertEqual(data, balanced.astype(">u2").tobytes(), base + "fts data")
        self.assertEqual((2880 + len(data) + len(padding)) % 2880, 0)
        self.assertEqual(padding, bytes(len(padding)))

    def test_every_mode_matches_the_reference(self):
        recordings = [
            ("a_12bit.ser", 64, 48, 12, 5),
            ("b_odd_8bit.ser", 33, 21, 8, 4),
            ("c_16bit.ser", 7, 5, 16, 3),
            ("d_one.ser", 1, 1, 16, 2),
            ("e_empty.ser", 10, 8, 12, 0),
            ("f_column.ser", 1, 9, 10, 3),
        ]
        for seed, (name, w, h, depth, frames) in enumerate(recordings):
            sergen(self.path(name), w, h, depth, frames, seed=seed + 1)
        for mode in ("sl", "sd", "avr"):
            with self.subTest(mode=mode):
                status, out, err = serfold(64, 48, self.dir, mode)
                self.assertEqual(status, 0, err)
                lines = (["avr select"] if mode == "avr" else []) + \
                    [self.path(name) for name, *_ in recordings]
                self.assertEqual(out, "".join(line + "\n" for line in lines))
                for name, *_ in recordings:
                    self.assert_outputs(self.path(name), mode)
                info = e2e.ffprobe_stream(self.path("out_%s.mp4" % mode))
                self.assertEqual(info, {"codec_name": "mpeg4", "width": "64", "height": "48",
                                        "nb_read_frames": str(len(recordings))})

    def test_conversion_ratio_changes_only_the_rendering(self):
        ser = self.path("night.ser")
        sergen(ser, 40, 30, 12, 3, seed=9)
        fits = {}
        for text, ratio in (("16", 16.0), ("abc", 0.0), ("3", 3.0), (None, 2.0)):
            with self.subTest(ratio=text):
                args = [40, 30, self.dir, "sl"] + ([text] if text is not None else [])
                status, _, err = serfold(*args)
                self.assertEqual(status, 0, err)
                self.assert_outputs(ser, "sl", ratio)
                fits[text] = e2e.read(self.path("night.fts"))
        self.assertEqual(len(set(fits.values())), 1)
        # A ratio of 16 is a scale of one: everything above 255 is saturated.
        png = png_pixels(self.path("night.png"))
        self.assertGreater(png.max(), 0)

    def test_every_recording_adds_one_video_frame_whatever_its_size(self):
        sergen(self.path("a.ser"), 64, 48, 12, 2, pattern="const=4000")
        sergen(self.path("b.ser"), 32, 24, 12, 2, pattern="const=4000")
        sergen(self.path("c.ser"), 100, 20, 12, 2, pattern="const=4000")
        status, _, err = serfold(64, 48, self.dir, "sl")
        self.assertEqual(status, 0, err)
        video = self.path("out_sl.mp4")
        self.assertEqual(e2e.ffprobe_stream(video)["nb_read_frames"], "3")
        frames = [frame.astype(np.float64) for frame in e2e.video_frames(video)]
        self.assertEqual(len(frames), 3)
        # The half-height recording is scaled up to the whole frame; the wide one is scaled
        # to 64 x 13 and centred on black, rows 17 to 29.
        self.assertGreater(frames[1].mean(), 100)
        self.assertLess(frames[2][:14].mean(), 10)
        self.assertLess(frames[2][33:].mean(), 10)
        self.assertGreater(frames[2][19:28].mean(), 100)
        # The PNG files keep the recordings' own sizes.
        self.assertEqual(png_pixels(self.path("c.png")).shape, (20, 100, 3))


class Display(unittest.TestCase):
    def setUp(self):
        self.dir = e2e.scratch_dir(self, "serfold-display-")
        for i in range(3):
            sergen(os.path.join(self.dir, "r%d.ser" % i), 32, 24, 12, 2, seed=i)

    def assert_headless_run(self, env):
        status, _, err = serfold(32, 24, self.dir, "sl", env=env)
        self.assertEqual(status, 0, err)
        warnings = [line for line in err.splitlines() if HEADLESS in line]
        self.assertEqual(len(warnings), 1, err)
        for i in range(3):
            base = os.path.join(self.dir, "r%d." % i)
            self.assertTrue(os.path.exists(base + "png"))
            self.assertTrue(os.path.exists(base + "fts"))
        info = e2e.ffprobe_stream(os.path.join(self.dir, "out_sl.mp4"))
        self.assertEqual(info["nb_read_frames"], "3")

    def test_without_display_runs_headless(self):
        self.assert_headless_run(quiet_env())

    def test_display_that_nobody_answers_runs_headless(self):
        self.assert_headless_run(quiet_env(DISPLAY=":%d" % free_display_number()))

    def test_preview_window_under_xvfb(self):
        for i in range(3, 40):
            sergen(os.path.join(self.dir, "r%d.ser" % i), 512, 384, 12, 2, seed=i)
        # -noreset: the polling below connects and leaves again, and a server that resets
        # when its last client leaves refuses connections for a moment.
        read_end, write_end = os.pipe()
        server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp",
                                   "-noreset", "-screen", "0", "1280x1024x24"],
                                  pass_fds=(write_end,), stderr=subprocess.DEVNULL)
        os.close(write_end)
        try:
            # The server writes the number and a newline, and ends if it cannot: the pipe
            # stays open until the server is gone.
            number = b""
            while not number.endswith(b"\n"):
                chunk = os.read(read_end, 64)
                if not chunk:
                    break
                number += chunk
            number = number.decode().strip()
            self.assertTrue(number.isdigit(), "Xvfb did not start")
            env = quiet_env(DISPLAY=":" + number)
            run = subprocess.Popen([e2e.SERFOLD, "512", "384", self.dir, "sl"], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            seen = False
            while run.poll() is None and not seen:
                tree = subprocess.run(["xwininfo", "-root", "-tree"], env=env,
                                      capture_output=True, text=True).stdout
                seen = '"opencv_viewer"' in tree
                time.sleep(0.02)
            _, err = run.communicate(timeout=300)
            self.assertEqual(run.returncode, 0, err)
            self.assertTrue(seen, "no window opencv_viewer while the run went on: " + err)
            self.assertNotIn(HEADLESS, err)
        finally:
            server.terminate()
            server.wait()
            os.close(read_end)


class Progress(unittest.TestCase):
    def setUp(self):
        self.dir = e2e.scratch_dir(self, "serfold-progress-")
        sergen(os.path.join(self.dir, "a.ser"), 32, 24, 12, 4)
        sergen(os.path.join(self.dir, "b.ser"), 32, 24, 12, 6)
        self.lines = "".join(os.path.join(self.dir, n) + "\n" for n in ("a.ser", "b.ser"))

    def test_progress_line_on_a_terminal(self):
        master, slave = pty.openpty()
        env = quiet_env(QT_QPA_PLATFORM="offscreen")
        run = subprocess.Popen([e2e.SERFOLD, "32", "24", self.dir, "sl"], env=env,
                               stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        err = b""
        while True:
            ready, _, _ = select.select([master], [], [], 60)
            if not ready:
                break
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            err += chunk
        out = run.communicate(timeout=60)[0].decode()
        os.close(master)
        self.assertEqual(run.returncode, 0)
        self.assertEqual(out, self.lines)
        text = err.decode(errors="replace")
        self.assertIn("[1/2] 4/4 frames", text)
        self.assertIn("[2/2] 6/6 frames", text)
        # Each line is cleared once its recording's frames are done.
        self.assertTrue(text.rstrip("\r\n").endswith("\r\x1b[K") or
                        text.count("\r\x1b[K") >= 4, repr(text))

    def test_nothing_of_it_elsewhere(self):
        status, out, err = serfold(32, 24, self.dir, "sl",
                                   env=quiet_env(QT_QPA_PLATFORM="offscreen"))
        self.assertEqual(status, 0)
        self.assertEqual(out, self.lines)
        self.assertNotIn("frames", err)
        self.assertNotIn("\x1b", err)


def free_display_number():
    for n in range(90, 200):
        if not os.path.exists("/tmp/.X11-unix/X%d" % n) and not os.path.exists("/tmp/.X%d-lock" % n):
            return n
    raise RuntimeError("no free display number")


if __name__ == "__main__":
    e2e.SERFOLD, e2e.SERGEN = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
