/*
 * Tests one sample against a threshold, checking bounds first so outside coordinates never index
 * the buffer.
 */
#include <cstddef>

#include "imagelib/imagelib.h"

bool GetPix(unsigned short* buf, unsigned short threshold, int width, int height, int x, int y) {
    if (x < 0 || x >= width || y < 0 || y >= height) return false;
    return buf[static_cast<std::ptrdiff_t>(y) * width + x] > threshold;
}
