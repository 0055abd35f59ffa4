/*
 * Lowers each sample of acc to the frame's where that is smaller. Start acc as a first frame or
 * all 65535: zeros would stay.
 */
#include <cstddef>

#include "imagelib/imagelib.h"
#include "imagelib/parallel_rows.h"

void SDImage(unsigned short* acc, unsigned short* frame, int width, int height, int /*index*/) {
    ForEachRowSpan(0, height, 0, width, [=](int y, int x0, int x1) {
        const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(y) * width;
        unsigned short* a = acc + start;
        const unsigned short* f = frame + start;
        for (int x = x0; x < x1; ++x)
            a[x] = f[x] < a[x] ? f[x] : a[x];
    });
}
