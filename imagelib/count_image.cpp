/*
 * Tallies samples above a threshold: each row span counts in a local int, adds that to the
 * accumulator it was handed, and the reduced total becomes a fraction.
 */
#include <cstddef>

#include "imagelib/imagelib.h"
#include "imagelib/parallel_rows.h"
#include "imagelib/threshold_count.h"

float CountImage(unsigned short* buf, unsigned short threshold, int width, int height) {
    const AboveCount count = ReduceRowSpans<AboveCount>(
        0, height, 0, width, [=](AboveCount& acc, int y, int x0, int x1) {
            const unsigned short* row = buf + static_cast<std::ptrdiff_t>(y) * width;
            int n = 0;
            for (int x = x0; x < x1; ++x)
                n += row[x] > threshold;
            acc.n += n;
        });
    return FractionAbove(count, width, height);
}
