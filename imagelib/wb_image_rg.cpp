#include <cstddef>

#include "imagelib/imagelib.h"
#include "imagelib/parallel_rows.h"

void WBImageRG(unsigned short* image, int width, int height) {
    ForEachRowSpan(0, height, 0, width, [=](int y, int x0, int x1) {
        unsigned short* row = image + static_cast<std::ptrdiff_t>(y) * width;
        if (y % 2 == 0) {
            // Red and green alternate along an even row: all of it is halved.
            for (int x = x0; x < x1; ++x)
                row[x] = static_cast<unsigned short>(row[x] >> 1);
            return;
        }
        // Green at even columns, blue at odd ones, which keep their value.
        for (int x = x0; x < x1; ++x) {
            if (x % 2 == 0) row[x] = static_cast<unsigned short>(row[x] >> 1);
        }
    });
}
