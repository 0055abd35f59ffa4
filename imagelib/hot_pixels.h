// Hot pixels: finding them in a dark or in the minimum of the frames, and mending a stack.
//
// A hot pixel reads high in every frame whatever the sky does. One is found where a sample
// of a reference image (a master dark, or the per-sample minimum of a recording's frames,
// where the sky's changes leave the sensor's own level) stands out: above the image's
// median plus 10 median absolute deviations, and at least 5 % of full scale. The median of
// an even count of values is the mean of the two middle ones, so the levels are kept doubled
// (the median) and quadrupled (the deviation) to stay integers and the test stays exact.
//
// A stack is mended before its white balance: each listed pixel takes the median of its
// nearest eight samples of the same colour, `step` samples away in each direction (2 on a
// Bayer mosaic, 1 on a mono sensor): fewer at the border, where the sample stays as it is
// when none is left. Every replacement is taken from the stack as it was before any of
// them, so the order of the list does not matter. These run on the calling thread; unlike
// the operations of imagelib.h, FindHotPixels returns its list in memory of its own.
#ifndef SERFOLD_IMAGELIB_HOT_PIXELS_H
#define SERFOLD_IMAGELIB_HOT_PIXELS_H

#include <cstddef>
#include <cstdint>
#include <vector>

struct PixelPosition {
    int x = 0;  // column
    int y = 0;  // row
};

// Twice the median of a set of samples and four times its median absolute deviation.
struct RobustLevel {
    std::int64_t median2 = 0;
    std::int64_t deviation4 = 0;
};

// The levels of the n samples, exact (from a histogram of the values); both 0 for n = 0.
RobustLevel RobustLevelOf(const unsigned short* samples, std::size_t n);

// True when `value` is hot against `level`: 4 value > 2 median2 + 10 deviation4 (above the
// median plus 10 deviations) and 20 value >= fullScale (at least 5 % of it).
inline bool IsHot(unsigned value, RobustLevel level, unsigned fullScale) {
    return 4 * static_cast<std::int64_t>(value) > 2 * level.median2 + 10 * level.deviation4 &&
           20 * static_cast<std::int64_t>(value) >= fullScale;
}

// The hot pixels of the width x height image against its own `level`, in row order.
std::vector<PixelPosition> FindHotPixels(const unsigned short* image, int width, int height,
                                         RobustLevel level, unsigned fullScale);

// Replaces each listed pixel of the width x height image with the median of its same-colour
// neighbours (the rule above; for an even count the mean of the two middle values,
// truncated). Positions outside the image are left out.
void RepairHotPixels(unsigned short* image, int width, int height, int step,
                     const std::vector<PixelPosition>& pixels);

#endif
