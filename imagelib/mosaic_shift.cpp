#include "imagelib/mosaic_shift.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "imagelib/kernel_target.h"

namespace {

constexpr int kHorizontalBits = 14;  // the horizontal weights sum to 2^14
constexpr int kVerticalBits = 13;    // the vertical ones to 2^13
constexpr int kKeptBits = 1;         // the horizontal pass keeps halves of a sample
constexpr int kTaps = 4;             // at offsets period * (k - 1) .. period * (k + 2)

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The taps of one axis: offsets from the sample's own index and integer weights.
struct Taps {
    std::int64_t offset[kTaps];
    std::int32_t weight[kTaps];
};

// The taps for a shift of `steps` along an axis of n samples with the given period and
// weights summing to 2^bits. The content moves by +steps, so sample x reads around
// x - steps / kShiftSteps; in units of its plane's spacing that is a whole part k and a
// fraction t / d, the same for every sample.
Taps TapsOf(std::int32_t steps, int n, int period, ShiftKernel kernel, int bits) {
    const std::int64_t d = static_cast<std::int64_t>(kShiftSteps) * period;
    std::int64_t k = FloorDiv(-static_cast<std::int64_t>(steps), d);
    const std::int64_t t = -static_cast<std::int64_t>(steps) - k * d;
    // Beyond this every tap lies past the same edge: the same samples, and no overflow.
    const std::int64_t far = n / period + kTaps;
    k = std::clamp(k, -far, far);
    std::int64_t w[kTaps];  // weights x 2 d^3 (cubic) or x d (linear)
    std::int64_t whole;
    if (kernel == ShiftKernel::kCubic) {
        const std::int64_t t2 = t * t, t3 = t2 * t, d2 = d * d, d3 = d2 * d;
        w[0] = -t3 + 2 * t2 * d - t * d2;
        w[1] = 3 * t3 - 5 * t2 * d + 2 * d3;
        w[2] = -3 * t3 + 4 * t2 * d + t * d2;
        w[3] = t3 - t2 * d;
        whole = 2 * d3;
    } else {
        w[0] = 0;
        w[1] = d - t;
        w[2] = t;
        w[3] = 0;
        whole = d;
    }
    Taps taps{};
    const std::int64_t one = std::int64_t{1} << bits;
    std::int64_t sum = 0;
    for (int i = 0; i < kTaps; ++i) {
        taps.offset[i] = period * (k + i - 1);
        taps.weight[i] = static_cast<std::int32_t>(FloorDiv(2 * w[i] * one + whole, 2 * whole));
        sum += taps.weight[i];
    }
    // The rounding error goes to the largest weight, so that a constant stays exactly itself.
    taps.weight[2 * t < d ? 1 : 2] += static_cast<std::int32_t>(one - sum);
    return taps;
}

// The index of sample j of the plane of sample x (j = x + a multiple of the period) kept
// inside 0 .. n - 1: the plane's first or last sample beyond the edges.
inline std::int64_t Clamp(std::int64_t j, std::int64_t x, int n, int period) {
    if (j >= 0 && j < n) return j;
    const std::int64_t phase = x % period;
    if (j < 0) return phase;
    return phase + period * ((n - 1 - phase) / period);
}

// The interior [*begin, *end) of samples all of whose taps lie inside 0 .. n - 1.
void Interior(const Taps& taps, int n, int* begin, int* end) {
    const std::int64_t b = std::max<std::int64_t>(0, -taps.offset[0]);
    const std::int64_t e = std::min<std::int64_t>(n, n - taps.offset[kTaps - 1]);
    *begin = static_cast<int>(std::min<std::int64_t>(b, n));
    *end = static_cast<int>(std::max<std::int64_t>(e, *begin));
}

SERFOLD_KERNEL
void HorizontalInterior(std::int32_t* out, const unsigned short* row, int begin, int end,
                        std::int32_t o0, std::int32_t o1, std::int32_t o2, std::int32_t o3,
                        std::int32_t w0, std::int32_t w1, std::int32_t w2, std::int32_t w3) {
    constexpr std::int32_t half = 1 << (kHorizontalBits - kKeptBits - 1);
    for (int x = begin; x < end; ++x) {
        const std::int32_t s =
            w0 * row[x + o0] + w1 * row[x + o1] + w2 * row[x + o2] + w3 * row[x + o3];
        out[x] = (s + half) >> (kHorizontalBits - kKeptBits);
    }
}

void HorizontalRow(std::int32_t* out, const unsigned short* row, int width, int period,
                   const Taps& taps) {
    int begin = 0;
    int end = 0;
    Interior(taps, width, &begin, &end);
    constexpr std::int32_t half = 1 << (kHorizontalBits - kKeptBits - 1);
    const auto edge = [&](int x) {
        std::int32_t s = 0;
        for (int i = 0; i < kTaps; ++i)
            s += taps.weight[i] * row[Clamp(x + taps.offset[i], x, width, period)];
        out[x] = (s + half) >> (kHorizontalBits - kKeptBits);
    };
    for (int x = 0; x < begin; ++x)
        edge(x);
    if (begin < end) {
        HorizontalInterior(out, row, begin, end, static_cast<std::int32_t>(taps.offset[0]),
                           static_cast<std::int32_t>(taps.offset[1]),
                           static_cast<std::int32_t>(taps.offset[2]),
                           static_cast<std::int32_t>(taps.offset[3]), taps.weight[0],
                           taps.weight[1], taps.weight[2], taps.weight[3]);
    }
    for (int x = end; x < width; ++x)
        edge(x);
}

SERFOLD_KERNEL
void VerticalRow(unsigned short* out, const std::int32_t* r0, const std::int32_t* r1,
                 const std::int32_t* r2, const std::int32_t* r3, int width, std::int32_t w0,
                 std::int32_t w1, std::int32_t w2, std::int32_t w3) {
    constexpr int shift = kVerticalBits + kKeptBits;
    constexpr std::int32_t half = 1 << (shift - 1);
    for (int x = 0; x < width; ++x) {
        const std::int32_t s = w0 * r0[x] + w1 * r1[x] + w2 * r2[x] + w3 * r3[x];
        const std::int32_t v = (s + half) >> shift;
        out[x] = static_cast<unsigned short>(v < 0 ? 0 : (v > 65535 ? 65535 : v));
    }
}

}  // namespace

std::int32_t ShiftStepsOf(double pixels) {
    const double steps = std::clamp(pixels, -16777216.0, 16777216.0) * kShiftSteps;
    return static_cast<std::int32_t>(std::lround(steps));
}

void ShiftSourceRows(int height, const MosaicShift& shift, int first, int count, int* sourceFirst,
                     int* sourceCount) {
    const Taps taps = TapsOf(shift.y, height, shift.period, shift.kernel, kVerticalBits);
    std::int64_t lo = height;
    std::int64_t hi = -1;
    for (int y = first; y < first + count; ++y) {
        for (int i = 0; i < kTaps; ++i) {
            if (taps.weight[i] == 0) continue;
            const std::int64_t r = Clamp(y + taps.offset[i], y, height, shift.period);
            lo = std::min(lo, r);
            hi = std::max(hi, r);
        }
    }
    if (hi < lo) lo = hi = std::clamp(first, 0, height - 1);
    *sourceFirst = static_cast<int>(lo);
    *sourceCount = static_cast<int>(hi - lo + 1);
}

void ShiftRows(unsigned short* dst, const unsigned short* source, int sourceFirst, int sourceCount,
               int width, int height, const MosaicShift& shift, int first, int count,
               std::int32_t* scratch) {
    const Taps across = TapsOf(shift.x, width, shift.period, shift.kernel, kHorizontalBits);
    const Taps down = TapsOf(shift.y, height, shift.period, shift.kernel, kVerticalBits);
    const auto w = static_cast<std::size_t>(width);
    // Only the rows that some tap of a weight other than 0 reads take the horizontal pass.
    int lo = 0;
    int rows = 0;
    ShiftSourceRows(height, shift, first, count, &lo, &rows);
    lo = std::max(lo, sourceFirst);
    const int hi = std::min(lo + rows, sourceFirst + sourceCount);
    for (int r = lo; r < hi; ++r) {
        const std::size_t at = static_cast<std::size_t>(r - sourceFirst) * w;
        HorizontalRow(scratch + at, source + at, width, shift.period, across);
    }
    for (int y = first; y < first + count; ++y) {
        const std::int32_t* rows4[kTaps];
        for (int i = 0; i < kTaps; ++i) {
            std::int64_t r = Clamp(y + down.offset[i], y, height, shift.period);
            // A tap of weight 0 may read any row that holds values: the row of a used tap.
            if (down.weight[i] == 0 || r < lo || r >= hi)
                r = std::clamp<std::int64_t>(r, lo, hi - 1);
            rows4[i] = scratch + static_cast<std::size_t>(r - sourceFirst) * w;
        }
        VerticalRow(dst + static_cast<std::size_t>(y - first) * w, rows4[0], rows4[1], rows4[2],
                    rows4[3], width, down.weight[0], down.weight[1], down.weight[2],
                    down.weight[3]);
    }
}

void ShiftImage(unsigned short* dst, const unsigned short* src, int width, int height,
                const MosaicShift& shift, std::int32_t* scratch) {
    if (width <= 0 || height <= 0) return;
    ShiftRows(dst, src, 0, height, width, height, shift, 0, height, scratch);
}
