"""Malformed recordings and hostile paths, end to end, as one table.

Each case is a directory holding two valid recordings, a.ser and zz.ser (written by sergen),
and between them in the run's order one hostile entry: a recording whose header lies or whose
file is cut, a file that is not a regular file, or a valid recording at an awkward path.
serfold runs on the directory under a time limit, and each case has one documented outcome:

- skip: one line "serfold: <path>: <reason>" on standard error, the run goes on, status 1;
- end: the recording's line ("trailer read error", "image read error") on standard output
  after its path, and one line on standard error saying where the file falls short; the run
  stops there, status 1;
- processed: the entry is a recording like any other, status 0.

In every case the outputs of the valid recordings that the run reached are byte for byte
(FITS) and pixel for pixel (PNG) those of a clean run of the two alone, the hostile entry has
outputs only when it was processed, and nothing is left beside them.

usage: malformed_test.py SERFOLD SERGEN [unittest arguments]
"""

import os
import shutil
import stat
import struct
import sys
import unittest

import numpy as np

import e2e
from e2e import read, sergen, write

TIME_LIMIT = 120  # seconds for one run; a hang fails the case instead of the whole suite

# Header field offsets.
LUID, COLOR_ID, WIDTH, HEIGHT, DEPTH, FRAME_COUNT = 14, 18, 26, 30, 34, 38
INT32_MAX = 2**31 - 1


def serfold(directory):
    return e2e.serfold(16, 8, directory, "avr", timeout=TIME_LIMIT, text=False)


def valid_pair(directory):
    """The two valid recordings of every case."""
    sergen(os.path.join(directory, b"a.ser"), 16, 8, 12, 3, 1)
    sergen(os.path.join(directory, b"zz.ser"), 10, 6, 8, 4, 2)


def patched(**fields):
    """A valid 8 x 6 recording of two frames with header fields overwritten."""
    offsets = {"luid": LUID, "color_id": COLOR_ID, "width": WIDTH, "height": HEIGHT,
               "depth": DEPTH, "frame_count": FRAME_COUNT}

    def make(path):
        sergen(path, 8, 6, 16, 2, 3)
        data = bytearray(read(path))
        for name, value in fields.items():
            struct.pack_into("<i", data, offsets[name], value)
        write(path, bytes(data))
    return make


def cut(length, frames=3, trailer=True):
    """A valid 8 x 6 16-bit recording cut to `length` bytes (a callable of the full length)."""
    def make(path):
        sergen(path, 8, 6, 16, frames, 4, *([] if trailer else [b"--no-trailer"]))
        data = read(path)
        write(path, data[:length(len(data))])
    return make


def raw(data):
    return lambda path: write(path, data)


def copy_of_a(path):
    """A copy of a.ser: its outputs must equal a's."""
    shutil.copyfile(os.path.join(os.path.dirname(path), b"a.ser"), path)


def directory(path):
    os.mkdir(path)


def link_loop(path):
    os.symlink(os.path.basename(path), path)


def fifo(path):
    os.mkfifo(path)


FRAME = 8 * 6 * 2

# (case, entry name, how the entry is made, outcome, detail)
#   skip: the reason after "serfold: <path>: "; end: the line, and what stands after
#   "serfold: <path>: " on standard error; processed: "like a" (outputs equal a's) or
#   "empty" (no frames: every sample holds the initial value 0)
CASES = [
    ("empty file", b"m.ser", raw(b""), "skip", "header shorter than 178 bytes (0)"),
    ("177 bytes", b"m.ser", raw(bytes(177)), "skip", "header shorter than 178 bytes (177)"),
    ("header only, no frames", b"m.ser", cut(lambda n: 178, frames=0), "processed", "empty"),
    ("header only, frames claimed", b"m.ser", cut(lambda n: 178), "end",
     ("image read error", "frame 1 of 3 needs 96 bytes from byte 178; the file has 0 bytes there")),
    ("negative width", b"m.ser", patched(width=-8), "skip", "invalid frame size -8 x 6"),
    ("negative height", b"m.ser", patched(height=-1), "skip", "invalid frame size 8 x -1"),
    ("zero width", b"m.ser", patched(width=0), "skip", "invalid frame size 0 x 6"),
    ("zero height", b"m.ser", patched(height=0), "skip", "invalid frame size 8 x 0"),
    ("size product wraps 32 bits to 0", b"m.ser", patched(width=65536, height=65536), "skip",
     "frame size 65536 x 65536 is too large"),
    ("size product above 2^31", b"m.ser", patched(width=46341, height=46341), "skip",
     "frame size 46341 x 46341 is too large"),
    ("frame bytes x frame count above 2^64", b"m.ser",
     patched(width=INT32_MAX, height=INT32_MAX, frame_count=INT32_MAX), "skip",
     "frame size 2147483647 x 2147483647 is too large"),
    ("depth 0", b"m.ser", patched(depth=0), "skip", "unsupported sample depth 0"),
    ("depth 17", b"m.ser", patched(depth=17), "skip", "unsupported sample depth 17"),
    ("depth 255", b"m.ser", patched(depth=255), "skip", "unsupported sample depth 255"),
    ("RGB ColorID 100", b"m.ser", patched(color_id=100), "skip",
     "three-plane RGB frames (ColorID 100) are not supported"),
    ("BGR ColorID 101", b"m.ser", patched(color_id=101), "skip",
     "three-plane RGB frames (ColorID 101) are not supported"),
    ("FrameCount -1", b"m.ser", patched(frame_count=-1), "processed", "empty"),
    ("FrameCount -2^31", b"m.ser", patched(frame_count=-2**31), "processed", "empty"),
    ("FrameCount 2^31 - 1", b"m.ser", patched(frame_count=INT32_MAX), "end",
     ("trailer read error", "FrameCount 2147483647 needs a trailer of 17179869176 bytes; "
      "the file has 386 bytes in all")),
    ("trailer claim larger than the file", b"m.ser", patched(frame_count=1000), "end",
     ("trailer read error", "FrameCount 1000 needs a trailer of 8000 bytes; the file has 386 "
      "bytes in all")),
    ("cut inside the header", b"m.ser", cut(lambda n: 100), "skip",
     "header shorter than 178 bytes (100)"),
    ("cut inside a frame", b"m.ser", cut(lambda n: 178 + 2 * FRAME + 31), "end",
     ("image read error", "frame 3 of 3 needs 96 bytes from byte 370; the file has 31 bytes "
      "there")),
    ("cut inside the last frame, no trailer", b"m.ser", cut(lambda n: n - 1, trailer=False),
     "end", ("image read error", "frame 3 of 3 needs 96 bytes from byte 370; the file has 95 "
             "bytes there")),
    # The trailer is not checked: the frames are whole, so the recording is processed.
    ("cut inside the trailer", b"m.ser", lambda p: (copy_of_a(p), write(p, read(p)[:-3])),
     "processed", "like a"),
    ("directory named x.ser", b"x.ser", directory, "skip", "not a regular file (a directory)"),
    ("symbolic link loop named y.ser", b"y.ser", link_loop, "skip",
     "cannot open: Too many levels of symbolic links"),
    ("FIFO named z.ser", b"z.ser", fifo, "skip", "not a regular file (a FIFO)"),
    ("blanks in the path", b"m  night 1 .ser", copy_of_a, "processed", "like a"),
    ("newlines in the path", b"m\nnight\n.ser", copy_of_a, "processed", "like a"),
    ("non-ASCII bytes in the path", b"m-\xc3\xa9t\xc3\xa9-\xff\xfe.ser", copy_of_a, "processed",
     "like a"),
]


class Malformed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base = os.fsencode(e2e.scratch_dir(cls, "serfold-malformed-"))
        clean = os.path.join(cls.base, b"clean")
        os.mkdir(clean)
        valid_pair(clean)
        status, out, err = serfold(clean)
        assert status == 0 and err == b"", (status, err)
        cls.clean = {name: (read(os.path.join(clean, name + b".fts")),
                            e2e.png_pixels(os.path.join(clean, name + b".png")))
                     for name in (b"a", b"zz")}

    def assert_outputs_like(self, directory, stem, reference):
        fits, png = self.clean[reference]
        self.assertEqual(read(os.path.join(directory, stem + b".fts")), fits, stem)
        got = e2e.png_pixels(os.path.join(directory, stem + b".png"))
        self.assertIsNotNone(got, stem)
        self.assertTrue(np.array_equal(got, png), stem)

    def assert_no_outputs(self, directory, stem):
        for ext in (b".png", b".fts"):
            self.assertFalse(os.path.lexists(os.path.join(directory, stem + ext)), stem + ext)

    def assert_empty_stack(self, directory, stem):
        fits = read(os.path.join(directory, stem + b".fts"))
        self.assertEqual(len(fits), 2 * 2880)
        self.assertEqual(fits[2880:], bytes(2880))
        png = e2e.png_pixels(os.path.join(directory, stem + b".png"))
        self.assertEqual(png.shape, (6, 8, 3))
        self.assertEqual(int(png.max()), 0)

    def check(self, directory, name, outcome, detail):
        a = os.path.join(directory, b"a.ser")
        entry = os.path.join(directory, name)
        zz = os.path.join(directory, b"zz.ser")
        stem = name[:-4]
        status, out, err = serfold(directory)
        self.assertIn(status, (0, 1), err)  # neither a signal nor a sanitizer's status
        if outcome == "end":
            line, where = detail
            self.assertEqual(status, 1)
            self.assertEqual(out, b"avr select\n" + a + b"\n" + entry + b"\n" +
                             line.encode() + b"\n")
            self.assertEqual(err, b"serfold: " + entry + b": " + where.encode() + b"\n")
            self.assert_outputs_like(directory, b"a", b"a")
            self.assert_no_outputs(directory, stem)
            self.assert_no_outputs(directory, b"zz")
        else:
            self.assertEqual(out, b"avr select\n" + a + b"\n" + entry + b"\n" + zz + b"\n")
            self.assert_outputs_like(directory, b"a", b"a")
            self.assert_outputs_like(directory, b"zz", b"zz")
            if outcome == "skip":
                self.assertEqual(status, 1)
                self.assertEqual(err, b"serfold: " + entry + b": " + detail.encode() + b"\n")
                self.assert_no_outputs(directory, stem)
            else:
                self.assertEqual(status, 0, err)
                self.assertEqual(err, b"")
                if detail == "like a":
                    self.assert_outputs_like(directory, stem, b"a")
                else:
                    self.assert_empty_stack(directory, stem)
        # Nothing else: no temporary file, no output of a name that is not a recording's.
        expected = {b"a.ser", b"zz.ser", name, b"out_avr.mp4", b"a.png", b"a.fts"}
        if outcome != "end":
            expected |= {b"zz.png", b"zz.fts"}
        if outcome == "processed":
            expected |= {stem + b".png", stem + b".fts"}
        self.assertEqual(set(os.listdir(directory)), expected)

    def test_table(self):
        for number, (case, name, make, outcome, detail) in enumerate(CASES):
            with self.subTest(case=case):
                directory = os.path.join(self.base, b"case%02d" % number)
                os.mkdir(directory)
                valid_pair(directory)
                make(os.path.join(directory, name))
                self.check(directory, name, outcome, detail)

    def test_fifo_is_never_opened_for_reading(self):
        # A FIFO with a writer waiting: serfold must neither read from it nor block on it.
        directory = os.path.join(self.base, b"fifo_writer")
        os.mkdir(directory)
        valid_pair(directory)
        path = os.path.join(directory, b"m.ser")
        os.mkfifo(path)
        reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        writer = os.open(path, os.O_WRONLY)
        try:
            os.write(writer, bytes(4096))
            self.check(directory, b"m.ser", "skip", "not a regular file (a FIFO)")
            self.assertEqual(len(os.read(reader, 8192)), 4096)  # every byte still there
        finally:
            os.close(writer)
            os.close(reader)
        self.assertTrue(stat.S_ISFIFO(os.lstat(path).st_mode))

    def test_path_of_4000_characters(self):
        directory = os.path.join(self.base, b"deep")
        while len(directory) < 4000 - len(b"/zz.ser") - 201:
            directory = os.path.join(directory, b"d" * 200)
        directory = os.path.join(directory, b"e" * (4000 - len(b"/zz.ser") - len(directory) - 1))
        os.makedirs(directory)
        self.assertEqual(len(os.path.join(directory, b"zz.ser")), 4000)
        valid_pair(directory)
        status, out, err = serfold(directory)
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(out, b"avr select\n" + os.path.join(directory, b"a.ser") + b"\n" +
                         os.path.join(directory, b"zz.ser") + b"\n")
        self.assert_outputs_like(directory, b"a", b"a")
        self.assert_outputs_like(directory, b"zz", b"zz")
        self.assertEqual(set(os.listdir(directory)),
                         {b"a.ser", b"zz.ser", b"a.png", b"a.fts", b"zz.png", b"zz.fts",
                          b"out_avr.mp4"})


if __name__ == "__main__":
    e2e.SERFOLD, e2e.SERGEN = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
