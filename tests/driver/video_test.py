"""The run video of the real binary, as ffprobe, ffmpeg, OpenCV's writer and Chromium see it.

- Default: without the new options the video is what it always was (out_<mode>.mp4, codec
  mpeg4 with the tag mp4v, one frame per recording, the command-line size with an odd last
  column and row dropped, 30 frames a second); --fps; --video=none writes none.
- H264: the frames, an odd size padded by repeating the last column and row.
- Quality: the decoded frames' PSNR against the PNG files, for both codecs, at least that of
  OpenCV's mp4v writer (the tool's earlier video) on the same frames.
- Kill: SIGKILL in the middle of a run leaves every finished frame, byte for byte the video
  of a run of those recordings alone; --resume then ends with the video of a whole run, also
  after a half-written fragment, bytes after the last frame or a recording made anew.
- Chromium: an h264 video plays in headless Chromium (readyState, videoWidth) at 640 x 480,
  641 x 481 and 4096 x 3000, in the night report's player, and so does one a SIGKILL left.
- Libraries: the shared objects of the process, listed through dl_iterate_phdr by a
  preloaded test library: no video or window library before the run opens its video, and
  none at all with --video=none.
- Module: a binary without its module runs on without a video, after one line.

usage: video_test.py SERFOLD SERGEN PRELOAD PART [unittest arguments]
"""

import os
import re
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

import headless_chromium

SERFOLD = SERGEN = PRELOAD = ""
CHROMIUM = headless_chromium.find_chromium()


def env(**extra):
    e = dict(os.environ)
    for key in ("DISPLAY", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY"):
        e.pop(key, None)
    e.update(extra)
    return e


def sergen(path, width, height, frames, seed, depth=12, pattern="night"):
    subprocess.run([SERGEN, path, "--width", str(width), "--height", str(height), "--depth",
                    str(depth), "--frames", str(frames), "--pattern", pattern, "--seed",
                    str(seed)], check=True, capture_output=True)


def serfold(*args, binary=None, environment=None):
    r = subprocess.run([binary or SERFOLD, "--no-preview"] + [str(a) for a in args],
                       capture_output=True, text=True, env=environment or env(), timeout=600)
    return r.returncode, r.stdout, r.stderr


def read(path):
    with open(path, "rb") as f:
        return f.read()


def probe(video):
    """ffprobe's view of the video stream, with its frames counted by decoding them."""
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                          "-show_entries", "stream=codec_name,codec_tag_string,width,height,"
                          "pix_fmt,avg_frame_rate,nb_read_frames", "-of",
                          "default=noprint_wrappers=1", video],
                         capture_output=True, text=True, check=True).stdout
    return dict(line.split("=", 1) for line in out.split())


def decoded(video):
    """The video's frames as ffmpeg decodes them, blue-green-red."""
    info = probe(video)
    width, height = int(info["width"]), int(info["height"])
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", video, "-f", "rawvideo", "-pix_fmt",
                          "bgr24", "-"], capture_output=True, check=True).stdout
    return np.frombuffer(raw, np.uint8).reshape(-1, height, width, 3)


def psnr(frame, image):
    """PSNR of a decoded frame against the image it was made from (on the image's area)."""
    h, w = image.shape[:2]
    mse = np.mean((frame[:h, :w].astype(np.float64) - image.astype(np.float64)) ** 2)
    return 10 * np.log10(255.0 ** 2 / mse)


def pngs(directory, names):
    return [cv2.imread(os.path.join(directory, n[:-3] + "png"), cv2.IMREAD_COLOR) for n in names]


def start_killable(test, night, *options):
    """serfold on r0.ser, r1.ser and a long z.ser; returns once z.ser is being folded."""
    sparse_recording(os.path.join(night, "z.ser"))
    run = subprocess.Popen([SERFOLD, "--no-preview", "--threads=1"] + list(options) +
                           ["64", "48", night, "sl"], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=env(), text=True)
    lines = [run.stdout.readline() for _ in range(3)]
    test.assertEqual(lines, [os.path.join(night, n) + "\n" for n in ("r0.ser", "r1.ser", "z.ser")])
    time.sleep(0.5)  # well inside a fold of several seconds, the two frames long done
    return run


def kill(test, run):
    run.send_signal(signal.SIGKILL)
    run.communicate(timeout=60)
    test.assertEqual(run.returncode, -signal.SIGKILL)


def sparse_recording(path, width=4096, height=4096, frames=600):
    """A 16-bit recording whose frames are one hole: seconds of folding zeros."""
    header = bytearray(178)
    header[0:14] = b"LUCAM-RECORDER"
    struct.pack_into("<iiiiiii", header, 14, 0, 8, 0, width, height, 16, frames)
    with open(path, "wb") as f:
        f.write(header)
        f.seek(178 + width * height * 2 * frames)
        f.write(bytes(8 * frames))


class Scratch(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="serfold-video-")

    def tearDown(self):
        shutil.rmtree(self.base, ignore_errors=True)

    def night(self, name, sizes, frames=3):
        """A directory of star-field recordings r0.ser, r1.ser, ... of the given sizes."""
        directory = os.path.join(self.base, name)
        os.mkdir(directory)
        for i, (w, h) in enumerate(sizes):
            sergen(os.path.join(directory, "r%d.ser" % i), w, h, frames, i + 1)
        return directory


class Default(Scratch):
    def test_the_video_is_what_it_always_was(self):
        # (command-line size, size of the frames): mp4v frames have even sizes.
        for size, frame in (((64, 48), (64, 48)), ((65, 49), (64, 48)), ((33, 2), (32, 2))):
            with self.subTest(size=size):
                night = self.night("n%dx%d" % size, [(40, 30), (64, 48), (20, 40)])
                status, out, err = serfold(size[0], size[1], night, "sd")
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(sorted(n for n in os.listdir(night) if n.endswith(".mp4")),
                                 ["out_sd.mp4"])
                self.assertEqual(probe(os.path.join(night, "out_sd.mp4")),
                                 {"codec_name": "mpeg4", "codec_tag_string": "mp4v",
                                  "width": str(frame[0]), "height": str(frame[1]),
                                  "pix_fmt": "yuv420p", "avg_frame_rate": "30/1",
                                  "nb_read_frames": "3"})

    def test_fps_and_none(self):
        night = self.night("night", [(32, 24)] * 4)
        self.assertEqual(serfold("--fps=12", 32, 24, night, "sl")[0], 0)
        video = os.path.join(night, "out_sl.mp4")
        self.assertEqual(probe(video)["avg_frame_rate"], "12/1")
        duration = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration",
                                   "-of", "csv=p=0", video], capture_output=True, text=True,
                                  check=True).stdout
        self.assertAlmostEqual(float(duration), 4 / 12, places=3)

        os.remove(video)
        status, out, err = serfold("--video=none", 32, 24, night, "sl")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual([n for n in os.listdir(night) if n.endswith(".mp4")], [])

    def test_a_size_the_codec_cannot_encode(self):
        night = self.night("night", [(32, 24)])
        for args in (["8191", "8192"], ["--video=h264", "16385", "16"]):
            with self.subTest(args=args):
                status, out, err = serfold(*(args + [night, "sl"]))
                self.assertEqual(status, 0, err)
                self.assertEqual(err, "serfold: %s/out_sl.mp4: cannot open the run video; it gets "
                                      "no frames\n" % night)
                self.assertTrue(os.path.exists(os.path.join(night, "r0.png")))
                self.assertFalse(os.path.exists(os.path.join(night, "out_sl.mp4")))


    def test_no_frame_for_a_recording_whose_fits_file_fails(self):
        # b.fts cannot be written (a directory is in its way): b's frame, encoded while its
        # files were written, never goes into the video; with --keep-going c's follows a's.
        for codec in ("mp4v", "h264"):
            with self.subTest(codec=codec):
                clean = self.night("clean-" + codec, [(64, 48), (64, 48)])
                os.rename(os.path.join(clean, "r1.ser"), os.path.join(clean, "r2.ser"))
                sergen(os.path.join(clean, "r2.ser"), 64, 48, 3, 3)
                self.assertEqual(serfold("--video=" + codec, 64, 48, clean, "sl")[0], 0)
                night = self.night("night-" + codec, [(64, 48)] * 3)
                os.mkdir(os.path.join(night, "r1.fts"))
                status, out, err = serfold("--keep-going", "--video=" + codec, 64, 48, night,
                                           "sl")
                self.assertEqual(status, 1, err)
                self.assertIn("header write error\n", out)
                video = os.path.join(night, "out_sl.mp4")
                self.assertEqual(probe(video)["nb_read_frames"], "2")
                frames = decoded(video)
                for frame, image in zip(frames, pngs(night, ["r0.ser", "r2.ser"])):
                    self.assertGreater(psnr(frame, image), 30)
                if codec == "mp4v":
                    # Each frame's bytes are its image's alone: the video of a and c.
                    self.assertEqual(read(video), read(os.path.join(clean, "out_sl.mp4")))


class H264(Scratch):
    def test_frames_of_odd_size_are_padded(self):
        night = self.night("night", [(641, 481), (320, 240)])
        self.assertEqual(serfold("--video=h264", 641, 481, night, "avr")[0], 0)
        video = os.path.join(night, "out_avr.mp4")
        info = probe(video)
        self.assertEqual((info["codec_name"], info["codec_tag_string"], info["width"],
                          info["height"], info["pix_fmt"], info["nb_read_frames"]),
                         ("h264", "avc1", "642", "482", "yuv420p", "2"))
        frame = decoded(video)[0].astype(np.float64)
        image = pngs(night, ["r0.ser"])[0]
        self.assertGreater(psnr(frame, image), 30)
        # The extra column and row repeat the last ones (up to the codec's error), where
        # black or cropped stars would differ.
        self.assertLess(np.abs(frame[:481, 641] - frame[:481, 640]).mean(), 2)
        self.assertLess(np.abs(frame[481, :641] - frame[480, :641]).mean(), 2)


class Quality(Scratch):
    """The frames' PSNR against the PNG files, against OpenCV's own mp4v writer."""

    def floor(self, night, names, size):
        """PSNR of each frame of OpenCV's mp4v writer (the tool's earlier video) on the PNG
        files, decoded as serfold's video is."""
        video = os.path.join(self.base, "floor.mp4")
        writer = cv2.VideoWriter(video, cv2.CAP_FFMPEG, cv2.VideoWriter_fourcc(*"mp4v"), 30.0,
                                 size, True)
        self.assertTrue(writer.isOpened())
        images = pngs(night, names)
        for image in images:
            writer.write(image)
        writer.release()
        return [psnr(f, i) for f, i in zip(decoded(video), images)]

    def test_both_codecs_keep_at_least_the_earlier_writers_quality(self):
        for size, count in (((640, 480), 4), ((1920, 1080), 2)):
            night = self.night("n%dx%d" % size, [size] * count)
            names = ["r%d.ser" % i for i in range(count)]
            self.assertEqual(serfold(size[0], size[1], night, "avr")[0], 0)
            floor = self.floor(night, names, size)
            for codec in ("mp4v", "h264"):
                with self.subTest(size=size, codec=codec):
                    self.assertEqual(serfold("--video=" + codec, size[0], size[1], night,
                                             "avr")[0], 0)
                    video = os.path.join(night, "out_avr.mp4")
                    got = [psnr(f, i) for f, i in zip(decoded(video), pngs(night, names))]
                    self.assertEqual(len(got), count)
                    report = "%s %s: %s against %s" % (codec, size, ["%.2f" % g for g in got],
                                                      ["%.2f" % f for f in floor])
                    print(report, file=sys.stderr)
                    self.assertGreaterEqual(np.mean(got), np.mean(floor), report)
                    self.assertGreaterEqual(min(got), min(floor), report)


class Kill(Scratch):
    def test_sigkill_leaves_every_finished_frame(self):
        for codec in ("mp4v", "h264"):
            with self.subTest(codec=codec):
                clean = self.night("clean-" + codec, [(64, 48), (40, 30)])
                self.assertEqual(serfold("--video=" + codec, 64, 48, clean, "sl")[0], 0)
                killed = self.night("killed-" + codec, [(64, 48), (40, 30)])
                kill(self, start_killable(self, killed, "--video=" + codec))
                video = os.path.join(killed, "out_sl.mp4")
                self.assertEqual(probe(video)["nb_read_frames"], "2")
                # Every frame finished is in the file whole: the very bytes of the video of
                # a run of those two recordings.
                self.assertEqual(read(video), read(os.path.join(clean, "out_sl.mp4")))

    def test_resume_completes_the_video_as_a_new_one(self):
        night = self.night("night", [(64, 48), (40, 30), (64, 48), (32, 48)])
        self.assertEqual(serfold(64, 48, night, "sl")[0], 0)
        video = os.path.join(night, "out_sl.mp4")
        whole = read(video)
        # The end of each frame: of its tag box, the size 24, "free", "serfold1" and 8 bytes.
        frames = [m.end() + 8 for m in re.finditer(b"\0\0\0\x18freeserfold1", whole)]
        self.assertEqual(len(frames), 4)

        def resume():
            status, out, err = serfold("--resume", 64, 48, night, "sl")
            self.assertEqual(status, 0, err)
            return read(video)

        # A fragment half-written by a kill, or bytes after the last frame: cut off.
        for cut in (frames[1] + 8 + 30, frames[2] + 8 + 100, frames[3] - 20, len(whole) - 1):
            with self.subTest(cut=cut):
                with open(video, "r+b") as f:
                    f.truncate(cut)
                self.assertEqual(resume(), whole)
        with open(video, "ab") as f:
            f.write(os.urandom(3000))
        self.assertEqual(resume(), whole)
        # Bytes that are not such a video are replaced by the run's video.
        with open(video, "wb") as f:
            f.write(b"\0\0\0\x08free" * 10)
        self.assertEqual(resume(), whole)
        # A recording made anew: the frames before it stay, the ones from it on are its run's.
        sergen(os.path.join(night, "r2.ser"), 64, 48, 3, 9)
        after = resume()
        self.assertEqual(after[:frames[1]], whole[:frames[1]])
        self.assertNotEqual(after, whole)
        self.assertEqual(probe(video)["nb_read_frames"], "4")
        self.assertEqual(serfold(64, 48, night, "sl")[0], 0)
        self.assertEqual(read(video), after)


@unittest.skipUnless(CHROMIUM, "Chromium is not installed (apt-get install chromium, or set "
                     "CHROMIUM)")
class Chromium(Scratch):
    # Waits until the page's video has decoded a frame, then until it has shown its last
    # one; its state at each point.
    PLAY = """new Promise(resolve => {
        const v = document.querySelector('video');
        const state = () => ({ready: v.readyState, width: v.videoWidth, height: v.videoHeight,
                              duration: v.duration, error: v.error && v.error.code});
        const first = state();
        let seen = null;
        v.addEventListener('error', () => resolve({first: first, loaded: state()}));
        v.addEventListener('seeked', () => resolve({loaded: seen, last: state()}));
        const loaded = () => { seen = state(); v.currentTime = v.duration - 0.001; };
        if (v.readyState >= 2) {
            loaded();
        } else {
            v.addEventListener('loadeddata', loaded, {once: true});
            v.preload = 'auto';
            v.load();
        }
        setTimeout(() => resolve({timeout: state()}), 30000);
    })"""

    def play(self, page):
        browser = headless_chromium.Chromium(CHROMIUM)
        try:
            browser.__enter__()
        except (OSError, RuntimeError, TimeoutError) as e:
            self.skipTest("Chromium cannot start here: %s" % e)
        try:
            browser.open("file://" + page)
            return browser.evaluate(self.PLAY)
        finally:
            browser.__exit__(None, None, None)

    def test_h264_plays_in_the_report(self):
        for size, shown in (((640, 480), (640, 480)), ((641, 481), (642, 482)),
                            ((4096, 3000), (4096, 3000))):
            with self.subTest(size=size):
                night = self.night("n%dx%d" % size, [size, (320, 240)], frames=1)
                status, _, err = serfold("--report", "--video=h264", size[0], size[1], night,
                                         "sl")
                self.assertEqual(status, 0, err)
                state = self.play(os.path.join(night, "night.html"))
                self.assertIn("last", state, state)
                for key in ("loaded", "last"):
                    self.assertGreaterEqual(state[key]["ready"], 2, state)
                    self.assertEqual((state[key]["width"], state[key]["height"]), shown, state)
                    self.assertIsNone(state[key]["error"], state)
                self.assertAlmostEqual(state["last"]["duration"], 2 / 30, places=3)

    def test_the_video_a_sigkill_left_plays(self):
        night = self.night("night", [(64, 48), (40, 30)])
        kill(self, start_killable(self, night, "--video=h264"))
        page = os.path.join(night, "page.html")
        with open(page, "w") as f:
            f.write('<!DOCTYPE html><video src="out_sl.mp4"></video>')
        state = self.play(page)
        self.assertIn("last", state, state)
        self.assertGreaterEqual(state["last"]["ready"], 2, state)
        self.assertEqual((state["last"]["width"], state["last"]["height"]), (64, 48), state)
        self.assertAlmostEqual(state["last"]["duration"], 2 / 30, places=3)


class Libraries(Scratch):
    # The libraries that only the video (FFmpeg and what it loads, serfold's video module),
    # the window (OpenCV's highgui and its toolkit, the preview module) or image files
    # (imgcodecs, which loads GDAL and more) need.
    LATE = re.compile(r"lib(av(codec|format|util|device|filter)|sw(scale|resample)|x26[45]|"
                      r"opencv_(highgui|videoio|imgcodecs)|gdal|Qt5|gtk-3|gdk-3|"
                      r"serfold-(video|preview))")

    def loaded(self, *args):
        """The libraries of a run of serfold with `args`: (at start, at exit)."""
        listing = os.path.join(self.base, "libraries.txt")
        if os.path.exists(listing):
            os.remove(listing)
        extra = {"LD_PRELOAD": PRELOAD, "SERFOLD_LOADED_LIBRARIES": listing}
        if "libasan" in subprocess.run(["ldd", SERFOLD], capture_output=True, text=True).stdout:
            extra["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + \
                ":verify_asan_link_order=0"
        r = subprocess.run([SERFOLD] + [str(a) for a in args], capture_output=True, text=True,
                           env=env(**extra), timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = read(listing).decode().splitlines()
        start = [line.split(" ", 1)[1] for line in lines if line.startswith("start ")]
        end = [line.split(" ", 1)[1] for line in lines if line.startswith("exit ")]
        self.assertTrue(start and end, lines)
        late = lambda paths: [os.path.basename(p) for p in paths
                              if self.LATE.match(os.path.basename(p))]
        return late(start), late(end)

    def test_only_the_run_that_needs_them_loads_them(self):
        night = self.night("night", [(64, 48), (40, 30)])
        self.assertEqual(self.loaded("--version"), ([], []))
        self.assertEqual(self.loaded("--help"), ([], []))
        # No display (or --no-preview) and no video: none of them, ever.
        self.assertEqual(self.loaded("--video=none", 64, 48, night, "sl"), ([], []))
        self.assertEqual(self.loaded("--no-preview", "--video=none", 64, 48, night, "sl"),
                         ([], []))
        # The video's: loaded only once the run opens its video, and seen here; the
        # window's not without a display.
        for args in (["--video=h264"], ["--no-preview"]):
            with self.subTest(args=args):
                start, end = self.loaded(*(args + [64, 48, night, "sl"]))
                self.assertEqual(start, [])
                for name in ("libserfold-video.so", "libavcodec.so", "libswscale.so",
                             "libx264.so"):
                    self.assertTrue([e for e in end if e.startswith(name)], (name, end))
                # The container is serfold's own: FFmpeg's, with its forty libraries more, never.
                self.assertFalse([e for e in end if e.startswith("libavformat")], end)
                self.assertFalse([e for e in end if "highgui" in e or "preview" in e], end)
        # The executable itself needs none of them.
        needed = re.findall(r"\[(lib[^]]+)\]", subprocess.run(
            ["readelf", "-d", SERFOLD], capture_output=True, text=True, check=True).stdout)
        self.assertTrue([n for n in needed if n.startswith("libopencv_core")], needed)
        self.assertEqual([n for n in needed if self.LATE.match(n)], [], needed)


class Module(Scratch):
    def test_a_binary_without_its_module_runs_without_a_video(self):
        bin_dir = os.path.join(self.base, "bin")
        os.mkdir(bin_dir)
        binary = os.path.join(bin_dir, "serfold")
        shutil.copy2(SERFOLD, binary)
        night = self.night("night", [(64, 48), (40, 30)])
        video = os.path.join(night, "out_sl.mp4")
        for earlier in (None, b"an earlier video\n"):
            with self.subTest(earlier=earlier):
                if earlier:
                    with open(video, "wb") as f:
                        f.write(earlier)
                status, out, err = serfold(64, 48, night, "sl", binary=binary)
                self.assertEqual(status, 0, err)
                self.assertEqual(out, "".join(os.path.join(night, "r%d.ser\n" % i)
                                              for i in range(2)))
                self.assertRegex(err, r"^serfold: %s: cannot open the run video: cannot find "
                                      r"libserfold-video\.so in [^\n]*; it gets no frames\n$"
                                 % re.escape(video))
                for name in ("r0.png", "r0.fts", "r1.png", "r1.fts"):
                    self.assertTrue(os.path.exists(os.path.join(night, name)), name)
                # No video made; an earlier one left as it was.
                if earlier:
                    self.assertEqual(read(video), earlier)
                else:
                    self.assertFalse(os.path.exists(video))


if __name__ == "__main__":
    SERFOLD, SERGEN, PRELOAD, part = sys.argv[1:5]
    sys.argv[1:] = [part] + sys.argv[5:]
    unittest.main(verbosity=2)
