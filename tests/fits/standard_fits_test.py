"""Standard FITS files from serfold against independent readers; legacy files unchanged.

    standard_fits_test.py SERFOLD FITS_TOOL CFITSIO_READ

Recordings are written here, byte by byte, with chosen frames, header texts, start times and
trailers. serfold --fits=standard stacks them, and its files are checked by fitsverify (no
error, no warning), read by astropy and by cfitsio (cfitsio_read.cpp) as unsigned 16-bit
with the stack's values (computed here from the frames), with the cards each recording
gives, and by Siril (siril-cli) with the stack's mean. Without the option and with
--fits=legacy the files are the legacy layout, byte for byte, which Siril reads shifted by
32768. fits_tool (fits_tool.cpp) drives the writer and reader cores directly.
"""

import datetime
import os
import re
import shutil
import subprocess
import sys
import unittest

import numpy as np
from astropy.io import fits
from astropy.time import Time

import e2e
import reference as ref

FITS_TOOL = ""
CFITSIO_READ = ""

EPOCH = datetime.datetime(1, 1, 1)
USHORT_IMG = 20  # cfitsio's equivalent type of BITPIX 16 with BZERO 32768
SHORT_IMG = 16


def ticks(when, extra=0):
    """The SER time of a datetime: ticks of 100 ns since 0001-01-01, plus `extra` ticks."""
    delta = when - EPOCH
    return ((delta.days * 86400 + delta.seconds) * 1000000 + delta.microseconds) * 10 + extra


def fits_date(t):
    """The FITS date of SER ticks, through Python's own calendar, to the microsecond."""
    return (EPOCH + datetime.timedelta(microseconds=t // 10)).isoformat(timespec="microseconds")


def write_ser(path, frames, width, height, depth=16, color_id=8, stamps=None, **texts):
    """A recording of the frames (uint16 arrays), with a trailer only when `stamps` are given;
    `texts` are the header's observer, instrument, telescope and date_utc."""
    ref.write_ser(path, frames, depth, color_id, stamps, trailer=stamps is not None,
                  size=(width, height), **texts)


def reference_stack(frames, width, height, mode):
    """The white-balanced stack of `mode`: red and green halved, blue (odd row and column) kept."""
    balanced = ref.white_balance(ref.fold(frames, mode, (height, width)), "RGGB")
    return balanced.astype(np.uint16)


def fitsverify(test, path):
    done = subprocess.run(["fitsverify", path], capture_output=True, text=True)
    output = done.stdout + done.stderr
    findings = [line for line in output.splitlines()
                if re.match(r"\s*\*\*\* (Error|Warning)", line)]
    summary = re.search(r"Verification found (\d+) warning\(s\) and (\d+) error\(s\)", output)
    test.assertIsNotNone(summary, output)
    test.assertEqual(summary.groups(), ("0", "0"), output)
    test.assertEqual(findings, [], output)


def cfitsio(path, raw, keywords=()):
    """cfitsio's view of a file: BITPIX, equivalent type, keyword values, values, and whether
    some values did not fit in unsigned 16 bits."""
    done = subprocess.run([CFITSIO_READ, path, raw] + list(keywords), capture_output=True,
                          text=True, check=True)
    lines = done.stdout.splitlines()
    overflow = lines[-1] == "overflow"
    if overflow:
        lines.pop()
    first = re.fullmatch(r"bitpix (-?\d+) equivalent (\d+) size (\d+) (\d+)", lines[0])
    keys = {}
    for line in lines[1:]:
        if line.endswith(" missing"):
            keys[line[:-len(" missing")]] = None
        else:
            key, value = line.split("=", 1)
            keys[key] = value
    bitpix, equivalent, width, height = (int(g) for g in first.groups())
    values = np.fromfile(raw, dtype=np.uint16).reshape(height, width)
    return bitpix, equivalent, keys, values, overflow


def siril_stats(test, workdir, paths):
    """(mean, min, max) of each image as Siril's stat command gives them, Siril run headless.

    Siril's mean leaves out the samples of value 0 (its minimum does not)."""
    siril = shutil.which("siril-cli")
    test.assertIsNotNone(siril, "siril-cli is missing (tools/install-deps.sh installs siril)")
    script = os.path.join(workdir, "means.ssf")
    with open(script, "w") as f:
        f.write("requires 1.0.0\n")
        for path in paths:
            f.write("load %s\nstat\n" % path)
    home = os.path.join(workdir, "siril-home")
    os.makedirs(home, exist_ok=True)
    done = subprocess.run([siril, "-d", workdir, "-s", script], capture_output=True, text=True,
                          env=e2e.env(HOME=home), timeout=120)
    output = done.stdout + done.stderr
    stats = [tuple(float(v) for v in m) for m in re.findall(
        r"Mean: (-?[0-9.]+),.* Min: (-?[0-9.]+), Max: (-?[0-9.]+)", output)]
    test.assertEqual(len(stats), len(paths), output)
    return stats


def siril_mean(stack):
    """The mean that Siril gives of a stack: that of its samples other than 0."""
    return stack[stack != 0].mean()


# name, size, depth, mode, ColorID, the recording's texts, its start, whether it has a
# trailer, and its frames from a generator.
RNG = np.random.default_rng(14)
START = datetime.datetime(2024, 2, 29, 21, 30, 15, 123456)


def value_frames():
    """Two frames whose sl stack holds 0, 1, 32767, 32768 and 65535 at the blue sites."""
    first = RNG.integers(0, 65536, size=(2, 10)).astype(np.uint16)
    second = RNG.integers(0, 65536, size=(2, 10)).astype(np.uint16)
    first[1, 1::2] = [0, 1, 32767, 32768, 65535]
    second[1, 1::2] = 0
    return [first, second]


def random_frames(count, width, height, depth):
    return [RNG.integers(0, 1 << depth, size=(height, width)).astype(np.uint16)
            for _ in range(count)]


CASES = [
    dict(name="values_imx585", width=10, height=2, depth=16, mode="sl", color_id=8,
         observer=b"A. Observer", instrument=b"ZWO ASI585MC", telescope=b"C11 EdgeHD",
         start=ticks(START, 7), trailer=True, frames=value_frames(),
         cards={"OBSERVER": "A. Observer", "INSTRUME": "ZWO ASI585MC",
                "TELESCOP": "C11 EdgeHD", "BAYERPAT": "RGGB", "SENSOR": "imx585",
                "STACKMOD": "sl", "NCOMBINE": 2}),
    dict(name="one_pixel", width=1, height=1, depth=16, mode="avr", color_id=8,
         observer=b"", instrument=b"QHY5III462C", telescope=b"",
         start=ticks(datetime.datetime(2026, 12, 21, 22, 13, 5)), trailer=True,
         frames=random_frames(3, 1, 1, 16),
         cards={"INSTRUME": "QHY5III462C", "OBSERVER": None, "TELESCOP": None,
                "STACKMOD": "avr", "NCOMBINE": 3, "SENSOR": None}),
    dict(name="odd_size_no_trailer", width=37, height=23, depth=12, mode="sd", color_id=9,
         observer=b"", instrument=b"", telescope=b"", start=0, trailer=False,
         frames=random_frames(4, 37, 23, 12),
         cards={"INSTRUME": None, "DATE-OBS": None, "DATE-END": None, "STACKMOD": "sd",
                "NCOMBINE": 4, "BAYERPAT": "RGGB"}),
    dict(name="hostile_texts", width=5, height=3, depth=16, mode="sl", color_id=8,
         observer=b"O'Brien \"Ob\"\t\x01J\xc3\xbcrgen  ", instrument=b"'" * 40,
         telescope=b"Scope\x00junk after the terminator", start=1, trailer=True,
         frames=random_frames(2, 5, 3, 16),
         cards={"OBSERVER": "O'Brien \"Ob\"??J?rgen", "INSTRUME": "'" * 34,
                "TELESCOP": "Scope", "DATE-OBS": "0001-01-01T00:00:00.000000"}),
    dict(name="mono_8bit", width=16, height=9, depth=8, mode="avr", color_id=0,
         observer=b"   ", instrument=b"", telescope=b"", start=0, trailer=True,
         frames=random_frames(5, 16, 9, 8),
         cards={"BAYERPAT": None, "OBSERVER": None, "DATE-OBS": None, "NCOMBINE": 5}),
    dict(name="no_frames", width=4, height=4, depth=16, mode="sl", color_id=8,
         observer=b"", instrument=b"", telescope=b"", start=ticks(START), trailer=True,
         frames=[], cards={"NCOMBINE": 0, "DATE-END": None}),
]


def stamps_of(case):
    """The trailer's timestamps: one frame every 12.3456 ms from the start."""
    return [case["start"] + 123456 * i for i in range(len(case["frames"]))]


class StandardFromTheBinary(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = e2e.scratch_dir(cls, "serfold_standard_")
        cls.files = {}
        for case in CASES:
            directory = os.path.join(cls.tmp, case["name"])
            os.mkdir(directory)
            write_ser(os.path.join(directory, case["name"] + ".ser"), case["frames"],
                      case["width"], case["height"], case["depth"], case["color_id"],
                      stamps_of(case) if case["trailer"] else None, observer=case["observer"],
                      instrument=case["instrument"], telescope=case["telescope"],
                      date_utc=case["start"])
            status, _, err = e2e.serfold("--no-preview", "--fits=standard", 64, 48, directory,
                                         case["mode"])
            assert status == 0, err
            cls.files[case["name"]] = os.path.join(directory, case["name"] + ".fts")

    def expected(self, case):
        return reference_stack(case["frames"], case["width"], case["height"], case["mode"])

    def test_fitsverify_finds_nothing(self):
        for case in CASES:
            with self.subTest(case["name"]):
                fitsverify(self, self.files[case["name"]])

    def test_astropy_reads_unsigned_values_and_the_cards(self):
        for case in CASES:
            with self.subTest(case["name"]):
                with fits.open(self.files[case["name"]]) as hdul:
                    self.assertEqual(len(hdul), 1)
                    header, data = hdul[0].header, hdul[0].data
                    self.assertEqual(data.dtype, np.uint16)
                    np.testing.assert_array_equal(data, self.expected(case))
                    self.assertEqual(header["BITPIX"], 16)
                    self.assertEqual(header["BZERO"], 32768)
                    self.assertEqual(header["BSCALE"], 1)
                    self.assertEqual(header["ROWORDER"], "TOP-DOWN")
                    self.assertTrue(re.fullmatch(r"serfold \d+\.\d+\.\d+", header["CREATOR"]))
                    expected = {"NCOMBINE": len(case["frames"]), "STACKMOD": case["mode"]}
                    if case["start"] > 0:
                        expected["DATE-OBS"] = fits_date(case["start"])
                    if case["trailer"] and case["frames"]:
                        expected["DATE-END"] = fits_date(stamps_of(case)[-1])
                    expected.update(case["cards"])
                    for keyword, value in expected.items():
                        self.assertEqual(header.get(keyword), value, keyword)
                    for keyword in ("DATE-OBS", "DATE-END"):
                        if keyword in header and header[keyword] >= "1900":
                            # astropy takes the date as a UTC time (to its float precision).
                            when = Time(header[keyword], format="isot", scale="utc").datetime
                            self.assertLess(abs(when - datetime.datetime.fromisoformat(
                                header[keyword])), datetime.timedelta(microseconds=2))

    def test_the_five_values_come_back_exactly(self):
        with fits.open(self.files["values_imx585"]) as hdul:
            np.testing.assert_array_equal(hdul[0].data[1, 1::2], [0, 1, 32767, 32768, 65535])
            # 2024-02-29 21:30:15.1234567: the leap day, the seventh digit dropped.
            self.assertEqual(hdul[0].header["DATE-OBS"], "2024-02-29T21:30:15.123456")

    def test_cfitsio_reads_unsigned_values(self):
        keywords = ["DATE-OBS", "INSTRUME", "NCOMBINE", "BAYERPAT"]
        for case in CASES:
            with self.subTest(case["name"]):
                path = self.files[case["name"]]
                bitpix, equivalent, keys, values, overflow = cfitsio(
                    path, os.path.join(self.tmp, "cfitsio.raw"), keywords)
                self.assertEqual((bitpix, equivalent), (16, USHORT_IMG))
                self.assertFalse(overflow)
                np.testing.assert_array_equal(values, self.expected(case))
                with fits.open(path) as hdul:
                    for keyword in keywords:
                        value = hdul[0].header.get(keyword)
                        self.assertEqual(keys[keyword], None if value is None else str(value),
                                         keyword)

    def test_the_readers_of_serfold_give_the_physical_values(self):
        for case in CASES:
            with self.subTest(case["name"]):
                path = self.files[case["name"]]
                raw = os.path.join(self.tmp, "image.raw")
                expected = self.expected(case).ravel()
                done = subprocess.run([FITS_TOOL, "read", path, raw], capture_output=True,
                                      text=True, check=True)
                self.assertTrue(done.stdout.startswith("Path    %s\n" % path))
                np.testing.assert_array_equal(np.fromfile(raw, dtype=np.uint16), expected)
                done = subprocess.run([FITS_TOOL, "read-image", path, raw], capture_output=True,
                                      text=True, check=True)
                self.assertEqual(done.stdout, "standard %d %d\n" % (case["width"],
                                                                   case["height"]))
                np.testing.assert_array_equal(np.fromfile(raw, dtype=np.uint16), expected)

    def test_siril_reads_the_stacks_values(self):
        names = ["values_imx585", "odd_size_no_trailer", "mono_8bit"]
        stats = siril_stats(self, self.tmp, [self.files[n] for n in names])
        for name, (mean, low, high) in zip(names, stats):
            case = next(c for c in CASES if c["name"] == name)
            stack = self.expected(case)
            self.assertAlmostEqual(mean, siril_mean(stack), delta=0.051, msg=name)
            self.assertEqual((low, high), (stack.min(), stack.max()), name)
        self.assertEqual(stats[0][1:], (0, 65535))


class NightStackFromTheBinary(unittest.TestCase):
    """The night stack's standard file carries the night's observation: the first
    recording's start, the last one's end, the frames folded in all, the recordings, and the
    camera texts where all recordings agree."""

    def test_the_night_stacks_cards(self):
        directory = e2e.scratch_dir(self, "serfold_night_standard_")
        nights = [
            ("a.ser", ticks(START), b"ZWO ASI462MC", b"C8", random_frames(3, 8, 6, 12)),
            ("b.ser", ticks(START + datetime.timedelta(hours=1)), b"ZWO ASI462MC", b"C11",
             random_frames(4, 8, 6, 12)),
            ("c.ser", ticks(START + datetime.timedelta(hours=2)), b"ZWO ASI462MC", b"C8",
             random_frames(2, 4, 4, 12)),  # another size: left out of the night
        ]
        stamps = {}
        for name, start, instrument, telescope, frames in nights:
            height, width = (frames[0].shape if frames else (0, 0))
            stamps[name] = [start + 1000 * i for i in range(len(frames))]
            write_ser(os.path.join(directory, name), frames, width, height, 12, 8,
                      stamps[name], observer=b"A. Observer", instrument=instrument,
                      telescope=telescope, date_utc=start)
        status, _, err = e2e.serfold("--no-preview", "--fits=standard", "--night-stack", 8, 6,
                                     directory, "avr")
        self.assertEqual(status, 0, err)
        night = os.path.join(directory, "night_avr.fts")
        fitsverify(self, night)
        with fits.open(night) as hdul:
            header = hdul[0].header
            self.assertEqual(header["DATE-OBS"], fits_date(nights[0][1]))
            self.assertEqual(header["DATE-END"], fits_date(stamps["b.ser"][-1]))
            self.assertEqual(header["NCOMBINE"], 3 + 4)
            self.assertEqual(header["NRECORDS"], 2)
            self.assertEqual(header["STACKMOD"], "avr")
            self.assertEqual(header["BAYERPAT"], "RGGB")
            self.assertEqual(header["INSTRUME"], "ZWO ASI462MC")
            self.assertEqual(header["OBSERVER"], "A. Observer")
            self.assertNotIn("TELESCOP", header)  # C8 and C11
            self.assertEqual(hdul[0].data.shape, (6, 8))
        # A recording's own file names no recordings.
        with fits.open(os.path.join(directory, "a.fts")) as hdul:
            self.assertNotIn("NRECORDS", hdul[0].header)


class LegacyFromTheBinary(unittest.TestCase):
    def setUp(self):
        self.tmp = e2e.scratch_dir(self, "serfold_legacy_")
        self.scratch = e2e.scratch_dir(self, "serfold_legacy_copies_")

    def path(self, name):
        return os.path.join(self.scratch, name)

    def legacy_header(self, width, height, sensor):
        def card(keyword, value, comment):
            return "%-8s= %19s / %-48s" % (keyword, value, comment)
        text = ("%-80s" % "SIMPLE  =                   T / Created by Corvinbastle"
                + card("BITPIX", 16, "number of bits per data pixel")
                + card("NAXIS", 2, "number of data axes")
                + card("NAXIS1", width, "length of data axis 1")
                + card("NAXIS2", height, "length of data axis 2")
                + card("BZERO", 0, "data range offset")
                + card("BSCALE", 1, "lscaling factor")
                + card("SENSOR", "'%-17s'" % sensor, "image sensor name") + "%-80s" % "END")
        return text.ljust(2880).encode("ascii")

    def test_without_the_option_and_with_legacy_the_files_are_the_legacy_layout(self):
        width, height = 37, 23
        frames = random_frames(3, width, height, 16)
        path = os.path.join(self.tmp, "night_imx462.ser")
        write_ser(path, frames, width, height, 16, 8, [ticks(START)] * 3, observer=b"me",
                  instrument=b"ZWO ASI462MC", date_utc=ticks(START))
        fts = os.path.join(self.tmp, "night_imx462.fts")
        outputs = {}
        for name, options in [("none", []), ("legacy", ["--fits=legacy"]),
                              ("standard", ["--fits=standard"])]:
            status, out, err = e2e.serfold("--no-preview", *options, 64, 48, self.tmp, "sl")
            self.assertEqual(status, 0, err)
            self.assertEqual(out, path + "\n")
            outputs[name] = e2e.read(fts)
        self.assertEqual(outputs["legacy"], outputs["none"])
        self.assertNotEqual(outputs["standard"], outputs["none"])

        stack = reference_stack(frames, width, height, "sl")
        data = stack.astype(">u2").tobytes()
        expected = self.legacy_header(width, height, "imx462") + data
        expected += bytes(-len(expected) % 2880)
        self.assertEqual(outputs["none"], expected)
        # cfitsio takes it as signed: values of 32768 and more are negative, clipped to 0.
        with open(self.path("legacy.fts"), "wb") as f:
            f.write(outputs["none"])
        bitpix, equivalent, _, values, overflow = cfitsio(self.path("legacy.fts"),
                                                          self.path("c.raw"))
        self.assertEqual((bitpix, equivalent), (16, SHORT_IMG))
        self.assertTrue(overflow)
        self.assertTrue((stack >= 32768).any())
        np.testing.assert_array_equal(values, np.where(stack >= 32768, 0, stack))

    def test_siril_reads_a_legacy_stack_shifted_by_32768(self):
        width, height = 64, 48
        frames = random_frames(4, width, height, 12)
        write_ser(os.path.join(self.tmp, "shift.ser"), frames, width, height, depth=12)
        fts = os.path.join(self.tmp, "shift.fts")
        copies = {}
        for layout in ("legacy", "standard"):
            status, _, err = e2e.serfold("--no-preview", "--fits=" + layout, 64, 48, self.tmp,
                                         "avr")
            self.assertEqual(status, 0, err)
            copies[layout] = self.path(layout + ".fts")
            shutil.copyfile(fts, copies[layout])
        stack = reference_stack(frames, width, height, "avr")
        self.assertLess(stack.max(), 32768)
        legacy, standard = siril_stats(self, self.scratch,
                                       [copies["legacy"], copies["standard"]])
        self.assertAlmostEqual(standard[0], siril_mean(stack), delta=0.051)
        self.assertEqual(standard[1:], (stack.min(), stack.max()))
        # Siril takes BITPIX 16 with BZERO 0 as signed and shifts it into its unsigned range.
        self.assertAlmostEqual(legacy[0], stack.mean() + 32768, delta=0.051)
        self.assertEqual(legacy[1:], (stack.min() + 32768, stack.max() + 32768))
        with fits.open(copies["legacy"]) as hdul:
            self.assertEqual(hdul[0].data.dtype, np.dtype(">i2"))


class WriterAndReaderCores(unittest.TestCase):
    def setUp(self):
        self.tmp = e2e.scratch_dir(self, "serfold_cores_")

    def path(self, name):
        return os.path.join(self.tmp, name)

    def test_standard_files_of_the_writer_core(self):
        for width, height in [(1, 1), (37, 23), (300, 200)]:
            with self.subTest(size=(width, height)):
                path = self.path("core.fits")
                subprocess.run([FITS_TOOL, "write-standard", path, str(width), str(height)],
                               check=True)
                y, x = np.mgrid[0:height, 0:width]
                pattern = ((x * 1031 + y * 2053 + 0x1234) % 65536).astype(np.uint16)
                fitsverify(self, path)
                with fits.open(path) as hdul:
                    self.assertEqual(hdul[0].data.dtype, np.uint16)
                    np.testing.assert_array_equal(hdul[0].data, pattern)
                    self.assertEqual(hdul[0].header["INSTRUME"], "test camera")
                    self.assertEqual(hdul[0].header["NCOMBINE"], 1)
                    self.assertNotIn("DATE-OBS", hdul[0].header)
                _, equivalent, _, values, overflow = cfitsio(path, self.path("c.raw"))
                self.assertEqual(equivalent, USHORT_IMG)
                self.assertFalse(overflow)
                np.testing.assert_array_equal(values, pattern)

    def test_read_image_takes_files_astropy_wrote(self):
        rng = np.random.default_rng(3)
        unsigned = rng.integers(0, 65536, size=(7, 9)).astype(np.uint16)
        unsigned[0, :5] = [0, 1, 32767, 32768, 65535]
        signed = rng.integers(-32768, 32768, size=(4, 6)).astype(np.int16)
        cases = [
            ("unsigned", unsigned, "standard 9 7\n", unsigned),
            ("signed", signed, "legacy 6 4\n", signed.view(np.uint16)),
            ("float", np.ones((2, 2), np.float32), "BITPIX -32: only 16-bit images are read\n",
             None),
        ]
        for name, data, line, values in cases:
            with self.subTest(name):
                path = self.path(name + ".fits")
                hdu = fits.PrimaryHDU(data)
                for i in range(40):
                    hdu.header.add_history("step %d" % i)
                hdu.writeto(path)
                raw = self.path("r.raw")
                done = subprocess.run([FITS_TOOL, "read-image", path, raw], capture_output=True,
                                      text=True)
                self.assertEqual(done.stdout, line)
                self.assertEqual(done.returncode, 0 if values is not None else 1)
                if values is not None:
                    np.testing.assert_array_equal(np.fromfile(raw, dtype=np.uint16),
                                                  values.ravel())


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    CFITSIO_READ = sys.argv.pop(3)
    FITS_TOOL = sys.argv.pop(2)
    e2e.SERFOLD = sys.argv.pop(1)
    unittest.main()
