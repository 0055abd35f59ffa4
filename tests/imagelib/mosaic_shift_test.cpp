// Sub-pixel shifts that keep a mosaic a mosaic: every colour resampled from its own samples,
// against a scalar reference in double precision, over a table of shifts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "imagelib/mosaic_shift.h"
#include "tests/imagelib/test_images.h"

namespace {

// The kernel's weight at distance d (in plane spacings) from the sample.
double Weight(ShiftKernel kernel, double d) {
    d = std::fabs(d);
    if (kernel == ShiftKernel::kLinear) return d < 1 ? 1 - d : 0;
    if (d < 1) return 1.5 * d * d * d - 2.5 * d * d + 1;
    if (d < 2) return -0.5 * d * d * d + 2.5 * d * d - 4 * d + 2;
    return 0;
}

// The index of sample j of the plane of x, kept inside the frame by the plane's own edge.
int ClampPlane(long j, int x, int n, int period) {
    if (j >= 0 && j < n) return static_cast<int>(j);
    const int phase = x % period;
    return j < 0 ? phase : phase + period * ((n - 1 - phase) / period);
}

// The shifted frame computed directly: each sample from the samples of its own plane around
// (x - sx, y - sy), in double, rounded at the end.
Image Reference(const Image& src, int width, int height, const MosaicShift& s) {
    Image out(src.size());
    const double sx = static_cast<double>(s.x) / kShiftSteps;
    const double sy = static_cast<double>(s.y) / kShiftSteps;
    const int p = s.period;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Source position in units of the plane's spacing, relative to the sample itself.
            const double ux = -sx / p;
            const double uy = -sy / p;
            const long kx = static_cast<long>(std::floor(ux));
            const long ky = static_cast<long>(std::floor(uy));
            double v = 0;
            for (long j = ky - 1; j <= ky + 2; ++j) {
                const double wy = Weight(s.kernel, uy - static_cast<double>(j));
                if (wy == 0) continue;
                const int row = ClampPlane(y + p * j, y, height, p);
                for (long i = kx - 1; i <= kx + 2; ++i) {
                    const double wx = Weight(s.kernel, ux - static_cast<double>(i));
                    v += wx * wy *
                         src[static_cast<std::size_t>(row) * width +
                             ClampPlane(x + p * i, x, width, p)];
                }
            }
            out[static_cast<std::size_t>(y) * width + x] =
                static_cast<unsigned short>(std::clamp(std::lround(v), 0L, 65535L));
        }
    }
    return out;
}

Image Shifted(const Image& src, int width, int height, const MosaicShift& s) {
    Image out(src.size());
    std::vector<std::int32_t> scratch(src.size());
    ShiftImage(out.data(), src.data(), width, height, s, scratch.data());
    return out;
}

// A mosaic whose four colours have values far apart (1000 to 40000), each a ramp across the
// frame of its own slope, so a sample that took a neighbour of another colour is off by
// thousands, and a ramp comes out of any shift of the interior exactly.
Image ColourRamps(int width, int height) {
    Image image(static_cast<std::size_t>(width) * height);
    const double base[4] = {1000, 14000, 27000, 40000};
    const double slopeX[4] = {20, -13, 7, 30};
    const double slopeY[4] = {-9, 25, 11, -17};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int c = (y % 2) * 2 + x % 2;
            image[static_cast<std::size_t>(y) * width + x] =
                static_cast<unsigned short>(base[c] + slopeX[c] * x + slopeY[c] * y);
        }
    return image;
}

struct ShiftCase {
    const char* name;
    double x, y;  // pixels
};

// Integers (even and odd), halves, other fractions, negative, and past the frame's edge.
const ShiftCase kShifts[] = {{"none", 0, 0},
                             {"one right", 1, 0},
                             {"one down", 0, 1},
                             {"odd both", 3, -5},
                             {"even both", 2, -4},
                             {"half", 0.5, 0.5},
                             {"negative half", -0.5, -1.5},
                             {"fractions", 1.37, -2.71},
                             {"small", 0.02, -0.05},
                             {"large", 17.25, -11.5},
                             {"past the edge", 40.5, -33},
                             {"far past", -1000.25, 999}};

TEST(MosaicShift, MatchesTheScalarReferenceOnATableOfShifts) {
    for (const int period : {1, 2}) {
        for (const ShiftKernel kernel : {ShiftKernel::kCubic, ShiftKernel::kLinear}) {
            // Odd sizes: the planes have different counts of samples.
            const int width = 37, height = 29;
            const Image src = RandomImage(width, height, 1.0, 0, 0, 7);
            for (const ShiftCase& c : kShifts) {
                MosaicShift s;
                s.period = period;
                s.kernel = kernel;
                s.x = ShiftStepsOf(c.x);
                s.y = ShiftStepsOf(c.y);
                const Image got = Shifted(src, width, height, s);
                const Image want = Reference(src, width, height, s);
                int worst = 0;
                for (std::size_t i = 0; i < got.size(); ++i)
                    worst = std::max(worst, std::abs(got[i] - want[i]));
                // The rounding of the integer weights and of the first pass's halves: on
                // samples that jump across the whole range, within 8 of 65535.
                EXPECT_LE(worst, 8)
                    << c.name << ", period " << period << ", kernel " << static_cast<int>(kernel);
            }
        }
    }
}

TEST(MosaicShift, EachColourStaysWhereItBelongs) {
    const int width = 40, height = 30;
    const Image src = ColourRamps(width, height);
    for (const ShiftCase& c : kShifts) {
        for (const ShiftKernel kernel : {ShiftKernel::kCubic, ShiftKernel::kLinear}) {
            MosaicShift s;
            s.kernel = kernel;
            s.x = ShiftStepsOf(c.x);
            s.y = ShiftStepsOf(c.y);
            const Image got = Shifted(src, width, height, s);
            // Inside the part whose taps all lie in the frame, each sample is its own colour's
            // ramp at the source position (within rounding).
            const double sx = static_cast<double>(s.x) / kShiftSteps;
            const double sy = static_cast<double>(s.y) / kShiftSteps;
            int checked = 0;
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x) {
                    const double fx = x - sx, fy = y - sy;
                    if (fx < 4 || fy < 4 || fx > width - 5 || fy > height - 5) continue;
                    const int colour = (y % 2) * 2 + x % 2;
                    const double base[4] = {1000, 14000, 27000, 40000};
                    const double slopeX[4] = {20, -13, 7, 30};
                    const double slopeY[4] = {-9, 25, 11, -17};
                    const double want = base[colour] + slopeX[colour] * fx + slopeY[colour] * fy;
                    ASSERT_NEAR(got[static_cast<std::size_t>(y) * width + x], want, 1.01)
                        << c.name << " at " << x << ", " << y;
                    ++checked;
                }
            }
            if (std::fabs(c.x) < 20 && std::fabs(c.y) < 20) {
                EXPECT_GT(checked, 100) << c.name;
            }
        }
    }
}

TEST(MosaicShift, ColoursOfAFlatFieldNeverMix) {
    // Every sample of each colour the same: any shift, even past the edge, keeps each exactly.
    const int width = 22, height = 15;
    Image src(static_cast<std::size_t>(width) * height);
    const unsigned short value[4] = {1000, 20000, 33000, 65535};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            src[static_cast<std::size_t>(y) * width + x] = value[(y % 2) * 2 + x % 2];
    for (const ShiftCase& c : kShifts) {
        MosaicShift s;
        s.x = ShiftStepsOf(c.x);
        s.y = ShiftStepsOf(c.y);
        EXPECT_EQ(Shifted(src, width, height, s), src) << c.name;
    }
}

TEST(MosaicShift, WholeSamplesOfItsPlaneMoveTheFrameUnchanged) {
    // A shift by whole plane spacings copies samples: the frame moved, its edge repeated.
    const int width = 31, height = 20;
    const Image src = RandomImage(width, height, 1.0, 0, 0, 3);
    for (const int period : {1, 2}) {
        for (const int k : {-3, -1, 1, 2}) {
            MosaicShift s;
            s.period = period;
            s.x = k * period * kShiftSteps;
            s.y = -k * period * kShiftSteps;
            const Image got = Shifted(src, width, height, s);
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x) {
                    const int sx = ClampPlane(x - k * period, x, width, period);
                    const int sy = ClampPlane(y + k * period, y, height, period);
                    ASSERT_EQ(got[static_cast<std::size_t>(y) * width + x],
                              src[static_cast<std::size_t>(sy) * width + sx])
                        << "period " << period << ", k " << k << " at " << x << ", " << y;
                }
            }
        }
    }
}

TEST(MosaicShift, RowsInPiecesAreTheWholeShift) {
    // What a fold does: each band of rows shifted from just the source rows it needs.
    const int width = 45, height = 41;
    const Image src = RandomImage(width, height, 1.0, 0, 0, 11);
    for (const ShiftCase& c : kShifts) {
        MosaicShift s;
        s.x = ShiftStepsOf(c.x);
        s.y = ShiftStepsOf(c.y);
        const Image whole = Shifted(src, width, height, s);
        Image pieces(src.size());
        for (int first = 0; first < height; first += 6) {
            const int count = std::min(6, height - first);
            int sourceFirst = 0, sourceCount = 0;
            ShiftSourceRows(height, s, first, count, &sourceFirst, &sourceCount);
            ASSERT_GE(sourceFirst, 0);
            ASSERT_LE(sourceFirst + sourceCount, height);
            // Only the rows it names, copied away from the frame.
            const Image source(src.begin() + static_cast<long>(sourceFirst) * width,
                               src.begin() + static_cast<long>(sourceFirst + sourceCount) * width);
            std::vector<std::int32_t> scratch(source.size());
            ShiftRows(pieces.data() + static_cast<std::size_t>(first) * width, source.data(),
                      sourceFirst, sourceCount, width, height, s, first, count, scratch.data());
        }
        EXPECT_EQ(pieces, whole) << c.name;
    }
}

TEST(MosaicShift, StepsRoundToTheNearest) {
    EXPECT_EQ(ShiftStepsOf(1.0), 64);
    EXPECT_EQ(ShiftStepsOf(-0.5), -32);
    EXPECT_EQ(ShiftStepsOf(1.0 / 128), 1);  // a half step, away from 0
    EXPECT_EQ(ShiftStepsOf(-1.0 / 128), -1);
    EXPECT_EQ(ShiftStepsOf(1e300), 16777216 * 64);
}

}  // namespace
