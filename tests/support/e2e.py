"""What the end-to-end tests share: running serfold and sergen, their environment, scratch
directories, and reading what a run leaves (files, PNG pixels, the run video's frames).

A test sets the programs from its command line before it runs:

    import e2e
    e2e.SERFOLD, e2e.SERGEN = sys.argv[1:3]

CTest puts this directory on PYTHONPATH (tests/CMakeLists.txt); to run a test by hand:

    PYTHONPATH=tests/support /usr/bin/python3 tests/driver/live_night_test.py build/serfold \
        build/tools/sergen Watch

Paths may be text or bytes wherever a program or a file is named.
"""

import os
import shutil
import struct
import subprocess
import tempfile

import cv2
import numpy as np

SERFOLD = ""
SERGEN = ""
# The one line a run prints where no display can be reached, which every test but those of
# the preview expects and takes away.
HEADLESS = "serfold: DISPLAY is not set; previews are not shown\n"
# A run that takes longer has hung: it fails its test instead of blocking the suite.
TIME_LIMIT = 300


# ---- Running the programs -------------------------------------------------------------------

def env(**changes):
    """The tests' environment without a display (so that a run is headless), with `changes`
    applied; a change to None removes the variable."""
    return _headless_environment(changes)


def _headless_environment(changes):
    e = dict(os.environ)
    for key in ("DISPLAY", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY"):
        e.pop(key, None)
    for key, value in changes.items():
        if value is None:
            e.pop(key, None)
        else:
            e[key] = value
    return e


def _words(args):
    return [a if isinstance(a, bytes) else str(a) for a in args]


def _without_headless(err, strip):
    if not strip:
        return err
    return err.replace(HEADLESS if isinstance(err, str) else HEADLESS.encode(), type(err)(), 1)


def serfold(*args, env=None, timeout=TIME_LIMIT, text=True, strip_headless=True):
    """Runs serfold with `args` to its end: (status, standard output, standard error), as
    text or, with text=False, bytes. The headless line is taken out of standard error unless
    strip_headless is False."""
    r = subprocess.run([SERFOLD] + _words(args), capture_output=True, text=text,
                       env=_headless_environment({}) if env is None else env, timeout=timeout)
    return r.returncode, r.stdout, _without_headless(r.stderr, strip_headless)


def start(*args, env=None, text=True):
    """Starts serfold with `args`, its standard output and error piped; end it with finish."""
    return subprocess.Popen([SERFOLD] + _words(args), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=text,
                            env=_headless_environment({}) if env is None else env)


def finish(run, timeout=60, strip_headless=True):
    """Waits for a run that start began: (status, standard output, standard error)."""
    out, err = run.communicate(timeout=timeout)
    return run.returncode, out, _without_headless(err, strip_headless)


def run(args, env=None, cwd=None, timeout=600):
    """Runs a program to its end and returns its standard output; a failure raises with the
    command, its status and everything it printed."""
    result = subprocess.run(_words(args), capture_output=True, env=env, cwd=cwd,
                            timeout=timeout)
    if result.returncode != 0:
        raise AssertionError("%r failed with status %d:\n%s%s" % (
            _words(args), result.returncode, result.stdout.decode(errors="replace"),
            result.stderr.decode(errors="replace")))
    return result.stdout.decode(errors="replace")


def sergen(path, width, height, depth, frames, seed=1, *extra, pattern=None, timeout=120):
    """Writes a recording with sergen (its default pattern unless `pattern` is given); `extra`
    are further sergen options."""
    args = [SERGEN, path, "--width", width, "--height", height, "--depth", depth, "--frames",
            frames, "--seed", seed]
    if pattern is not None:
        args += ["--pattern", pattern]
    run(args + list(extra), timeout=timeout)


def sparse_recording(path, width, height, frames):
    """A 16-bit recording whose frames are one hole, all samples 0: a long fold on the disk's
    cheapest file."""
    header = bytearray(178)
    header[0:14] = b"LUCAM-RECORDER"
    struct.pack_into("<iiiiiii", header, 14, 0, 8, 0, width, height, 16, frames)
    with open(path, "wb") as f:
        f.write(header)
        f.seek(178 + width * height * 2 * frames)
        f.write(bytes(8 * frames))


# ---- Scratch directories --------------------------------------------------------------------

def scratch_dir(case, prefix):
    """A new empty directory, removed with its contents once the test is done; `case` is the
    test (in setUp or a test) or its class (in setUpClass, removed after the class)."""
    path = tempfile.mkdtemp(prefix=prefix)
    if isinstance(case, type):
        case.addClassCleanup(shutil.rmtree, path, ignore_errors=True)
    else:
        case.addCleanup(shutil.rmtree, path, ignore_errors=True)
    return path


# ---- What a run leaves ----------------------------------------------------------------------

def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def mtime(path):
    return os.stat(path).st_mtime_ns


def files(directory, suffixes=()):
    """{path relative to `directory`: bytes} of every file below it, or only of those whose
    names end in one of `suffixes`."""
    found = {}
    for root, _, names in os.walk(directory):
        for name in names:
            if not suffixes or name.endswith(tuple(suffixes)):
                path = os.path.join(root, name)
                found[os.path.relpath(path, directory)] = read(path)
    return found


def png_pixels(path):
    """A PNG file's pixels as OpenCV decodes them (grey or BGR), or None when there is no
    such file or it does not decode."""
    try:
        data = read(path)
    except FileNotFoundError:
        return None
    return cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_UNCHANGED)


def ffprobe_frames(path):
    """(ffprobe's status, the count of frames it decodes from the first video stream)."""
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                          "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path],
                         capture_output=True, text=True)
    return out.returncode, out.stdout.strip()


def ffprobe_stream(path, entries="codec_name,width,height,nb_read_frames"):
    """{entry: value} of the first video stream as ffprobe reads it, its frames counted."""
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                          "-show_entries", "stream=" + entries, "-of",
                          "default=noprint_wrappers=1", str(path)],
                         capture_output=True, text=True, check=True).stdout
    return dict(line.split("=", 1) for line in out.split())


def video_frames(path):
    """The frames of a video as OpenCV's reader decodes them (BGR)."""
    capture = cv2.VideoCapture(path)
    frames = []
    while True:
        ok, frame = capture.read()
        if not ok:
            break
        frames.append(frame)
    capture.release()
    return frames
