/*
 * Balances a Bayer mosaic by halving each sample that is not blue, either in place or from one
 * buffer into another. Both versions take the cell's blue site from BlueSiteOf and compare it with
 * the parity of each row and column, so a row without blue is halved whole and a row with blue
 * only at its other columns. Rows are handed to the parallel loop, and no sample depends on
 * another.
 */
#include "imagelib/bayer.h"

#include <cstddef>

#include "imagelib/imagelib.h"
#include "imagelib/parallel_rows.h"

const char* BayerPatternName(BayerPattern pattern) {
    switch (pattern) {
        case BayerPattern::kRGGB:
            return "RGGB";
        case BayerPattern::kGRBG:
            return "GRBG";
        case BayerPattern::kGBRG:
            return "GBRG";
        case BayerPattern::kBGGR:
            return "BGGR";
        case BayerPattern::kMono:
            break;
    }
    return "MONO";
}

// The first letter pair is row 0 and the second row 1: in GBRG, B is the second letter, so column
// 1, row 0.
void BlueSiteOf(BayerPattern pattern, int* column, int* row) {
    *column = pattern == BayerPattern::kRGGB || pattern == BayerPattern::kGBRG ? 1 : 0;
    *row = pattern == BayerPattern::kRGGB || pattern == BayerPattern::kGRBG ? 1 : 0;
    if (pattern == BayerPattern::kMono) *column = *row = 0;
}

// Works in place, so a second call on the same buffer halves the samples again.
void WBImageBayer(unsigned short* image, int width, int height, BayerPattern pattern) {
    if (pattern == BayerPattern::kMono) return;
    // The run's fixed pattern keeps the balance it has always had, call for call.
    if (pattern == BayerPattern::kRGGB) {
        WBImageRG(image, width, height);
        return;
    }
    int blueColumn = 0;
    int blueRow = 0;
    BlueSiteOf(pattern, &blueColumn, &blueRow);
    ForEachRowSpan(0, height, 0, width, [=](int y, int x0, int x1) {
        unsigned short* row = image + static_cast<std::ptrdiff_t>(y) * width;
        if (y % 2 != blueRow) {
            // A row without blue: red and green, all halved.
            for (int x = x0; x < x1; ++x)
                row[x] = static_cast<unsigned short>(row[x] >> 1);
            return;
        }
        for (int x = x0; x < x1; ++x) {
            if (x % 2 != blueColumn) row[x] = static_cast<unsigned short>(row[x] >> 1);
        }
    });
}

void WBImageBayerInto(unsigned short* balanced, const unsigned short* stack, int width, int height,
                      BayerPattern pattern) {
    int blueColumn = 0;
    int blueRow = 0;
    BlueSiteOf(pattern, &blueColumn, &blueRow);
    // Mono needs its own flag: BlueSiteOf gives it site (0, 0), the same as kBGGR, so the site
    // alone would have it halved.
    const bool mono = pattern == BayerPattern::kMono;
    ForEachRowSpan(0, height, 0, width, [=](int y, int x0, int x1) {
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(y) * width;
        const unsigned short* from = stack + at;
        unsigned short* to = balanced + at;
        if (mono) {
            for (int x = x0; x < x1; ++x)
                to[x] = from[x];
            return;
        }
        if (y % 2 != blueRow) {
            // A row without blue: red and green, all halved.
            for (int x = x0; x < x1; ++x)
                to[x] = static_cast<unsigned short>(from[x] >> 1);
            return;
        }
        // Blue at every other column, green halved between.
        for (int x = x0; x < x1; ++x) {
            const unsigned short v = from[x];
            // blueColumn is 0 or 1, so it compares directly with the low bit of x. A green 7
            // becomes 3.
            to[x] = (x & 1) == blueColumn ? v : static_cast<unsigned short>(v >> 1);
        }
    });
}
