"""Hostile files where serfold keeps its own state and reads its calibration, on the real binary.

- FifoState: a FIFO at night_sl.state, with --resume --night-stack (the state is read) and
  without --resume (it is only saved), and in a watch ended by SIGTERM: the run never blocks
  on it, says so on one line for each time it meets it, leaves it a FIFO, and makes every
  other output, the video playable with one frame a recording.
- HugeDark: SER darks whose header claims 32767 x 32767, and darks whose memory cannot be
  had under an address-space limit: one line naming the dark and why, status 1, never an
  uncaught std::bad_alloc (status 134). The limit is checked first with a recording of the
  same header, which the run must refuse for want of memory; where it does not (under
  AddressSanitizer, which reserves its shadow memory up front, or an emulator), the cases
  under the limit are skipped with the reason.
- ForgedState: state files whose checksum matches but whose contents contradict themselves
  (a night of 8 x 6 over members of 16 x 12), of the earlier layout, or damaged: one line,
  a fresh night, and night products byte for byte those of the run that wrote the state.

usage: hostile_files_test.py SERFOLD SERGEN [unittest arguments]
"""

import os
import resource
import signal
import stat
import struct
import subprocess
import sys
import time
import unittest

import e2e
from e2e import HEADLESS, ffprobe_frames, read, write

TIME_LIMIT = 60  # seconds for a run; a run that blocks fails its case instead of hanging
ADDRESS_SPACE = 1536 << 20  # bytes: far above a small run, far below the darks' claims


def sergen(path, width, height, depth, frames, seed):
    e2e.sergen(path, width, height, depth, frames, seed)


def limit_address_space():
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))


def serfold(*args, limited=False):
    """A run on two threads, under the address-space limit when `limited`."""
    r = subprocess.run([e2e.SERFOLD, "--threads=2"] + [str(a) for a in args],
                       capture_output=True, text=True, env=e2e.env(), timeout=TIME_LIMIT,
                       preexec_fn=limit_address_space if limited else None)
    return r.returncode, r.stdout, r.stderr.replace(HEADLESS, "", 1)


def ser_header(width, height, depth, frames):
    header = bytearray(178)
    header[0:14] = b"LUCAM-RECORDER"
    struct.pack_into("<iiiiiii", header, 14, 0, 8, 0, width, height, depth, frames)
    return bytes(header)


def sparse(path, head, length):
    """A file of `length` bytes that begins with `head`; the rest is a hole, read as zeros."""
    with open(path, "wb") as f:
        f.write(head)
        f.truncate(length)


# CRC-64 as xz computes it (ECMA-182 polynomial, reflected, all ones in and out): the state
# file's checksum, for forging files whose checksum matches.
CRC_TABLE = []
for n in range(256):
    c = n
    for _ in range(8):
        c = (c >> 1) ^ (0xC96C5795D7870F42 if c & 1 else 0)
    CRC_TABLE.append(c)


def crc64(data):
    crc = 0xFFFFFFFFFFFFFFFF
    for b in data:
        crc = CRC_TABLE[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFFFFFFFFFF


def with_checksum(body):
    return body + struct.pack("<Q", crc64(body))


class Base(unittest.TestCase):
    def setUp(self):
        self.base = e2e.scratch_dir(self, "serfold-hostile-")


    def night(self, name="night", count=2):
        """A directory of `count` recordings of 16 x 12 and their paths."""
        path = os.path.join(self.base, name)
        os.makedirs(path)
        recordings = [os.path.join(path, "r%d.ser" % i) for i in range(count)]
        for i, r in enumerate(recordings):
            sergen(r, 16, 12, 12, 3, i + 1)
        return path, recordings


class FifoState(Base):
    def check_run(self, args, expect_read):
        night, recordings = self.night()
        state = os.path.join(night, "night_sl.state")
        os.mkfifo(state)
        started = time.monotonic()
        status, out, err = serfold(*args, 16, 12, night, "sl")
        self.assertLess(time.monotonic() - started, 30)
        self.assertEqual(status, 0, err)
        self.assertEqual(out, "".join(r + "\n" for r in recordings))
        lines = []
        if expect_read:
            lines.append("serfold: %s: not a regular file (a FIFO); the night stack starts "
                         "afresh\n" % state)
        lines += ["serfold: %s: cannot save the night stack: not a regular file (a FIFO); a "
                  "resumed run will stack this night's recordings again\n" % state] * 2
        self.assertEqual(err, "".join(lines))
        self.assertTrue(stat.S_ISFIFO(os.lstat(state).st_mode))
        for product in ("night_sl.png", "night_sl.fts", "r0.png", "r1.fts"):
            self.assertTrue(os.path.getsize(os.path.join(night, product)) > 0, product)
        self.assertEqual(ffprobe_frames(os.path.join(night, "out_sl.mp4")), (0, "2"))

    def test_resume_reads_no_fifo(self):
        self.check_run(["--resume", "--night-stack"], expect_read=True)

    def test_a_run_saves_into_no_fifo(self):
        self.check_run(["--night-stack"], expect_read=False)

    def test_a_watch_over_a_fifo_ends_on_sigterm(self):
        night, recordings = self.night(count=1)
        state = os.path.join(night, "night_sl.state")
        os.mkfifo(state)
        run = subprocess.Popen([e2e.SERFOLD, "--threads=2", "--watch", "--night-stack", "16", "12",
                                night, "sl"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, env=e2e.env())
        try:
            self.assertEqual(run.stdout.readline(), recordings[0] + "\n")
            # The first line on standard error is the display's, the next ones the state's.
            deadline = time.monotonic() + 30
            seen = ""
            while "cannot save the night stack" not in seen and time.monotonic() < deadline:
                seen += run.stderr.readline()
            self.assertIn("cannot save the night stack: not a regular file (a FIFO)", seen)
            run.send_signal(signal.SIGTERM)
            out, err = run.communicate(timeout=30)
        finally:
            if run.poll() is None:
                run.kill()
                run.wait()
        self.assertEqual(run.returncode, 128 + signal.SIGTERM, seen + err)
        self.assertEqual(out, "")
        # The signal finds the run finishing the recording's outputs or already watching.
        self.assertTrue(err.endswith((
            "serfold: interrupted (SIGTERM) after %s; 1 recording finished, video closed\n"
            % recordings[0],
            "serfold: interrupted (SIGTERM) while watching %s; 1 recording finished, video "
            "closed\n" % night)), err)
        self.assertTrue(stat.S_ISFIFO(os.lstat(state).st_mode))
        self.assertEqual(ffprobe_frames(os.path.join(night, "out_sl.mp4")), (0, "1"))


class HugeDark(Base):
    def dark_run(self, dark, limited=False):
        night = os.path.join(self.base, "night")
        if not os.path.isdir(night):
            self.night(count=1)
        status, out, err = serfold("--dark=" + dark, 16, 12, night, "sl", limited=limited)
        self.assertEqual(out, "")
        self.assertFalse(os.path.exists(os.path.join(night, "r0.png")))
        return status, err

    def limit_holds(self):
        """Whether a recording's buffers for 32767 x 32767 are refused under the limit; the
        reason why not, in self.no_limit."""
        night = os.path.join(self.base, "probe")
        os.makedirs(night, exist_ok=True)
        write(os.path.join(night, "probe.ser"), ser_header(32767, 32767, 16, 1))
        status, _, err = serfold(16, 12, night, "sl", limited=True)
        self.no_limit = ("an address-space limit of %d MB does not hold here (status %d: %s)"
                         % (ADDRESS_SPACE >> 20, status, err.strip()[:200]))
        return "cannot allocate buffers for 32767 x 32767" in err

    def require_the_limit(self):
        if not self.limit_holds():
            self.skipTest(self.no_limit)

    def test_a_header_of_32767_squared_is_refused_before_any_allocation(self):
        dark = os.path.join(self.base, "dark.ser")
        write(dark, ser_header(32767, 32767, 16, 1))
        expected = ("serfold: %s: cannot use as the dark: its frames are cut short (image read "
                    "error): its 1 frame of 2147352578 bytes needs 2147352756 bytes in all; "
                    "the file has 178\n" % dark)
        # Under the limit first, where an allocation made on the header's word would fail
        # (and would not take 10 GB of a machine that does not hold the limit).
        if self.limit_holds():
            self.assertEqual(self.dark_run(dark, limited=True), (1, expected))
        self.assertEqual(self.dark_run(dark), (1, expected))

    def test_memory_that_cannot_be_had_is_one_line(self):
        self.require_the_limit()
        # A whole dark of 16384 x 16384 one-byte samples: 2 GB of sums.
        ser = os.path.join(self.base, "dark8.ser")
        sparse(ser, ser_header(16384, 16384, 8, 1), 178 + 16384 * 16384)
        # A FITS dark of 32767 x 32767: 2 GB of data.
        fits = os.path.join(self.base, "dark.fts")
        cards = ["SIMPLE  =                    T", "BITPIX  =                   16",
                 "NAXIS   =                    2", "NAXIS1  =                32767",
                 "NAXIS2  =                32767", "END"]
        header = "".join(c.ljust(80) for c in cards).ljust(2880).encode()
        sparse(fits, header, 2880 + (32767 * 32767 * 2 + 2879) // 2880 * 2880)
        for dark, reason in ((ser, "cannot allocate its memory: Cannot allocate memory"),
                             (fits, "cannot read the FITS data: Cannot allocate memory")):
            status, err = self.dark_run(dark, limited=True)
            self.assertEqual((status, err), (1, "serfold: %s: cannot use as the dark: %s\n"
                                             % (dark, reason)))


class ForgedState(Base):
    def test_checksum_is_xz_crc64(self):
        self.assertEqual(crc64(b"123456789"), 0x995DC9BBDF1939FA)

    def test_a_state_that_contradicts_itself_gives_a_fresh_night(self):
        night, recordings = self.night()
        status, _, err = serfold("--night-stack", 16, 12, night, "sl")
        self.assertEqual((status, err), (0, ""))
        state = os.path.join(night, "night_sl.state")
        good = read(state)
        products = {p: read(os.path.join(night, p)) for p in ("night_sl.png", "night_sl.fts")}

        # The layout: magic, mode, width, height, frames, count, the members, the
        # accumulator (2 bytes a sample for sl), the checksum.
        self.assertEqual(good[:8], b"SFNIGHT3")
        width, height = struct.unpack_from("<II", good, 12)
        self.assertEqual((width, height), (16, 12))
        self.assertEqual(struct.unpack("<Q", good[-8:])[0], crc64(good[:-8]))
        accumulator = len(good) - 8 - 16 * 12 * 2
        smaller = bytearray(good[:accumulator + 8 * 6 * 2])
        struct.pack_into("<II", smaller, 12, 8, 6)
        flipped = bytearray(good)
        flipped[len(good) // 2] ^= 0x20
        earlier = bytearray(good)
        earlier[7] = ord("1")
        cases = [
            ("night of 8 x 6", with_checksum(bytes(smaller)),
             "not a whole night state file (the night is 8 x 6, its members' stacks 16 x 12)"),
            ("earlier layout", bytes(earlier), "a night state file of another layout"),
            ("a byte flipped", bytes(flipped),
             "not a whole night state file (its checksum does not match its bytes)"),
        ]
        for what, forged, reason in cases:
            with self.subTest(what):
                write(state, forged)
                status, out, err = serfold("--resume", "--night-stack", 16, 12, night, "sl")
                self.assertEqual(status, 0, err)
                self.assertEqual(out, "".join(r + "\n" for r in recordings))
                expected = "serfold: %s: %s; the night stack starts afresh\n" % (state, reason)
                expected += "".join("serfold: %s: outputs up to date, but the saved night stack "
                                    "does not hold it; stacked again\n" % r for r in recordings)
                self.assertEqual(err, expected)
                for name, data in products.items():
                    self.assertEqual(read(os.path.join(night, name)), data, name)
                # The night made afresh saves the very state of the first run.
                self.assertEqual(read(state), good)


if __name__ == "__main__":
    e2e.SERFOLD, e2e.SERGEN = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
