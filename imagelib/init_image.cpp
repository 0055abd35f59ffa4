/*
 * Fills an image with one value, its threads writing disjoint runs.
 */
#include <cstddef>

#include "imagelib/imagelib.h"
#include "imagelib/parallel_rows.h"

void InitImage(unsigned short* buf, int width, int height, unsigned short value) {
    ForEachRowSpan(0, height, 0, width, [=](int y, int x0, int x1) {
        // Widened before multiplying, so y * width cannot overflow int.
        unsigned short* row = buf + static_cast<std::ptrdiff_t>(y) * width;
        for (int x = x0; x < x1; ++x)
            row[x] = value;
    });
}
