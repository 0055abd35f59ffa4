#include <cstddef>
#include <cstdint>

#include "imagelib/imagelib.h"
#include "imagelib/parallel_rows.h"

void AvrImage(unsigned short* acc, unsigned short* frame, int width, int height, int index) {
    // n * acc + frame never exceeds 65535 * (n + 1): 32 bits hold it up to n = 32767, and a
    // 64-bit sum carries the same formula on for longer recordings.
    const std::int64_t n = index;
    ForEachRowSpan(0, height, 0, width, [=](int y, int x0, int x1) {
        const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(y) * width;
        unsigned short* a = acc + start;
        const unsigned short* f = frame + start;
        if (n <= 32767) {
            const std::int32_t n32 = static_cast<std::int32_t>(n);
            for (int x = x0; x < x1; ++x)
                a[x] = static_cast<unsigned short>((n32 * a[x] + f[x]) / (n32 + 1));
        } else {
            for (int x = x0; x < x1; ++x)
                a[x] = static_cast<unsigned short>((n * a[x] + f[x]) / (n + 1));
        }
    });
}
