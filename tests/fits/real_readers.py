"""Checks the FITS files of serfold against independent readers and writers.

    real_readers.py <fits_tool>

astropy and cfitsio's fitsverify read the files that the writer makes; astropy writes
standard files that the reader must load. fits_tool (fits_tool.cpp) drives the library.
"""

import os
import re
import subprocess
import sys
import unittest
import warnings

import numpy as np
from astropy.io import fits
from astropy.io.fits.verify import VerifyWarning

import e2e

TOOL = None

# The writer ends every value in column 29, one left of the fixed format that the standard
# asks of the mandatory keywords; fitsverify reports exactly these for it and nothing else.
LAYOUT_FINDINGS = [
    "*** Error:   SIMPLE   mandatory keyword is not in logical fixed format:",
    "*** Error:   BITPIX   mandatory keyword is not in integer fixed format:",
    "*** Error:   NAXIS    mandatory keyword is not in integer fixed format:",
    "*** Error:   NAXIS1   mandatory keyword is not in integer fixed format:",
    "*** Error:   NAXIS2   mandatory keyword is not in integer fixed format:",
]


def pattern(width, height):
    """The test image of fits_tool: (x * 1031 + y * 2053 + 0x1234) mod 65536."""
    y, x = np.mgrid[0:height, 0:width]
    return ((x * 1031 + y * 2053 + 0x1234) % 65536).astype(np.uint16)


def write(path, width, height, depth=16, sensor_path="/data/night1/imx585_moon.fts"):
    subprocess.run([TOOL, "write", path, str(width), str(height), str(depth), sensor_path],
                   check=True)


def read(path, raw):
    """Loads path through getFits; returns its console lines and the image as held."""
    done = subprocess.run([TOOL, "read", path, raw], check=True, capture_output=True,
                          text=True)
    return done.stdout, np.fromfile(raw, dtype=np.uint16)


class RealReaders(unittest.TestCase):
    def setUp(self):
        self.tmp = e2e.scratch_dir(self, "serfold_fits_")

    def path(self, name):
        return os.path.join(self.tmp, name)

    def test_astropy_reads_written_files(self):
        for width, height, depth in [(1024, 768, 16), (1920, 1080, 16), (37, 23, 12),
                                     (64, 48, 8)]:
            with self.subTest(size=(width, height), depth=depth):
                path = self.path("moon.fts")
                write(path, width, height, depth)
                blocks = (width * height * 2 + 2879) // 2880
                self.assertEqual(os.path.getsize(path), 2880 * (1 + blocks))
                with warnings.catch_warnings():
                    # The SIMPLE card's value ends in column 29, not 30.
                    warnings.filterwarnings("ignore", "Found a SIMPLE card",
                                            category=VerifyWarning)
                    with fits.open(path) as hdul:
                        self.assertEqual(len(hdul), 1)
                        header, data = hdul[0].header, hdul[0].data
                        self.assertEqual(header["BITPIX"], 16)
                        self.assertEqual(header["SENSOR"], "imx585")
                        self.assertEqual(data.shape, (height, width))
                        # Stored as signed 16 bits: values from 32768 up read negative.
                        self.assertEqual(data.dtype, np.dtype(">i2"))
                        expected = pattern(width, height)
                        np.testing.assert_array_equal(data.astype(np.int16).view(np.uint16),
                                                      expected)
                        self.assertTrue((data < 0).any())

    def test_fitsverify_finds_only_the_column_29_layout(self):
        for width, height in [(1024, 768), (37, 23)]:
            with self.subTest(size=(width, height)):
                path = self.path("moon.fts")
                write(path, width, height)
                done = subprocess.run(["fitsverify", path], capture_output=True, text=True)
                output = done.stdout + done.stderr
                findings = [line.strip() for line in output.splitlines()
                            if re.match(r"\s*\*\*\* (Error|Warning)", line)]
                self.assertEqual(sorted(findings), sorted(LAYOUT_FINDINGS), output)
                self.assertIn("Verification found 0 warning(s) and 5 error(s).", output)

    def test_reader_loads_files_astropy_wrote(self):
        rng = np.random.default_rng(7)
        signed = rng.integers(-32768, 32768, size=(30, 50)).astype(np.int16)
        unsigned = rng.integers(0, 65536, size=(21, 13)).astype(np.uint16)
        cases = [
            ("one block", signed, 0),
            # BZERO 32768, BSCALE 1: a standard unsigned file, whose physical values come back.
            ("unsigned", unsigned, 0),
            ("150 HISTORY cards", signed, 150),
        ]
        for name, data, history in cases:
            with self.subTest(name):
                path = self.path("astropy.fits")
                hdu = fits.PrimaryHDU(data)
                for i in range(history):
                    hdu.header.add_history("processing step %d" % i)
                hdu.writeto(path, overwrite=True)
                with fits.open(path, do_not_scale_image_data=True) as hdul:
                    stored = hdul[0].data.astype(np.int16).view(np.uint16).ravel()
                    header_bytes = hdul.fileinfo(0)["datLoc"]
                self.assertEqual(header_bytes > 2880, history > 0)
                console, image = read(path, self.path("image.raw"))
                size = os.path.getsize(path)
                self.assertEqual(console, "Path    %s\nFitsSize %d bytes\nFitsSize %d Blocks\n"
                                 % (path, size, size // 2880))
                self.assertEqual(image.size, data.size)
                if data.dtype == np.uint16:
                    np.testing.assert_array_equal(image, data.ravel())
                    self.assertFalse(np.array_equal(image, stored))
                else:
                    # Signed files (no BZERO) come back with their stored bits.
                    np.testing.assert_array_equal(image, stored)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    TOOL = sys.argv.pop(1)
    unittest.main()
