"""Frame selection (--best) and alignment (--align) on the real binary.

- Best: recordings whose frames are blurred by varying amounts (odd sizes, 8, 12 and 16 bits,
  mono, frames too small to have a sharpness) with --best alone and with the other options
  (the dark, hot pixels, frames left out for their mean, the kappa-sigma clip, every mode), at
  one thread and at the runtime's default team, against tests/support/reference.py: the
  frames kept, the sharpness column of --frame-stats, the PNG and FITS files.
- Aligned stacks: a disc and a surface moved by whole cells (even numbers of pixels) stack
  into their reference frame exactly, in every mode, also with a dark and hot pixels mended
  in each frame before it is measured and moved; a red disc moved by odd numbers of pixels
  leaves the mosaic's green and blue sites at 0.
- Thread counts: sergen's planet and moon, aligned, give the same files at --threads=1, 3 and
  the default.
- Left out: frames without a disc, with the disc at the frame's edge and of another field
  are counted on one line and marked unused; a recording none of whose frames can be aligned
  has no outputs.
- Refusals: each mistake in the options, and --hot-pixels=auto with --align but no dark, as
  one line after the usage.

usage: align_test.py SERFOLD SERGEN [unittest arguments]
"""

import csv
import os
import sys
import unittest
from concurrent.futures import ThreadPoolExecutor

import cv2
import numpy as np

import e2e
import reference as ref
from e2e import png_pixels

THREADS = (["--threads=1"], [])  # one thread, and the runtime's default team


def usage():
    return ("usage: %s <width> <height> <sers dir> <sl|sd|avr> [8bit conv ratio]\n"
            "example: %s 1024 1024 workdir sl\n" % (e2e.SERFOLD, e2e.SERFOLD))


def blurred_frames(width, height, depth, count, seed, bright):
    """One texture seen through a blur that changes from frame to frame, with a little noise;
    frame `bright` is the sharpest and brighter than the others by a fifth of full scale."""
    rng = np.random.default_rng(seed)
    full = (1 << depth) - 1
    texture = rng.integers(0, full // 3, size=(height, width)).astype(np.float64)
    blurs = rng.uniform(0.6, 3.0, size=count)
    blurs[bright] = 0.3
    frames = []
    for i, sigma in enumerate(blurs):
        f = cv2.GaussianBlur(texture, (0, 0), sigma) + rng.normal(0, full * 0.004, texture.shape)
        if i == bright:
            f += full // 5
        frames.append(np.clip(np.rint(f), 0, full).astype(np.int64))
    return frames


def disc_frame(width, height, cx, cy, full, sky, radius=14):
    """A banded disc with two spots on a flat sky, centred on the whole pixel (cx, cy)."""
    y, x = np.mgrid[0:height, 0:width]
    dx, dy = x - cx, y - cy
    disc = (0.55 + 0.2 * np.sin(dy * 0.8)) * full
    disc = np.where((dx - 4) ** 2 + (dy + 3) ** 2 <= 4, full * 0.95, disc)
    disc = np.where((dx + 5) ** 2 + (dy - 6) ** 2 <= 2, full * 0.2, disc)
    return np.where(dx * dx + dy * dy <= radius * radius, np.rint(disc), sky).astype(np.int64)


def smooth_field(width, height, seed, low, high):
    """A field that fills the frame: noise smoothed at two scales, from low to high."""
    rng = np.random.default_rng(seed)
    noise = rng.normal(size=(height, width))
    f = cv2.GaussianBlur(noise, (0, 0), 6) * 4 + cv2.GaussianBlur(noise, (0, 0), 1.5)
    f = (f - f.min()) / (f.max() - f.min())
    return np.rint(low + f * (high - low)).astype(np.int64)


def read_table(path):
    with open(path, newline="") as f:
        return list(csv.reader(f))


class Align(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base = e2e.scratch_dir(cls, "serfold-align-")
        cls.runs = 0

    def setUp(self):
        self.dir = e2e.scratch_dir(self, "serfold-align-case-")

    def recording(self, name, frames, depth, **keywords):
        """Writes the frames as NAME/NAME.ser in a directory of their own; its path."""
        d = os.path.join(self.dir, name)
        os.makedirs(d, exist_ok=True)
        path = os.path.join(d, name + ".ser")
        ref.write_ser(path, frames, depth, **keywords)
        return path

    def serfold(self, directory, mode, options):
        """A run into an output directory of its own: (status, stdout, stderr, out)."""
        type(self).runs += 1
        out = os.path.join(self.base, "out%d" % self.runs)
        status, stdout, err = e2e.serfold("--no-preview", "--output-dir=" + out, *options, 32,
                                          24, directory, mode)
        return status, stdout, err, out

    def serfold_all(self, jobs):
        """Runs (directory, mode, options) jobs four at a time; their results in order."""
        with ThreadPoolExecutor(max_workers=4) as pool:
            return list(pool.map(lambda job: self.serfold(*job), jobs))

    def fits(self, out, name, shape):
        return ref.fits_data(os.path.join(out, name + ".fts"),
                             shape[0] * shape[1]).reshape(shape)

    def assert_stack(self, out, name, stack, pattern, what, inside=None):
        """The run's FITS samples and PNG pixels are those of `stack` (within `inside`, a
        border of that many pixels left aside, when given)."""
        balanced = ref.white_balance(stack, pattern)
        png = png_pixels(os.path.join(out, name + ".png"))
        self.assertIsNotNone(png, what + ": no PNG file")
        data = self.fits(out, name, stack.shape)
        want = ref.render(balanced, pattern)
        if inside:
            b = inside
            data, balanced = data[b:-b, b:-b], balanced[b:-b, b:-b]
            # The demosaicing reaches a pixel further.
            png, want = png[b + 1:-b - 1, b + 1:-b - 1], want[b + 1:-b - 1, b + 1:-b - 1]
        self.assertTrue(np.array_equal(data, balanced), what + ": FITS samples")
        self.assertTrue(np.array_equal(png, want), what + ": PNG pixels")

    def assert_table(self, table, path, sharpness, used):
        """The --frame-stats rows of one recording: the sharpness column and the use."""
        rows = read_table(table)
        self.assertEqual(rows[0], ["recording", "frame", "timestamp_utc", "mean", "min", "max",
                                   "used", "sharpness"])
        mine = [r for r in rows[1:] if r[0] == path]
        self.assertEqual([r[7] for r in mine], ["%.6f" % s for s in sharpness], path)
        self.assertEqual([r[6] for r in mine], ["1" if u else "0" for u in used], path)

    # ---- --best against the reference -------------------------------------------------------

    def test_best_keeps_the_sharpest_frames(self):
        # (name, width, height, depth, frames, pattern)
        sizes = [("tiny_8bit", 3, 5, 8, 9, "RGGB"), ("odd_12bit", 37, 21, 12, 15, "RGGB"),
                 ("mono_16bit", 40, 30, 16, 12, "MONO"), ("field_8bit", 64, 48, 8, 20, "RGGB")]
        cases = {}
        for i, (name, width, height, depth, count, pattern) in enumerate(sizes):
            frames = blurred_frames(width, height, depth, count, 30 + i, bright=count // 3)
            for f in frames:  # two hot pixels
                f[height // 2, width // 3] = (1 << depth) - 1
                f[0, width - 1] = (1 << depth) - 1
            path = self.recording(name, frames, depth)
            dark = [np.minimum(f // 8, 40) for f in frames[:3]]
            dark_path = os.path.join(self.dir, name + "_dark.ser")
            ref.write_ser(dark_path, dark, depth)
            hot_path = os.path.join(self.dir, name + "_hot.txt")
            with open(hot_path, "w") as f:
                f.write("%d %d\n0 0\n" % (width // 3, height // 2))
            means = sorted(s[1] for s in ref.frame_stats(frames))
            cases[name] = {"path": path, "pattern": pattern, "dark": ref.ser_dark(dark),
                           "dark_path": dark_path, "hot": [(width // 3, height // 2), (0, 0)],
                           "hot_path": hot_path, "limit": (means[-1] + means[-2]) / 2}
        table = []
        for name, c in cases.items():
            colour = ["--bayer=mono"] if c["pattern"] == "MONO" else []
            limit = "%.6f" % c["limit"]
            rows = [
                ("avr", ["--best=25"], {"best": 25}),
                ("avr", ["--best=100"], {"best": 100}),
                ("sl", ["--best=1"], {"best": 1}),
                ("sd", ["--best=50"], {"best": 50}),
                ("avr", ["--best=40", "--dark=" + c["dark_path"]], {"best": 40, "dark": c["dark"]}),
                ("avr", ["--best=30", "--max-mean=" + limit],
                 {"best": 30, "max_mean": float(limit)}),
                ("sl", ["--best=50", "--reject-bright=1.15"], {"best": 50, "reject_bright": 1.15}),
                ("avr", ["--best=50", "--reject=sigma:2"], {"best": 50, "sigma": "2"}),
                ("avr", ["--best=60", "--hot-pixels=auto"], {"best": 60, "hot": "auto"}),
                ("sl", ["--best=60", "--hot-pixels=" + c["hot_path"], "--dark=" + c["dark_path"]],
                 {"best": 60, "hot": c["hot"], "dark": c["dark"]}),
            ]
            for mode, options, keywords in rows:
                table.append((name, mode, colour + options, keywords))
        jobs = []
        for name, mode, options, _ in table:
            for threads in THREADS:
                stats = os.path.join(self.dir, "stats%d.csv" % len(jobs))
                jobs.append((os.path.dirname(cases[name]["path"]), mode,
                             threads + options + ["--frame-stats=" + stats]))
        results = iter(self.serfold_all(jobs))
        tables = iter(job[2][-1].split("=", 1)[1] for job in jobs)
        for name, mode, options, keywords in table:
            c = cases[name]
            expected = ref.expected_outputs(c["path"], mode, pattern=c["pattern"], **keywords)
            if keywords["best"] < 100:
                self.assertIn(False, expected["used"], name)
            for threads in THREADS:
                status, _, err, out = next(results)
                what = "%s, %s %s" % (name, mode, " ".join(threads + options))
                found = expected["hot"]
                self.assertEqual((status, err), (0, "" if found is None else
                                                 "serfold: %s: %d hot pixel%s found in the "
                                                 "minimum of the frames\n" % (
                                                     c["path"], found, "" if found == 1 else "s")),
                                 what)
                png = png_pixels(os.path.join(out, name + ".png"))
                self.assertTrue(np.array_equal(png, expected["png"]), what + ": PNG pixels")
                data = self.fits(out, name, expected["fits"].shape)
                self.assertTrue(np.array_equal(data, expected["fits"]), what + ": FITS samples")
                self.assert_table(next(tables), c["path"], expected["sharpness"],
                                  expected["used"])

    # ---- Aligned stacks -------------------------------------------------------------------

    def run_modes(self, directory, options, threads=THREADS):
        """The runs of every mode (and the clipped average) with `options`, at each team size:
        [(label, mode, status, stdout, stderr, out)]."""
        modes = [("avr", []), ("sl", []), ("sd", []), ("avr", ["--reject=sigma:2"])]
        jobs = [(directory, mode, t + extra + options) for mode, extra in modes for t in threads]
        labels = [mode + " " + " ".join(t + extra) for mode, extra in modes for t in threads]
        return [(label,) + result for label, result in zip(labels, self.serfold_all(jobs))]

    def test_a_disc_moved_by_whole_cells_stacks_into_its_reference(self):
        full, sky = 65535, 900
        moves = [(0, 0), (2, -4), (-6, 2), (8, 6), (-2, -8), (4, 4)]
        frames = [disc_frame(96, 80, 46 + dx, 38 + dy, full, sky) for dx, dy in moves]
        path = self.recording("disc", frames, 16)
        # Every frame is as sharp as the first, which is the reference: ties go to the earlier.
        sharpness = [ref.cell_sharpness(f, 16) for f in frames]
        self.assertEqual(len(set(sharpness)), 1)
        stats = os.path.join(self.dir, "disc.csv")
        for label, status, _, err, out in self.run_modes(
                os.path.dirname(path), ["--align=disc", "--frame-stats=" + stats]):
            self.assertEqual((status, err), (0, ""), label)
            self.assert_stack(out, "disc", frames[0], "RGGB", "disc, " + label)
        self.assert_table(stats, path, sharpness, [True] * len(frames))

    def test_hot_pixels_and_the_dark_leave_each_frame_before_it_is_measured_and_moved(self):
        full, sky = 4095, 200
        moves = [(0, 0), (4, -2), (-2, 6), (-6, -4), (2, 2)]
        clean = [disc_frame(96, 80, 46 + dx, 38 + dy, full, sky) for dx, dy in moves]
        hot = [(5, 7), (90, 11), (10, 70), (80, 75)]  # on the sky, wherever the disc goes
        frames = []
        for f in clean:
            f = f.copy()
            for x, y in hot:
                f[y, x] = full
            frames.append(f)
        path = self.recording("disc", frames, 12)
        dark = np.full((80, 96), 30, np.int64)
        for x, y in hot:
            dark[y, x] = full * 6 // 10
        dark_path = os.path.join(self.dir, "dark.ser")
        ref.write_ser(dark_path, [dark], 12)
        hot_path = os.path.join(self.dir, "hot.txt")
        with open(hot_path, "w") as f:
            f.write("".join("%d %d\n" % p for p in hot))
        for options, stack, found in [
                (["--dark=" + dark_path, "--hot-pixels=auto"], clean[0] - 30, len(hot)),
                (["--hot-pixels=" + hot_path], clean[0], None)]:
            stats = os.path.join(self.dir, "stats.csv")
            for label, status, _, err, out in self.run_modes(
                    os.path.dirname(path), options + ["--align=disc", "--frame-stats=" + stats],
                    threads=[[]]):
                what = "%s %s" % (label, " ".join(options))
                expected_err = "" if found is None else \
                    "serfold: %s: %d hot pixels found in the dark\n" % (path, found)
                self.assertEqual((status, err), (0, expected_err), what)
                self.assert_stack(out, "disc", stack, "RGGB", what)
            # Measured once mended: the sharpness of the clean frames.
            offset = 30 if found else 0
            self.assert_table(stats, path, [ref.cell_sharpness(f - offset, 12) for f in clean],
                              [True] * len(frames))

    def test_a_surface_moved_by_whole_cells_stacks_into_its_reference(self):
        field = smooth_field(200, 168, 5, 3000, 60000)
        moves = [(0, 0), (4, -2), (-6, 4), (8, 8), (-2, -6), (6, -8)]
        frames = [field[20 + dy:20 + dy + 128, 20 + dx:20 + dx + 160] for dx, dy in moves]
        path = self.recording("surface", frames, 16)
        sharpness = [ref.cell_sharpness(f, 16) for f in frames]
        reference = max(range(len(frames)), key=lambda i: (sharpness[i], -i))
        # Inside the band that every frame moved onto the reference covers.
        border = max(max(abs(dx - moves[reference][0]), abs(dy - moves[reference][1]))
                     for dx, dy in moves)
        stats = os.path.join(self.dir, "surface.csv")
        for label, status, _, err, out in self.run_modes(
                os.path.dirname(path), ["--align=surface", "--frame-stats=" + stats]):
            self.assertEqual((status, err), (0, ""), label)
            self.assert_stack(out, "surface", frames[reference], "RGGB", "surface, " + label,
                              inside=border)
        self.assert_table(stats, path, sharpness, [True] * len(frames))

    def test_a_shift_by_odd_pixels_keeps_each_colour_on_its_own_sites(self):
        # A red disc on an RGGB mosaic: only the red sites (even rows, even columns) see it.
        full = 65535
        moves = [(0, 0), (1, 0), (0, 1), (-3, 1), (1, -1), (3, 3), (-1, -3)]
        sites = np.zeros((80, 96), bool)
        sites[0::2, 0::2] = True
        frames = [np.where(sites, disc_frame(96, 80, 46 + dx, 38 + dy, full, 0), 0)
                  for dx, dy in moves]
        path = self.recording("red", frames, 16)
        for label, status, _, err, out in self.run_modes(os.path.dirname(path),
                                                         ["--align=disc"], threads=[[]]):
            self.assertEqual((status, err), (0, ""), label)
            stack = self.fits(out, "red", (80, 96))
            self.assertEqual(int(stack[~sites].max()), 0, label)
            self.assertGreater(int(stack[sites].max()), full // 4, label)
            png = png_pixels(os.path.join(out, "red.png")).astype(np.int64)
            self.assertEqual(int(png[:, :, :2].max()), 0, label)  # no blue, no green

    def test_the_same_files_at_every_thread_count(self):
        cases = [
            ("planet", "planet", 16, 160, 120, 40, ["--best=25", "--align=disc"], "avr"),
            ("planet", "planet", 16, 160, 120, 40, ["--align=disc"], "sl"),
            ("moon", "moon", 16, 192, 160, 30, ["--best=25", "--align=surface"], "avr"),
            ("moon8", "moon", 8, 192, 160, 30,
             ["--best=50", "--align=surface", "--reject=sigma"], "avr"),
        ]
        jobs = []
        for name, pattern, depth, width, height, count, options, mode in cases:
            d = os.path.join(self.dir, name)
            if not os.path.isdir(d):
                os.mkdir(d)
                e2e.sergen(os.path.join(d, name + ".ser"), width, height, depth, count, 7,
                           pattern=pattern)
            for threads in (["--threads=1"], ["--threads=3"], []):
                stats = os.path.join(self.dir, "stats%d.csv" % len(jobs))
                jobs.append((d, mode, threads + options + ["--frame-stats=" + stats]))
        jobs += [(os.path.join(self.dir, c[0]), c[7], []) for c in cases]  # without the options
        results = self.serfold_all(jobs)
        for k, (name, *_, options, mode) in enumerate(cases):
            runs = results[3 * k:3 * k + 3]
            files = []
            for status, _, err, out in runs:
                self.assertEqual((status, err), (0, ""), name)
                files.append(e2e.files(out, (".png", ".fts")))
            tables = [e2e.read(jobs[3 * k + i][2][-1].split("=", 1)[1]) for i in range(3)]
            what = "%s %s %s" % (name, mode, " ".join(options))
            self.assertEqual(files[1], files[0], what + ": 3 threads")
            self.assertEqual(files[2], files[0], what + ": the default team")
            self.assertEqual(tables[1], tables[0], what)
            self.assertEqual(tables[2], tables[0], what)
            plain = results[3 * len(cases) + k]
            self.assertNotEqual(e2e.files(plain[3], (".fts",)),
                                e2e.files(runs[0][3], (".fts",)), what)

    # ---- Frames left out ------------------------------------------------------------------

    def test_frames_that_cannot_be_aligned_are_counted_and_left_out(self):
        full, sky = 65535, 900
        moves = [(0, 0), (2, 2), None, (-4, 2), (6, -2), None, "edge", (-2, -6)]
        frames = []
        for move in moves:
            if move is None:  # nothing but sky
                frames.append(np.full((80, 96), sky, np.int64))
            elif move == "edge":
                frames.append(disc_frame(96, 80, 4, 40, full, sky))
            else:
                frames.append(disc_frame(96, 80, 46 + move[0], 38 + move[1], full, sky))
        path = self.recording("disc", frames, 16)
        stats = os.path.join(self.dir, "disc.csv")
        status, _, err, out = self.serfold(os.path.dirname(path), "avr",
                                           ["--align=disc", "--frame-stats=" + stats])
        self.assertEqual(status, 0, err)
        self.assertEqual(err, "serfold: %s: 3 of 8 frames could not be aligned and were left "
                              "out: no disc found in 2, the disc at the frame's edge in 1\n" % path)
        self.assert_table(stats, path, [ref.cell_sharpness(f, 16) for f in frames],
                          [isinstance(m, tuple) for m in moves])
        self.assert_stack(out, "disc", frames[0], "RGGB", "disc")
        # --best=50 keeps four of the five whole discs (the cut one is less sharp), all aligned.
        status, _, err, out = self.serfold(os.path.dirname(path), "avr",
                                           ["--align=disc", "--best=50"])
        self.assertEqual((status, err), (0, ""))
        self.assert_stack(out, "disc", frames[0], "RGGB", "disc, --best=50")

        # A frame of another field does not match a surface.
        field = smooth_field(200, 168, 5, 3000, 60000)
        other = smooth_field(200, 168, 6, 3000, 60000)
        moves = [(0, 0), (4, -2), (-6, 4), (2, 2)]
        frames = [field[20 + dy:20 + dy + 128, 20 + dx:20 + dx + 160] for dx, dy in moves]
        frames.insert(2, other[20:148, 20:180])
        path = self.recording("surface", frames, 16)
        status, _, err, out = self.serfold(os.path.dirname(path), "avr", ["--align=surface"])
        self.assertEqual(status, 0, err)
        self.assertEqual(err, "serfold: %s: 1 of 5 frames could not be aligned and was left "
                              "out: too unlike the reference in 1\n" % path)

        # A frame too small for the surface's window: none can be compared.
        path = self.recording("small", [field[:80, :84]], 16)
        status, _, err, out = self.serfold(os.path.dirname(path), "avr", ["--align=surface"])
        self.assertEqual(status, 1)
        self.assertEqual(err.splitlines(), [
            "serfold: %s: 1 of 1 frame could not be aligned and was left out: out of the "
            "reference's reach (or too small a frame) in 1" % path,
            "serfold: %s: all 1 frames were left out; no outputs" % path])

    def test_a_recording_of_frames_none_of_which_can_be_aligned_has_no_outputs(self):
        path = self.recording("sky", [np.full((40, 48), 500 + i, np.int64) for i in range(4)],
                              16)
        # --best=50 keeps two of them, and neither has a disc.
        for quiet, lines in [([], ["serfold: %s: 2 of 2 frames could not be aligned and were "
                                   "left out: no disc found in 2" % path]), (["--quiet"], [])]:
            status, stdout, err, out = self.serfold(os.path.dirname(path), "avr",
                                                    quiet + ["--align=disc", "--best=50"])
            self.assertEqual(status, 1)
            self.assertEqual(stdout, "avr select\n%s\n" % path)
            self.assertEqual(err.splitlines(), lines + [
                "serfold: %s: all 4 frames were left out; no outputs" % path])
            self.assertFalse(os.path.exists(os.path.join(out, "sky.png")))
            self.assertFalse(os.path.exists(os.path.join(out, "sky.fts")))

    # ---- Refusals ------------------------------------------------------------------------

    def test_mistakes_print_one_line_and_the_usage(self):
        night = self.dir
        cases = [
            (["--best=0"], '--best: "0" is not a whole number from 1 to 100'),
            (["--best=101"], '--best: "101" is not a whole number from 1 to 100'),
            (["--best=2.5"], '--best: "2.5" is not a whole number from 1 to 100'),
            (["--best="], '--best: "" is not a whole number from 1 to 100'),
            (["--align=planet"], '--align: "planet" is neither disc nor surface'),
            (["--align=Disc"], '--align: "Disc" is neither disc nor surface'),
            (["--hot-pixels=auto", "--align=disc"],
             "--hot-pixels=auto with --align needs --dark: the minimum of the frames holds the "
             "object itself (or list the hot pixels with --hot-pixels=FILE)"),
            (["--align=surface", "--best=10", "--hot-pixels=auto"],
             "--hot-pixels=auto with --align needs --dark: the minimum of the frames holds the "
             "object itself (or list the hot pixels with --hot-pixels=FILE)"),
        ]
        for options, line in cases:
            with self.subTest(options=options):
                self.assertEqual(e2e.serfold(*options, 8, 6, night, "avr"),
                                 (1, usage(), "serfold: %s\n" % line))
        self.assertEqual(e2e.serfold("--align", strip_headless=False),
                         (1, usage(), "serfold: option --align needs a value\n"))
        # The clip stays the average's, aligned or not.
        self.assertEqual(e2e.serfold("--align=disc", "--reject=sigma", 8, 6, night, "sl"),
                         (1, usage(), 'serfold: --reject=sigma clips the running average; the '
                                      'mode "sl" is not the average (avr)\n'))
        self.assertEqual(os.listdir(night), [])


if __name__ == "__main__":
    e2e.SERFOLD, e2e.SERGEN = sys.argv[1:3]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
