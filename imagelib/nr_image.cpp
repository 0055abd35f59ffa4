#include <cstddef>

#include "imagelib/imagelib.h"
#include "imagelib/parallel_rows.h"

void NRImage(unsigned short* image, unsigned short threshold, int width, int height) {
    if (width < 3 || height < 3) return;
    // A replaced sample has four neighbours below the threshold, and their own visits stop at
    // the first comparison of the && chain below (their centre is not above), so they never
    // read it; nor is the copied left neighbour ever written. Threads therefore never share a
    // sample that one of them writes, and every decision and copied value is that of the image
    // on entry, whatever the division of the work.
    const std::ptrdiff_t stride = width;
    ForEachRowSpan(1, height - 2, 1, width - 2, [=](int y, int x0, int x1) {
        unsigned short* row = image + y * stride;
        for (int x = x0; x < x1; ++x) {
            if (row[x] > threshold && row[x - 1] < threshold && row[x + 1] < threshold &&
                row[x - stride] < threshold && row[x + stride] < threshold)
                row[x] = row[x - 1];
        }
    });
}
