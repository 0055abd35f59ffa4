"""serfold installed into a fresh prefix, and a program of its own built against it.

The build directory is installed with `cmake --install --prefix`; the installed serfold
stacks a generated recording into a FITS file; read_fits (tests/install/consumer, the
README's example) is built against the installed library with CMake's find_package and
with pkg-config, each with the shared and with the static library, and must report the
file's size and samples as astropy reads them.

usage: consumer_test.py BUILD_DIR SERGEN CMAKE CXX PKG_CONFIG VERSION LIBDIR
       "SANITIZER FLAGS" [unittest arguments]
(LIBDIR: the library directory under the prefix, CMAKE_INSTALL_LIBDIR)
"""

import os
import shlex
import subprocess
import sys
import unittest

import numpy as np
from astropy.io import fits

import e2e
from e2e import run

BUILD = CMAKE = CXX = PKG_CONFIG = VERSION = LIBDIR = ""
SANITIZE = []
HERE = os.path.dirname(os.path.abspath(__file__))
CONSUMER = os.path.join(HERE, "consumer")
# A 16-bit ramp (x + y * width + frame), folded by its maximum: the blue sites, which the
# white balance leaves alone, then hold x + y * width + FRAMES - 1, with values from 32768
# up further down the image.
WIDTH, HEIGHT, FRAMES = 320, 240, 3
# (x, y): the first sample, a red, a green and a blue site, one of them far above 32767.
POINTS = [(0, 0), (10, 4), (7, 100), (201, 201), (WIDTH - 1, HEIGHT - 1)]


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = e2e.scratch_dir(cls, "serfold-install-")
        cls.prefix = os.path.join(cls.tmp, "prefix")
        run([CMAKE, "--install", BUILD, "--prefix", cls.prefix])
        cls.env = e2e.env(PKG_CONFIG_PATH=os.path.join(cls.prefix, LIBDIR, "pkgconfig"))
        night = os.path.join(cls.tmp, "night")
        os.mkdir(night)
        e2e.sergen(os.path.join(night, "ramp_imx462.ser"), WIDTH, HEIGHT, 16, FRAMES,
                   pattern="ramp")
        run([os.path.join(cls.prefix, "bin", "serfold"), "--no-preview", str(WIDTH),
             str(HEIGHT), night, "sl"], env=cls.env)
        cls.fits = os.path.join(night, "ramp_imx462.fts")
        with fits.open(cls.fits) as hdul:
            cls.data = hdul[0].data.copy()

    def pkg_config(self, *args):
        return shlex.split(run([PKG_CONFIG, *args, "serfold"], env=self.env))

    def needed(self, binary):
        """The DT_NEEDED libraries of `binary`."""
        out = run(["readelf", "-d", binary])
        return [line.split("[")[1].split("]")[0] for line in out.splitlines() if "(NEEDED)" in line]

    def check_reads(self, program):
        """`program` reports the size, the samples and the fraction above 32767 of the FITS
        file as astropy reads them, and refuses files and positions it cannot serve with a
        reason and status 1."""
        self.assertEqual(self.data.shape, (HEIGHT, WIDTH))
        # The stored layout has BZERO 0, so astropy sees values from 32768 up as negative.
        samples = self.data.astype(np.int64) & 0xFFFF
        above = np.float32(np.count_nonzero(samples > 32767)) / np.float32(WIDTH * HEIGHT)
        self.assertTrue(0 < above < 1)
        for x, y in POINTS:
            out = run([program, self.fits, str(x), str(y)])
            self.assertEqual(out, "%d x %d, sample %d, %d: %d, above 32767: %.6f\n" % (
                WIDTH, HEIGHT, x, y, samples[y, x], above))
        blue = run([program, self.fits, "201", "201"])
        self.assertIn(": %d, " % (201 + 201 * WIDTH + FRAMES - 1), blue)

        short = os.path.join(self.tmp, "short.fts")
        with open(short, "wb") as f:
            f.write(b"SIMPLE  =                    T" + b" " * 50)
        cases = [([short, "0", "0"], "read_fits: file shorter than one block\n"),
                 ([os.path.join(self.tmp, "none.fts"), "0", "0"],
                  "read_fits: No such file or directory\n"),
                 ([self.fits, str(WIDTH), "0"], "read_fits: no 16-bit sample at %d, 0\n" % WIDTH),
                 ([self.fits, "0", "-1"], "read_fits: no 16-bit sample at 0, -1\n"),
                 ([self.fits], "read_fits: usage: read_fits FILE X Y\n")]
        for args, message in cases:
            with self.subTest(args=args):
                result = subprocess.run([program, *args], capture_output=True, text=True,
                                        timeout=60)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (1, "", message))

    def test_readme_shows_this_program(self):
        """The README's example is the program tested here, line for line."""
        with open(os.path.join(HERE, "..", "..", "README.md")) as f:
            readme = f.read()
        for name in ["read_fits.cpp", "CMakeLists.txt"]:
            with open(os.path.join(CONSUMER, name)) as f:
                block = "".join("    " + line if line.strip() else line for line in f)
            self.assertIn("\n\n" + block + "\n", readme, name)

    def test_layout(self):
        p = self.prefix
        for path in ["bin/serfold", "share/man/man1/serfold.1", "include/serfold/version.h",
                     "include/serfold/fits/fits_file_reader.h", "include/serfold/fits/fits_reader.h",
                     "include/serfold/fits/fits_writer.h", "include/serfold/ser/ser_file.h",
                     "include/serfold/fileio/status.h", "include/serfold/imagelib/imagelib.h",
                     LIBDIR + "/libserfold.a", LIBDIR + "/cmake/serfold/serfoldConfig.cmake",
                     LIBDIR + "/cmake/serfold/serfoldConfigVersion.cmake",
                     LIBDIR + "/pkgconfig/serfold.pc"]:
            self.assertTrue(os.path.isfile(os.path.join(p, path)), path)
        major = VERSION.split(".")[0]
        lib = os.path.join(p, LIBDIR)
        self.assertEqual(os.readlink(os.path.join(lib, "libserfold.so")), "libserfold.so." + major)
        self.assertEqual(os.readlink(os.path.join(lib, "libserfold.so." + major)),
                         "libserfold.so." + VERSION)
        soname = run(["readelf", "-d", os.path.join(lib, "libserfold.so." + VERSION)])
        self.assertIn("Library soname: [libserfold.so.%s]" % major, soname)
        # The one version everywhere: the binary, the header, the pkg-config file.
        self.assertEqual(run([os.path.join(p, "bin", "serfold"), "--version"]),
                         "serfold %s\n" % VERSION)
        with open(os.path.join(p, "include", "serfold", "version.h")) as f:
            self.assertIn('#define SERFOLD_VERSION "%s"' % VERSION, f.read())
        self.assertEqual(self.pkg_config("--modversion"), [VERSION])

    def test_every_installed_header_compiles_alone(self):
        """No public header leans on one that was not installed, or on an include order."""
        cflags = self.pkg_config("--cflags")
        root = os.path.join(self.prefix, "include", "serfold")
        headers = sorted(os.path.relpath(os.path.join(d, f), root)
                         for d, _, files in os.walk(root) for f in files)
        self.assertIn("fits/fits_file_reader.h", headers)
        for header in headers:
            with self.subTest(header=header):
                unit = os.path.join(self.tmp, "header.cpp")
                with open(unit, "w") as f:
                    f.write('#include "%s"\n#include "%s"\n' % (header, header))
                run([CXX, "-std=c++17", "-Wall", "-Wextra", "-Werror", "-fsyntax-only",
                     *cflags, unit])

    def cmake_consumer(self, target):
        build = os.path.join(self.tmp, "cmake-" + target.replace(":", "_"))
        run([CMAKE, "-S", CONSUMER, "-B", build, "-DCMAKE_PREFIX_PATH=" + self.prefix,
             "-DCMAKE_CXX_COMPILER=" + CXX, "-DSERFOLD_TARGET=" + target,
             "-DCMAKE_CXX_FLAGS=" + " ".join(SANITIZE)], env=self.env)
        run([CMAKE, "--build", build], env=self.env)
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            self.assertIn("serfold_DIR:PATH=%s/%s/cmake/serfold\n" % (self.prefix, LIBDIR), f.read())
        return os.path.join(build, "read_fits")

    def test_cmake_shared(self):
        program = self.cmake_consumer("serfold::serfold")
        self.assertIn("libserfold.so." + VERSION.split(".")[0], self.needed(program))
        self.check_reads(program)

    def test_cmake_static(self):
        program = self.cmake_consumer("serfold::serfold_static")
        self.assertFalse([n for n in self.needed(program) if "serfold" in n])
        self.check_reads(program)

    def pkg_config_consumer(self, name, libs):
        program = os.path.join(self.tmp, name)
        run([CXX, "-std=c++17", *SANITIZE, "-o", program,
             os.path.join(CONSUMER, "read_fits.cpp"), *self.pkg_config("--cflags"), *libs])
        return program

    def test_pkg_config_shared(self):
        libdir = self.pkg_config("--variable=libdir")[0]
        program = self.pkg_config_consumer(
            "read_fits_shared", self.pkg_config("--libs") + ["-Wl,-rpath," + libdir])
        self.assertIn("libserfold.so." + VERSION.split(".")[0], self.needed(program))
        ldd = run(["ldd", program])
        self.assertIn(os.path.realpath(libdir), os.path.realpath(
            [line.split()[2] for line in ldd.splitlines() if "libserfold" in line][0]))
        self.check_reads(program)

    def test_pkg_config_static(self):
        program = self.pkg_config_consumer(
            "read_fits_static",
            ["-Wl,-Bstatic", *self.pkg_config("--libs", "--static"), "-Wl,-Bdynamic"])
        self.assertFalse([n for n in self.needed(program) if "serfold" in n])
        self.check_reads(program)


if __name__ == "__main__":
    if len(sys.argv) < 9:
        sys.exit(__doc__)
    BUILD, e2e.SERGEN, CMAKE, CXX, PKG_CONFIG, VERSION, LIBDIR = sys.argv[1:8]
    SANITIZE = sys.argv[8].split()
    del sys.argv[1:9]
    unittest.main()
