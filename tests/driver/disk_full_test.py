"""A run whose outputs meet a full disk.

Two recordings, a.ser (small) and b.ser (large), lie on a small tmpfs beside earlier PNG and
FITS files of the same names. The tmpfs is filled until exactly the room of the case is left
(in pages), or it has no inode left, and serfold runs. The run video is a symbolic link to a
file elsewhere, so that it takes no room and the cases stay exact.

For each case: the documented line and status ("header write error" or "image write error"
and status 1 for a FITS file; a warning line for a PNG file, after which the run goes on),
every output either the earlier file untouched or the complete new one (equal to a clean
run's), and no temporary file left. Mounting needs root; without it the test is skipped with
a message.

usage: disk_full_test.py SERFOLD SERGEN [unittest arguments]
"""

import os
import subprocess
import sys
import tempfile
import unittest

import e2e
from e2e import read, sergen

PAGE = 4096
# Random 8-bit samples at the ratio 16 (a scale of one) keep their noise in the rendering,
# so that the PNG file needs more room than the FITS file.
ARGS = ["16", "8", None, "sl", "16"]


def serfold(directory):
    return e2e.serfold(*[directory if a is None else a for a in ARGS])


def recordings(directory):
    for name, width, height, seed in (("a.ser", 16, 8, 1), ("b.ser", 256, 128, 2)):
        sergen(os.path.join(directory, name), width, height, 8, 2, seed, pattern="random")


def pages(size):
    return (size + PAGE - 1) // PAGE * PAGE


def free_bytes(path):
    s = os.statvfs(path)
    return s.f_bavail * s.f_frsize


class DiskFull(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("not root: cannot mount a tmpfs; disk-full run skipped")
        cls.base = e2e.scratch_dir(cls, "serfold-diskfull-")
        clean = os.path.join(cls.base, "clean")
        os.mkdir(clean)
        recordings(clean)
        status, _, err = serfold(clean)
        assert status == 0 and err == "", (status, err)
        cls.clean = {name: read(os.path.join(clean, name))
                     for name in ("a.png", "a.fts", "b.png", "b.fts")}
        cls.size = {name: pages(len(data)) for name, data in cls.clean.items()}
        # The PNG-only case needs a PNG file of more pages than the FITS file.
        assert cls.size["b.png"] > cls.size["b.fts"], cls.size

    def setUp(self):
        self.mnt = tempfile.mkdtemp(prefix="mnt-", dir=self.base)
        self.mounted = False

    def tearDown(self):
        if self.mounted:
            subprocess.run(["umount", self.mnt], check=True)

    def mount(self, options):
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", self.mnt],
                           capture_output=True, text=True)
        if r.returncode != 0:
            msg = "cannot mount a tmpfs (%s); disk-full run skipped" % r.stderr.strip()
            print(msg, file=sys.stderr)
            self.skipTest(msg)
        self.mounted = True

    def populate(self, earlier_names=("b.png", "b.fts")):
        """The recordings, the earlier outputs and the run video's link; returns the earlier
        files. By default only b has earlier outputs: a's would free pages once replaced, and
        the room left to b would no longer be exact."""
        recordings(self.mnt)
        earlier = {}
        for name in earlier_names:
            earlier[name] = ("an earlier %s\n" % name).encode()
            with open(os.path.join(self.mnt, name), "wb") as f:
                f.write(earlier[name])
        os.symlink(os.path.join(self.base, os.path.basename(self.mnt) + ".mp4"),
                   os.path.join(self.mnt, "out_sl.mp4"))
        return earlier

    def fill(self, room):
        """Leaves exactly `room` bytes (whole pages) free."""
        with open(os.path.join(self.mnt, "filler"), "wb") as f:
            f.write(bytes(free_bytes(self.mnt) - room))
        self.assertEqual(free_bytes(self.mnt), room)

    def check(self, earlier, replaced, status, out_line, err_lines, reached_b=True):
        """err_lines: the PNG files that cannot be written; a FITS file that cannot be written
        (out_line) also names itself and the reason on standard error."""
        code, out, err = serfold(self.mnt)
        a, b = os.path.join(self.mnt, "a.ser"), os.path.join(self.mnt, "b.ser")
        self.assertEqual(code, status, err)
        self.assertEqual(out, a + "\n" + (b + "\n" if reached_b else "") + out_line)
        expected = "".join("serfold: %s: cannot write PNG file: No space left on device\n"
                           % os.path.join(self.mnt, n) for n in err_lines)
        if out_line:
            failed = "b.fts" if reached_b else "a.fts"
            expected += "serfold: %s: No space left on device\n" % os.path.join(self.mnt, failed)
        self.assertEqual(err, expected)
        names = {"a.ser", "b.ser", "out_sl.mp4"} | replaced | set(earlier)
        for name in names - {"a.ser", "b.ser", "out_sl.mp4"}:
            got = read(os.path.join(self.mnt, name))
            want = self.clean[name] if name in replaced else earlier[name]
            self.assertEqual(got, want, name + (" replaced" if name in replaced else " earlier"))
        # Nothing else: no temporary file, no output that is not complete.
        self.assertEqual(set(os.listdir(self.mnt)) - {"filler"}, names)

    def test_room_for_everything(self):
        self.mount("size=4m")
        earlier = self.populate()
        self.fill(sum(self.size.values()))
        self.check(earlier, {"a.png", "a.fts", "b.png", "b.fts"}, 0, "", [])
        # PNG decoding as a second reader: the replaced file is a whole image.
        png = e2e.png_pixels(os.path.join(self.mnt, "b.png"))
        self.assertEqual(png.shape, (128, 256, 3))

    def test_no_room_for_the_second_recording(self):
        self.mount("size=4m")
        earlier = self.populate()
        self.fill(self.size["a.png"] + self.size["a.fts"])
        self.check(earlier, {"a.png", "a.fts"}, 1, "header write error\n", ["b.png"])

    def test_room_for_the_png_and_a_fits_header(self):
        self.mount("size=4m")
        earlier = self.populate()
        self.fill(self.size["a.png"] + self.size["a.fts"] + self.size["b.png"] + PAGE)
        self.check(earlier, {"a.png", "a.fts", "b.png"}, 1, "image write error\n", [])

    def test_room_for_the_fits_file_only(self):
        self.mount("size=4m")
        earlier = self.populate()
        self.fill(self.size["a.png"] + self.size["a.fts"] + self.size["b.fts"])
        self.check(earlier, {"a.png", "a.fts", "b.fts"}, 0, "", ["b.png"])

    def test_no_inode_left(self):
        # The root directory and the seven entries that populate() makes: nothing more.
        self.mount("size=4m,nr_inodes=8")
        earlier = self.populate(("a.png", "a.fts", "b.png", "b.fts"))
        self.assertEqual(os.statvfs(self.mnt).f_favail, 0)
        self.check(earlier, set(), 1, "header write error\n", ["a.png"], reached_b=False)


if __name__ == "__main__":
    e2e.SERFOLD, e2e.SERGEN = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
