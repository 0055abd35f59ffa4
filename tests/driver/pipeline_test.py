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
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import cv2
import numpy as np

SERFOLD = ""
SERGEN = ""
HEADLESS = "previews are not shown"


def quiet_env(**changes):
    """An environment in which Qt finds a private runtime directory."""
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.pop("QT_QPA_PLATFORM", None)
    env.pop("WAYLAND_DISPLAY", None)
    runtime = tempfile.mkdtemp(prefix="serfold-xdg-")
    os.chmod(runtime, 0o700)
    env["XDG_RUNTIME_DIR"] = runtime
    for key, value in changes.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


def run_serfold(args, env=None):
    return subprocess.run([SERFOLD] + [str(a) for a in args], capture_output=True, text=True,
                          env=env or quiet_env(), timeout=300)


def sergen(path, width, height, depth, frames, pattern="random", seed=1):
    subprocess.run([SERGEN, str(path), "--width", str(width), "--height", str(height),
                    "--depth", str(depth), "--frames", str(frames), "--pattern", pattern,
                    "--seed", str(seed)], check=True, capture_output=True)


def read_ser(path):
    """Frames of a recording as uint16 arrays, decoded from the file's bytes."""
    with open(path, "rb") as f:
        data = f.read()
    fields = np.frombuffer(data[14:42], dtype="<i4")
    width, height, depth, count = int(fields[3]), int(fields[4]), int(fields[5]), int(fields[6])
    size = 1 if depth <= 8 else 2
    frame_bytes = width * height * size
    frames = []
    for i in range(count):
        raw = data[178 + i * frame_bytes:178 + (i + 1) * frame_bytes]
        dtype = np.uint8 if size == 1 else np.dtype("<u2")
        frames.append(np.frombuffer(raw, dtype=dtype).astype(np.uint16).reshape(height, width))
    return width, height, frames


def reference_stack(frames, width, height, mode):
    if mode == "sl":
        acc = np.zeros((height, width), np.int64)
    elif mode == "sd":
        acc = np.full((height, width), 65535, np.int64)
    else:
        acc = np.zeros((height, width), np.int64)
    for n, frame in enumerate(frames):
        f = frame.astype(np.int64)
        if mode == "sl":
            acc = np.maximum(acc, f)
        elif mode == "sd":
            acc = np.minimum(acc, f)
        else:
            acc = (n * acc + f) // (n + 1)
    return acc.astype(np.uint16)


def white_balance(stack):
    out = stack.copy()
    rows, cols = np.indices(stack.shape)
    halved = (rows % 2 == 0) | (cols % 2 == 0)
    out[halved] >>= 1
    return out


def render(balanced, ratio):
    alpha = np.float32(ratio * 0.0625)
    eight = np.clip(np.rint(balanced.astype(np.float32) * alpha), 0, 255).astype(np.uint8)
    return cv2.cvtColor(eight, cv2.COLOR_BayerBG2BGR)


def expected_outputs(ser_path, mode, ratio=2.0):
    width, height, frames = read_ser(ser_path)
    balanced = white_balance(reference_stack(frames, width, height, mode))
    return balanced, render(balanced, ratio)


def fits_data(path, samples):
    with open(path, "rb") as f:
        data = f.read()
    return data[2880:2880 + samples * 2], data[2880 + samples * 2:]


def probe(video):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                          "-show_entries", "stream=codec_name,width,height,nb_read_frames",
                          "-of", "default=noprint_wrappers=1", str(video)],
                         capture_output=True, text=True, check=True).stdout
    return dict(line.split("=", 1) for line in out.split())


class Pipeline(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="serfold-pipeline-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def assert_outputs(self, ser, mode, ratio=2.0):
        balanced, colour = expected_outputs(ser, mode, ratio)
        base = ser[:-3]
        png = cv2.imread(base + "png", cv2.IMREAD_UNCHANGED)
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
                r = run_serfold([64, 48, self.dir, mode])
                self.assertEqual(r.returncode, 0, r.stderr)
                lines = (["avr select"] if mode == "avr" else []) + \
                    [self.path(name) for name, *_ in recordings]
                self.assertEqual(r.stdout, "".join(line + "\n" for line in lines))
                for name, *_ in recordings:
                    self.assert_outputs(self.path(name), mode)
                info = probe(self.path("out_%s.mp4" % mode))
                self.assertEqual(info, {"codec_name": "mpeg4", "width": "64", "height": "48",
                                        "nb_read_frames": str(len(recordings))})

    def test_conversion_ratio_changes_only_the_rendering(self):
        ser = self.path("night.ser")
        sergen(ser, 40, 30, 12, 3, seed=9)
        fits = {}
        for text, ratio in (("16", 16.0), ("abc", 0.0), ("3", 3.0), (None, 2.0)):
            with self.subTest(ratio=text):
                args = [40, 30, self.dir, "sl"] + ([text] if text is not None else [])
                r = run_serfold(args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assert_outputs(ser, "sl", ratio)
                with open(self.path("night.fts"), "rb") as f:
                    fits[text] = f.read()
        self.assertEqual(len(set(fits.values())), 1)
        # A ratio of 16 is a scale of one: everything above 255 is saturated.
        png = cv2.imread(self.path("night.png"), cv2.IMREAD_UNCHANGED)
        self.assertGreater(png.max(), 0)

    def test_every_recording_adds_one_video_frame_whatever_its_size(self):
        sergen(self.path("a.ser"), 64, 48, 12, 2, pattern="const=4000")
        sergen(self.path("b.ser"), 32, 24, 12, 2, pattern="const=4000")
        sergen(self.path("c.ser"), 100, 20, 12, 2, pattern="const=4000")
        r = run_serfold([64, 48, self.dir, "sl"])
        self.assertEqual(r.returncode, 0, r.stderr)
        video = self.path("out_sl.mp4")
        self.assertEqual(probe(video)["nb_read_frames"], "3")
        capture = cv2.VideoCapture(video)
        frames = []
        while True:
            ok, frame = capture.read()
            if not ok:
                break
            frames.append(frame.astype(np.float64))
        self.assertEqual(len(frames), 3)
        # The half-height recording is scaled up to the whole frame; the wide one is scaled
        # to 64 x 13 and centred on black, rows 17 to 29.
        self.assertGreater(frames[1].mean(), 100)
        self.assertLess(frames[2][:14].mean(), 10)
        self.assertLess(frames[2][33:].mean(), 10)
        self.assertGreater(frames[2][19:28].mean(), 100)
        # The PNG files keep the recordings' own sizes.
        self.assertEqual(cv2.imread(self.path("c.png")).shape, (20, 100, 3))


class Display(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="serfold-display-")
        for i in range(3):
            sergen(os.path.join(self.dir, "r%d.ser" % i), 32, 24, 12, 2, seed=i)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def assert_headless_run(self, env):
        r = run_serfold([32, 24, self.dir, "sl"], env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        warnings = [line for line in r.stderr.splitlines() if HEADLESS in line]
        self.assertEqual(len(warnings), 1, r.stderr)
        for i in range(3):
            base = os.path.join(self.dir, "r%d." % i)
            self.assertTrue(os.path.exists(base + "png"))
            self.assertTrue(os.path.exists(base + "fts"))
        self.assertEqual(probe(os.path.join(self.dir, "out_sl.mp4"))["nb_read_frames"], "3")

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
            run = subprocess.Popen([SERFOLD, "512", "384", self.dir, "sl"], env=env,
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
        self.dir = tempfile.mkdtemp(prefix="serfold-progress-")
        sergen(os.path.join(self.dir, "a.ser"), 32, 24, 12, 4)
        sergen(os.path.join(self.dir, "b.ser"), 32, 24, 12, 6)
        self.lines = "".join(os.path.join(self.dir, n) + "\n" for n in ("a.ser", "b.ser"))

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_progress_line_on_a_terminal(self):
        master, slave = pty.openpty()
        env = quiet_env(QT_QPA_PLATFORM="offscreen")
        run = subprocess.Popen([SERFOLD, "32", "24", self.dir, "sl"], env=env,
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
        r = run_serfold([32, 24, self.dir, "sl"], env=quiet_env(QT_QPA_PLATFORM="offscreen"))
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, self.lines)
        self.assertNotIn("frames", r.stderr)
        self.assertNotIn("\x1b", r.stderr)


def free_display_number():
    for n in range(90, 200):
        if not os.path.exists("/tmp/.X11-unix/X%d" % n) and not os.path.exists("/tmp/.X%d-lock" % n):
            return n
    raise RuntimeError("no free display number")


if __name__ == "__main__":
    SERFOLD, SERGEN = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
