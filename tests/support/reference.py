"""An independent computation of what serfold makes of a recording, for the end-to-end tests.

Everything here works from the bytes of the files that the tests write, in NumPy (and in
Python's own integers where a product could leave 64 bits), without any of serfold's code:
SER recordings and FITS files written and read, the per-sample rules of the stacking modes,
the master dark, the frame statistics and the frames they leave out, the frames' sharpness
and the sharpest share of them (--best), the kappa-sigma clip, hot pixels, the white balance
at each Bayer pattern and the 8-bit rendering.
"""

import datetime
import struct
from fractions import Fraction

import cv2
import numpy as np

# OpenCV names its Bayer conversions after the second row; the colour test checks this table
# against a scene of known colours.
DEMOSAIC = {
    "RGGB": cv2.COLOR_BayerBG2BGR,
    "GRBG": cv2.COLOR_BayerGB2BGR,
    "GBRG": cv2.COLOR_BayerGR2BGR,
    "BGGR": cv2.COLOR_BayerRG2BGR,
}
COLOR_ID = {"MONO": 0, "RGGB": 8, "GRBG": 9, "GBRG": 10, "BGGR": 11}
TICKS_PER_SECOND = 10_000_000


# ---- Files ----------------------------------------------------------------------------------

def write_ser(path, frames, depth, color_id=8, stamps=None, trailer=True, size=None,
              observer=b"", instrument=b"", telescope=b"", date_utc=0):
    """A SER recording of the given frames (2-D arrays of one size, or none: then `size` is
    the (width, height) of the header), with the header's texts (cut to 40 bytes) and UTC
    start; the trailer holds `stamps`, or zeros."""
    height, width = frames[0].shape if size is None else size[::-1]
    header = bytearray(178)
    header[0:14] = b"LUCAM-RECORDER"
    struct.pack_into("<7i", header, 14, 0, color_id, 0, width, height, depth, len(frames))
    for offset, text in ((42, observer), (82, instrument), (122, telescope)):
        header[offset:offset + 40] = text[:40].ljust(40, b"\0")
    struct.pack_into("<qq", header, 162, date_utc, date_utc)
    dtype = np.uint8 if depth <= 8 else np.dtype("<u2")
    with open(path, "wb") as f:
        f.write(header)
        for frame in frames:
            f.write(np.asarray(frame).astype(dtype).tobytes())
        if trailer:
            if stamps is None:
                stamps = [0] * len(frames)
            f.write(struct.pack("<%dq" % len(frames), *stamps))


def read_ser(path):
    """(width, height, depth, color_id, frames, stamps or None) from a recording's bytes."""
    with open(path, "rb") as f:
        data = f.read()
    _, color_id, _, width, height, depth, count = struct.unpack_from("<7i", data, 14)
    size = 1 if depth <= 8 else 2
    frame_bytes = width * height * size
    dtype = np.uint8 if size == 1 else np.dtype("<u2")
    frames = []
    for i in range(count):
        raw = data[178 + i * frame_bytes:178 + (i + 1) * frame_bytes]
        frames.append(np.frombuffer(raw, dtype=dtype).astype(np.int64).reshape(height, width))
    end = 178 + count * frame_bytes
    stamps = None
    if len(data) >= end + 8 * count:
        stamps = list(struct.unpack_from("<%dq" % count, data, len(data) - 8 * count))
    return width, height, depth, color_id, frames, stamps


def legacy_fits_bytes(image):
    """The tool's own FITS layout, written here card by card: values end in column 29, the
    16 bits of each sample stored unchanged, most significant byte first."""
    height, width = image.shape
    cards = ["SIMPLE  =                   T / Created by Corvinbastle"]
    for key, value, note in [("BITPIX", 16, "number of bits per data pixel"),
                             ("NAXIS", 2, "number of data axes"),
                             ("NAXIS1", width, "length of data axis 1"),
                             ("NAXIS2", height, "length of data axis 2"),
                             ("BZERO", 0, "data range offset"),
                             ("BSCALE", 1, "lscaling factor")]:
        cards.append("%-8s= %19d / %-49s" % (key, value, note))
    cards.append("SENSOR  = '%-17s' / %-49s" % ("", "image sensor name"))
    cards.append("END")
    header = "".join(c[:80].ljust(80) for c in cards).ljust(2880).encode("ascii")
    data = np.asarray(image).astype(">u2").tobytes()
    return header + data + bytes((-len(data)) % 2880)


def fits_data(path, samples):
    """The first `samples` 16-bit data samples of a one-block-header FITS file, as stored."""
    with open(path, "rb") as f:
        data = f.read()
    return np.frombuffer(data[2880:2880 + 2 * samples], dtype=">u2").astype(np.int64)


# ---- Per-sample rules -----------------------------------------------------------------------

def fold(frames, mode, shape):
    """The stacking mode's rule over the frames in order; the average truncates at each frame
    and counts only the frames given."""
    if mode == "sl":
        acc = np.zeros(shape, np.int64)
    elif mode == "sd":
        acc = np.full(shape, 65535, np.int64)
    else:
        acc = np.zeros(shape, np.int64)
    for n, frame in enumerate(frames):
        if mode == "sl":
            acc = np.maximum(acc, frame)
        elif mode == "sd":
            acc = np.minimum(acc, frame)
        else:
            acc = (n * acc + frame) // (n + 1)
    return acc


def ser_dark(frames):
    """The exact mean of a dark recording's frames, rounded half up."""
    n = len(frames)
    total = sum(f.astype(np.int64) for f in frames)
    return (total + n // 2) // n


def subtract(frame, dark):
    return np.maximum(frame - dark, 0)


def frame_stats(frames):
    """(sum, mean, min, max) of each frame's samples."""
    out = []
    for f in frames:
        total = int(f.sum())
        out.append((total, total / f.size, int(f.min()), int(f.max())))
    return out


def frames_used(stats, max_mean=None, reject_bright=None):
    means = [s[1] for s in stats]
    median = float(np.median(means)) if means else 0.0
    used = []
    for mean in means:
        keep = True
        if max_mean is not None and mean > max_mean:
            keep = False
        if reject_bright is not None and mean > reject_bright * median:
            keep = False
        used.append(keep)
    return used


def cell_sharpness(frame, depth):
    """A frame's sharpness: the mean square of the Laplacian 4 c - the four neighbours of its
    2 x 2 cells' luminance, over the cells that have all four. A cell is the sum of its four
    samples, for samples of two bytes (depth above 8) rounded to a quarter: (sum + 2) >> 2; an
    odd last row or column belongs to no cell. 0 with fewer than 3 cells either way. The sum
    is exact and divided once, in double precision."""
    height, width = frame.shape
    ch, cw = height // 2, width // 2
    if ch < 3 or cw < 3:
        return 0.0
    f = frame[:2 * ch, :2 * cw].astype(np.int64)
    cells = f[0::2, 0::2] + f[0::2, 1::2] + f[1::2, 0::2] + f[1::2, 1::2]
    if depth > 8:
        cells = (cells + 2) >> 2
    lap = (4 * cells[1:-1, 1:-1] - cells[:-2, 1:-1] - cells[2:, 1:-1] - cells[1:-1, :-2]
           - cells[1:-1, 2:])
    total = int((lap * lap).sum())
    return float(total) / float((cw - 2) * (ch - 2))


def sharpest(sharpness, used, percent):
    """The use of each frame after --best=percent: of the frames used, the sharpest percent %
    (the count rounded down, at least one), ties going to the earlier frame."""
    order = sorted((i for i, u in enumerate(used) if u), key=lambda i: (-sharpness[i], i))
    kept = set(order[:max(1, len(order) * percent // 100)] if order else [])
    return [i in kept for i in range(len(used))]


def sigma_clip(frames, kappa_text="3"):
    """The kappa-sigma clipped average of the frames: the values with
    |v - mean| <= kappa * population deviation, in exact integers; their truncated mean where
    at least two are kept, else the truncated mean of all."""
    kappa = Fraction(kappa_text)
    p, q = kappa.numerator, kappa.denominator
    stack = np.stack(frames).astype(object)
    n = stack.shape[0]
    s = stack.sum(axis=0)
    squares = (stack * stack).sum(axis=0)
    spread = n * squares - s * s
    d = n * stack - s
    keep = (q * q) * (d * d) <= (p * p) * spread
    kept_sum = (stack * keep).sum(axis=0)
    kept_count = keep.sum(axis=0)
    out = np.where(kept_count >= 2, kept_sum // np.maximum(kept_count, 1), s // n)
    return out.astype(np.int64)


def hot_pixels(reference, depth):
    """Positions (x, y) whose value lies above the median + 10 median absolute deviations of
    the reference image and is at least 5 % of full scale, in row order."""
    median = float(np.median(reference))
    mad = float(np.median(np.abs(reference - median)))
    full = (1 << depth) - 1
    hot = (reference > median + 10 * mad) & (20 * reference >= full)
    ys, xs = np.nonzero(hot)
    return list(zip(xs.tolist(), ys.tolist()))


def mend_hot_pixels(stack, positions, step):
    """Each position takes the median of the samples `step` away in the eight directions that
    lie inside the image (the mean of the two middle ones, truncated, for an even count),
    all taken from the stack before any position changed."""
    height, width = stack.shape
    out = stack.copy()
    for x, y in positions:
        if not (0 <= x < width and 0 <= y < height):
            continue
        near = [int(stack[y + dy * step, x + dx * step])
                for dy in (-1, 0, 1) for dx in (-1, 0, 1)
                if (dx, dy) != (0, 0) and 0 <= x + dx * step < width
                and 0 <= y + dy * step < height]
        if near:
            near.sort()
            out[y, x] = (near[(len(near) - 1) // 2] + near[len(near) // 2]) // 2
    return out


def white_balance(stack, pattern):
    """Every sample halved but those at the pattern's blue sites; mono unchanged."""
    if pattern == "MONO":
        return stack.copy()
    blue = pattern.index("B")
    blue_row, blue_col = blue // 2, blue % 2
    rows, cols = np.indices(stack.shape)
    out = stack.copy()
    halved = ~((rows % 2 == blue_row) & (cols % 2 == blue_col))
    out[halved] >>= 1
    return out


def render(balanced, pattern, ratio=2.0, scale=None):
    """The 8-bit image: each sample times the scale (the ratio x 0.0625 unless given), in the
    single precision that OpenCV's conversion computes in, rounded half to even."""
    alpha = np.float32(ratio * 0.0625 if scale is None else scale)
    eight = np.clip(np.rint(balanced.astype(np.float32) * alpha), 0, 255).astype(np.uint8)
    if pattern == "MONO":
        return eight
    return cv2.cvtColor(eight, DEMOSAIC[pattern])


def utc_text(ticks):
    """A SER time as the frame statistics show it; empty for 0."""
    if ticks <= 0:
        return ""
    seconds, fraction = divmod(ticks, TICKS_PER_SECOND)
    w = datetime.datetime(1, 1, 1) + datetime.timedelta(seconds=seconds)
    return "%04d-%02d-%02dT%02d:%02d:%02d.%07dZ" % (w.year, w.month, w.day, w.hour, w.minute,
                                                   w.second, fraction)


# ---- A whole recording ----------------------------------------------------------------------

def expected_outputs(ser_path, mode, pattern="RGGB", dark=None, hot=None, sigma=None,
                     max_mean=None, reject_bright=None, ratio=2.0, best=None):
    """What serfold makes of one recording with these options: a dict with the frame
    statistics and their use, the hot pixels mended, each frame's sharpness (after the dark)
    when `best` is given, and, when a frame was used, the FITS samples and the PNG image.
    `pattern` is the pattern as chosen ("auto" resolved by the caller), `hot` None, "auto" or
    a list of (x, y), `sigma` None or kappa's text, `best` None or --best's percentage (the
    frames kept are folded in place, in file order)."""
    width, height, depth, _, frames, stamps = read_ser(ser_path)
    stats = frame_stats(frames)
    used = frames_used(stats, max_mean, reject_bright)
    calibrated = frames if dark is None else [subtract(f, dark) for f in frames]
    sharpness = None
    if best is not None:
        sharpness = [cell_sharpness(f, depth) for f in calibrated]
        used = sharpest(sharpness, used, best)
    chosen = [f for f, u in zip(calibrated, used) if u]
    result = {"stats": stats, "used": used, "stamps": stamps, "hot": None,
              "sharpness": sharpness}
    if not chosen:
        return result
    if sigma is not None:
        stack = sigma_clip(chosen, sigma)
    else:
        stack = fold(chosen, mode, (height, width))
    if hot is not None:
        if hot == "auto":
            reference = dark if dark is not None else np.minimum.reduce(chosen)
            hot = hot_pixels(reference, depth)
            result["hot"] = len(hot)
        stack = mend_hot_pixels(stack, hot, 1 if pattern == "MONO" else 2)
    balanced = white_balance(stack, pattern)
    result["fits"] = balanced
    result["png"] = render(balanced, pattern, ratio)
    return result
