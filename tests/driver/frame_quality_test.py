"""The colour, calibration and frame-rejection options of serfold against NumPy.

Small recordings of odd sizes (1 x 1, a width of 3, 8, 12 and 16 bits) are written here with
hot pixels, a satellite streak and a bright frame; serfold runs on them with each option and
with the options combined, at one thread and at the runtime's default team, and its PNG and
FITS files and frame statistics are compared with tests/support/reference.py's independent
computation of the same rules. The refusals (a dark of another size, a colour field that
--bayer=auto does not know, unusable calibration files, rejection without the average) are
checked for their one line and exit status.

usage: frame_quality_test.py SERFOLD [unittest arguments]
"""

import csv
import os
import shutil
import sys
import unittest
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from astropy.io import fits

import e2e
import reference as ref
from e2e import png_pixels

THREADS = (["--threads=1"], [])  # one thread, and the runtime's default team

# (name, width, height, depth, frames)
SIZES = [
    ("one_sample", 1, 1, 16, 7),
    ("width3_8bit", 3, 5, 8, 9),
    ("width3_16bit", 3, 11, 16, 6),
    ("odd_12bit", 37, 21, 12, 15),
    ("night_16bit", 64, 48, 16, 24),
]


def night_frames(width, height, depth, count, seed):
    """Sky noise, three hot pixels, a satellite streak across frame 2 and a bright frame 4."""
    rng = np.random.default_rng(seed)
    full = (1 << depth) - 1
    frames = []
    hot = [(x % width, y % height) for x, y in [(width // 2, height // 3), (1, height - 1),
                                                (width - 1, 0)]]
    for i in range(count):
        f = rng.integers(0, full // 5 + 1, size=(height, width)).astype(np.int64)
        if i == 2:
            for x in range(width):
                f[(x * height) // max(width, 1) % height, x] = full
        if i == 4 and count > 4:
            f = np.minimum(f + full // 2, full)
        for x, y in hot:
            f[y, x] = full - rng.integers(0, 3)
        frames.append(f)
    return frames, hot


def dark_frames(width, height, depth, count, seed, hot):
    rng = np.random.default_rng(seed)
    full = (1 << depth) - 1
    frames = []
    for _ in range(count):
        f = rng.integers(0, full // 50 + 2, size=(height, width)).astype(np.int64)
        for x, y in hot:
            f[y, x] = (6 * full) // 10 + rng.integers(0, 3)
        frames.append(f)
    return frames


class FrameQuality(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base = e2e.scratch_dir(cls, "serfold-quality-")
        cls.night = os.path.join(cls.base, "night")
        os.mkdir(cls.night)
        cls.cases = {}
        for i, (name, width, height, depth, count) in enumerate(SIZES):
            frames, hot = night_frames(width, height, depth, count, 10 + i)
            one = os.path.join(cls.base, name)
            os.mkdir(one)
            stamps = [638_000_000_000_000_000 + 333_333 * k + 1 for k in range(count)]
            for where in (one, cls.night):
                ref.write_ser(os.path.join(where, name + ".ser"), frames, depth, stamps=stamps)
            darks = dark_frames(width, height, depth, 5, 50 + i, hot)
            dark_path = os.path.join(cls.base, name + "_dark.ser")
            ref.write_ser(dark_path, darks, depth)
            cls.cases[name] = {"dir": one, "ser": os.path.join(one, name + ".ser"),
                               "depth": depth, "hot": hot, "dark_ser": dark_path,
                               "dark": ref.ser_dark(darks)}
        cls.runs = 0

    # ---- Running serfold ----------------------------------------------------------------------

    def out_dir(self):
        type(self).runs += 1
        return os.path.join(self.base, "out%d" % self.runs)

    def serfold(self, directory, mode, options, out=None):
        out = out or self.out_dir()
        status, stdout, err = e2e.serfold("--no-preview", "--output-dir=" + out, *options, 32, 24,
                                          directory, mode)
        return status, stdout, err, out

    def serfold_all(self, jobs):
        """Runs (directory, mode, options) jobs four at a time; their results in order."""
        with ThreadPoolExecutor(max_workers=4) as pool:
            futures = [pool.submit(self.serfold, d, m, o, self.out_dir()) for d, m, o in jobs]
            return [f.result() for f in futures]

    def assert_matches(self, out, name, expected, what):
        png = png_pixels(os.path.join(out, name + ".png"))
        self.assertIsNotNone(png, what + ": no PNG file")
        self.assertEqual(png.shape, expected["png"].shape, what)
        self.assertTrue(np.array_equal(png, expected["png"]), what + ": PNG pixels")
        balanced = expected["fits"]
        data = ref.fits_data(os.path.join(out, name + ".fts"), balanced.size)
        self.assertTrue(np.array_equal(data.reshape(balanced.shape), balanced),
                        what + ": FITS samples")

    def check_table(self, table):
        """table: (label, case name, mode, options, reference keywords). Each row runs on the
        case's own directory at both thread counts and must match the reference."""
        jobs = []
        for _, name, mode, options, _ in table:
            for threads in THREADS:
                jobs.append((self.cases[name]["dir"], mode, threads + options))
        results = iter(self.serfold_all(jobs))
        for label, name, mode, options, keywords in table:
            expected = ref.expected_outputs(self.cases[name]["ser"], mode, **keywords)
            for threads in THREADS:
                rc, _, err, out = next(results)
                what = "%s, %s, %s %s" % (label, name, mode, " ".join(threads + options))
                self.assertEqual(rc, 0, what + ": " + err)
                self.assert_matches(out, name, expected, what)

    # ---- Calibration ----------------------------------------------------------------------

    def test_dark_recording_in_every_mode(self):
        table = []
        for name, case in self.cases.items():
            for mode in ("sl", "sd", "avr"):
                table.append(("dark.ser", name, mode, ["--dark=" + case["dark_ser"]],
                              {"dark": case["dark"]}))
        self.check_table(table)

    def test_dark_fits_files_of_every_layout(self):
        table = []
        for name in ("width3_16bit", "odd_12bit", "width3_8bit"):
            case = self.cases[name]
            dark = case["dark"].copy()
            # Values of 32768 and more where the layout stores them: the tool's own files
            # keep the 16 bits, the standard form offsets them by BZERO.
            if case["depth"] == 16:
                dark[0, 0] = 40000
            legacy = os.path.join(self.base, name + "_legacy.fts")
            with open(legacy, "wb") as f:
                f.write(ref.legacy_fits_bytes(dark))
            standard = os.path.join(self.base, name + "_standard.fits")
            fits.PrimaryHDU(dark.astype(np.uint16)).writeto(standard, overwrite=True)
            # A signed image with its own scale: value = 1000 + 2 x stored.
            scaled = os.path.join(self.base, name + "_scaled.fits")
            stored = ((dark - 1000) // 2).astype(np.int16)
            hdu = fits.PrimaryHDU(stored)
            hdu.header["BZERO"] = 1000
            hdu.header["BSCALE"] = 2
            hdu.writeto(scaled, overwrite=True)
            physical = np.clip(1000 + 2 * stored.astype(np.int64), 0, 65535)
            for label, path, values in [("legacy", legacy, dark), ("standard", standard, dark),
                                        ("BSCALE 2, BZERO 1000", scaled, physical)]:
                table.append((label, name, "avr", ["--dark=" + path], {"dark": values}))
        self.check_table(table)

    def test_dark_of_another_size_refuses_only_that_recording(self):
        # The night holds every size; the 37 x 21 dark fits one of its recordings.
        case = self.cases["odd_12bit"]
        rc, out_text, err, out = self.serfold(self.night, "avr", ["--dark=" + case["dark_ser"]])
        self.assertEqual(rc, 1, err)
        lines = err.splitlines()
        self.assertEqual(len(lines), len(SIZES) - 1, err)
        for name, width, height, _, _ in SIZES:
            path = os.path.join(self.night, name + ".ser")
            if name == "odd_12bit":
                self.assertTrue(os.path.exists(os.path.join(out, name + ".png")))
                continue
            self.assertIn("serfold: %s: the dark is 37 x 21, the recording %d x %d"
                          % (path, width, height), lines)
            self.assertFalse(os.path.exists(os.path.join(out, name + ".png")))

    def test_unusable_calibration_files_end_the_run_before_it_starts(self):
        bad_fits = os.path.join(self.base, "eight_bit.fits")
        fits.PrimaryHDU(np.zeros((4, 4), np.uint8)).writeto(bad_fits, overwrite=True)
        empty_ser = os.path.join(self.base, "no_frames.ser")
        ref.write_ser(empty_ser, [np.zeros((2, 2), np.int64)], 16)
        with open(empty_ser, "r+b") as f:  # FrameCount 0
            f.seek(38)
            f.write(b"\0\0\0\0")
        hot_list = os.path.join(self.base, "bad_hot.txt")
        with open(hot_list, "w") as f:
            f.write("# columns and rows\n3 4\n\n5 six\n")
        cases = [
            (["--dark=" + bad_fits], bad_fits, "cannot use as the dark: not a 16-bit image"),
            (["--dark=" + empty_ser], empty_ser,
             "cannot use as the dark: the recording holds no frame"),
            (["--dark=" + self.base + "/missing.fits"], self.base + "/missing.fits",
             "cannot use as the dark: cannot open: No such file or directory"),
            (["--hot-pixels=" + hot_list], hot_list,
             "cannot use as the hot-pixel list: line 4 is not a pair of whole numbers x y"),
        ]
        for options, subject, message in cases:
            rc, out_text, err, out = self.serfold(self.night, "avr", options)
            self.assertEqual(rc, 1, options)
            self.assertEqual(out_text, "avr select\n", options)
            self.assertEqual(len(err.splitlines()), 1, err)
            self.assertTrue(err.startswith("serfold: %s: %s" % (subject, message)), err)
            self.assertFalse(os.path.exists(out) and os.listdir(out), options)

    def test_hot_pixels_found_and_listed(self):
        table = []
        expected_counts = []
        for name, case in self.cases.items():
            listed = case["hot"] + [(0, 0), (500, 2), (2, 700)]
            hot_file = os.path.join(self.base, name + "_hot.txt")
            with open(hot_file, "w") as f:
                f.write("# x y\n" + "".join("%d %d\n" % p for p in listed))
            for mode in ("avr", "sd"):
                table.append(("auto, no dark", name, mode, ["--hot-pixels=auto"],
                              {"hot": "auto"}))
            table.append(("auto from the dark", name, "sl",
                          ["--hot-pixels=auto", "--dark=" + case["dark_ser"]],
                          {"hot": "auto", "dark": case["dark"]}))
            table.append(("file", name, "avr", ["--hot-pixels=" + hot_file], {"hot": listed}))
            table.append(("file, mono", name, "avr", ["--hot-pixels=" + hot_file, "--bayer=mono"],
                          {"hot": listed, "pattern": "MONO"}))
        self.check_table(table)
        # The count found is reported once per recording.
        case = self.cases["night_16bit"]
        rc, _, err, _ = self.serfold(case["dir"], "avr",
                                     ["--hot-pixels=auto", "--dark=" + case["dark_ser"]])
        found = ref.hot_pixels(case["dark"], 16)
        self.assertGreaterEqual(len(found), 3)
        self.assertEqual(err, "serfold: %s: %d hot pixels found in the dark\n"
                         % (case["ser"], len(found)))
        rc, _, err, _ = self.serfold(case["dir"], "avr", ["--hot-pixels=auto", "--quiet"])
        self.assertEqual((rc, err), (0, ""))

    # ---- Bad frames ------------------------------------------------------------------------

    def test_sigma_clip_matches_the_exact_rule(self):
        table = []
        for name in self.cases:
            for kappa in (None, "1", "2.5"):
                option = "--reject=sigma" + ("" if kappa is None else ":" + kappa)
                table.append(("sigma", name, "avr", [option], {"sigma": kappa or "3"}))
        self.check_table(table)

    def test_sigma_clip_keeps_values_exactly_at_the_bound(self):
        # Four frames of c and one of c + D: the odd one lies exactly two deviations from
        # the mean (its distance is sqrt(N - 1) deviations), so kappa 2 keeps it and a kappa
        # just under 2 leaves it out.
        d = os.path.join(self.base, "bound")
        os.mkdir(d)
        rng = np.random.default_rng(7)
        c = rng.integers(0, 60000, size=(3, 7)).astype(np.int64)
        jump = rng.integers(1, 65535 - c + 1)
        jump[0, 0] = 65535 - c[0, 0]
        odd = np.arange(c.size).reshape(c.shape) % 5
        frames = [np.where(odd == i, c + jump, c) for i in range(5)]
        ref.write_ser(os.path.join(d, "bound.ser"), frames, 16)
        self.cases["bound"] = {"dir": d, "ser": os.path.join(d, "bound.ser")}
        self.assertTrue(np.array_equal(ref.sigma_clip(frames, "2"), (5 * c + jump) // 5))
        self.assertTrue(np.array_equal(ref.sigma_clip(frames, "1.999"), c))
        self.check_table([("at the bound", "bound", "avr", ["--reject=sigma:2"], {"sigma": "2"}),
                          ("just inside", "bound", "avr", ["--reject=sigma:1.999"],
                           {"sigma": "1.999"})])

    def test_sigma_clip_needs_the_average(self):
        for mode in ("sl", "sd"):
            rc, out_text, err, _ = self.serfold(self.night, mode, ["--reject=sigma"])
            self.assertEqual(rc, 1)
            self.assertTrue(out_text.startswith("usage:"), out_text)
            self.assertEqual(err, 'serfold: --reject=sigma clips the running average; the mode '
                                  '"%s" is not the average (avr)\n' % mode)

    def test_bright_frames_left_out(self):
        table = []
        for name, case in self.cases.items():
            stats = ref.frame_stats(ref.read_ser(case["ser"])[4])
            means = sorted(s[1] for s in stats)
            # A limit between the frames' means that leaves some out.
            limit = (means[-1] + means[-2]) / 2 if len(means) > 1 else means[0] + 1
            for mode in ("sl", "sd", "avr"):
                table.append(("max-mean", name, mode, ["--max-mean=%.6f" % limit],
                              {"max_mean": float("%.6f" % limit)}))
                table.append(("reject-bright", name, mode, ["--reject-bright=1.2"],
                              {"reject_bright": 1.2}))
            table.append(("both", name, "avr", ["--reject-bright=1.5", "--max-mean=%.6f" % limit],
                          {"reject_bright": 1.5, "max_mean": float("%.6f" % limit)}))
            table.append(("max-mean, sigma", name, "avr",
                          ["--max-mean=%.6f" % limit, "--reject=sigma:2"],
                          {"max_mean": float("%.6f" % limit), "sigma": "2"}))
        self.check_table(table)

    def test_a_recording_with_every_frame_left_out_has_no_outputs(self):
        rc, out_text, err, out = self.serfold(self.night, "avr", ["--max-mean=0"])
        self.assertEqual(rc, 1)
        lines = err.splitlines()
        self.assertEqual(len(lines), len(SIZES), err)
        for (name, _, _, _, frames), line in zip(sorted(SIZES), lines):
            path = os.path.join(self.night, name + ".ser")
            self.assertEqual(line, "serfold: %s: all %d frames were left out; no outputs"
                             % (path, frames))
            self.assertFalse(os.path.exists(os.path.join(out, name + ".png")))
            self.assertFalse(os.path.exists(os.path.join(out, name + ".fts")))

    def test_frame_statistics_of_a_run(self):
        for threads in THREADS:
            out = self.out_dir()
            os.mkdir(out)
            table = os.path.join(out, "frames.csv")
            # The 8-bit one loses its trailer: its times are empty.
            night = os.path.join(out, "night")
            shutil.copytree(self.night, night)
            _, _, depth, _, frames, _ = ref.read_ser(os.path.join(night, "width3_8bit.ser"))
            ref.write_ser(os.path.join(night, "width3_8bit.ser"), frames, depth, trailer=False)
            rc, _, err, _ = self.serfold(night, "avr", threads + [
                "--frame-stats=" + table, "--reject-bright=1.3"], out=out)
            self.assertEqual(rc, 0, err)
            with open(table, newline="") as f:
                rows = list(csv.reader(f))
            self.assertEqual(rows[0], ["recording", "frame", "timestamp_utc", "mean", "min",
                                       "max", "used"])
            expected = []
            for name, *_ in sorted(SIZES):
                path = os.path.join(night, name + ".ser")
                _, _, _, _, frames, stamps = ref.read_ser(path)
                stats = ref.frame_stats(frames)
                used = ref.frames_used(stats, reject_bright=1.3)
                for i, (s, u) in enumerate(zip(stats, used)):
                    stamp = ref.utc_text(stamps[i]) if stamps else ""
                    # The mean correctly rounded to six decimals, as C and Python both do.
                    expected.append([path, str(i), stamp, "%.6f" % s[1], str(s[2]), str(s[3]),
                                     "1" if u else "0"])
            self.assertEqual(rows[1:], expected)
            self.assertIn("0", [r[6] for r in rows[1:]])
            self.assertTrue(any(r[2] == "" for r in rows[1:]))
            self.assertTrue(rows[1][2].startswith("2022-"), rows[1][2])
            self.assertEqual([n for n in os.listdir(out) if n.startswith(".serfold-")], [])

    # ---- Colour and everything at once ---------------------------------------------------

    def test_options_combined(self):
        table = []
        for name, case in self.cases.items():
            for pattern in ("GBRG", "BGGR"):
                table.append(("combined", name, "avr",
                              ["--dark=" + case["dark_ser"], "--reject=sigma:2",
                               "--hot-pixels=auto", "--bayer=" + pattern],
                              {"dark": case["dark"], "sigma": "2", "hot": "auto",
                               "pattern": pattern}))
            table.append(("combined with frames left out", name, "avr",
                          ["--dark=" + case["dark_ser"], "--reject=sigma", "--hot-pixels=auto",
                           "--bayer=mono", "--reject-bright=1.2"],
                          {"dark": case["dark"], "sigma": "3", "hot": "auto",
                           "pattern": "MONO", "reject_bright": 1.2}))
        self.check_table(table)

    def test_patterns_and_mono(self):
        table = []
        for name in self.cases:
            for pattern in ("RGGB", "GRBG", "GBRG", "BGGR", "mono"):
                table.append(("pattern", name, "sl", ["--bayer=" + pattern],
                              {"pattern": pattern.upper()}))
        self.check_table(table)
        # The explicit fixed pattern is today's output, byte for byte.
        case = self.cases["odd_12bit"]
        _, _, _, plain = self.serfold(case["dir"], "avr", [])
        _, _, _, rggb = self.serfold(case["dir"], "avr", ["--bayer=RGGB"])
        for ext in ("png", "fts"):
            self.assertEqual(e2e.read(os.path.join(plain, "odd_12bit." + ext)),
                             e2e.read(os.path.join(rggb, "odd_12bit." + ext)), ext)

    def test_auto_refuses_a_colour_field_it_does_not_know(self):
        d = os.path.join(self.base, "colour_ids")
        os.mkdir(d)
        frame = np.arange(12, dtype=np.int64).reshape(3, 4)
        for name, color_id in [("a_mono", 0), ("b_cyym", 16), ("c_rggb", 8), ("d_two", 2)]:
            ref.write_ser(os.path.join(d, name + ".ser"), [frame], 16, color_id=color_id)
        rc, out_text, err, out = self.serfold(d, "avr", ["--bayer=auto"])
        self.assertEqual(rc, 1)
        self.assertEqual(out_text.splitlines(),
                         ["avr select"] + [os.path.join(d, n + ".ser")
                                           for n in ("a_mono", "b_cyym", "c_rggb", "d_two")])
        lines = err.splitlines()
        self.assertEqual(len(lines), 2, err)
        for line, name, value in zip(lines, ("b_cyym", "d_two"), (16, 2)):
            self.assertEqual(line, "serfold: %s: --bayer=auto: the header's colour field "
                             "(ColorID) is %d, none of 0 (mono), 8 (RGGB), 9 (GRBG), "
                             "10 (GBRG) and 11 (BGGR)" % (os.path.join(d, name + ".ser"), value))
        self.assertEqual(png_pixels(os.path.join(out, "a_mono.png")).ndim, 2)
        self.assertEqual(png_pixels(os.path.join(out, "c_rggb.png")).shape, (3, 4, 3))


if __name__ == "__main__":
    e2e.SERFOLD = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
