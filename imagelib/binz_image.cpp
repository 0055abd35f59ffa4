/*
 * Turns samples into two levels, 65535 above the threshold and 0 at or below it, over a whole
 * image or a rectangle of it. The whole-image version also counts the samples above in the same
 * pass and returns them as a fraction; the rectangle version returns nothing.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "imagelib/imagelib.h"
#include "imagelib/parallel_rows.h"
#include "imagelib/threshold_count.h"

namespace {

inline unsigned short TwoLevel(unsigned short v, unsigned short threshold) {
    return v > threshold ? 65535 : 0;
}

}  // namespace

float BinzImage(unsigned short* buf, unsigned short threshold, int width, int height) {
    const AboveCount count = ReduceRowSpans<AboveCount>(
        0, height, 0, width, [=](AboveCount& acc, int y, int x0, int x1) {
            unsigned short* row = buf + static_cast<std::ptrdiff_t>(y) * width;
            int n = 0;
            for (int x = x0; x < x1; ++x) {
                // Counted before the next line overwrites the sample with its level.
                n += row[x] > threshold;
                row[x] = TwoLevel(row[x], threshold);
            }
            acc.n += n;
        });
    return FractionAbove(count, width, height);
}

// The bounds are only read, and x1 and y1 are exclusive: with width 8, columns -5 to 10 become 0
// to 7.
void BinzImageArea(unsigned short* buf, unsigned short threshold, int width, int height, int* x0,
                   int* y0, int* x1, int* y1) {
    // Clipped to the image in 64 bits, so that no bound, however far out, overflows or
    // reaches a sample outside the buffer.
    const std::int64_t left = std::max<std::int64_t>(*x0, 0);
    const std::int64_t top = std::max<std::int64_t>(*y0, 0);
    const std::int64_t right = std::min<std::int64_t>(*x1, width);
    const std::int64_t bottom = std::min<std::int64_t>(*y1, height);
    // An empty or inverted rectangle, or one wholly outside the image, changes nothing.
    if (right <= left || bottom <= top) return;
    ForEachRowSpan(static_cast<int>(top), static_cast<int>(bottom - top), static_cast<int>(left),
                   static_cast<int>(right - left), [=](int y, int xb, int xe) {
                       unsigned short* row = buf + static_cast<std::ptrdiff_t>(y) * width;
                       for (int x = xb; x < xe; ++x)
                           row[x] = TwoLevel(row[x], threshold);
                   });
}
