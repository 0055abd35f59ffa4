#include <cstddef>
#include <cstring>

#include "imagelib/imagelib.h"
#include "imagelib/parallel_rows.h"

void CopyImage(unsigned short* dst, unsigned short* src, int width, int height, int /*unused*/) {
    // Copying a buffer onto itself is a no-op, and memcpy forbids it.
    if (dst == src) return;
    ForEachRowSpan(0, height, 0, width, [=](int y, int x0, int x1) {
        const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(y) * width + x0;
        std::memcpy(dst + start, src + start, static_cast<std::size_t>(x1 - x0) * sizeof *dst);
    });
}
