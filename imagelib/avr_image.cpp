#include <cstddef>

#include "imagelib/imagelib.h"
#include "imagelib/parallel_rows.h"

void AvrImage(unsigned short* acc, unsigned short* frame, int width, int height, int index) {
    // The sum n * acc + frame stays below 2^47 for every index, so a double holds it exactly,
    // and its quotient by n + 1 <= 2^31 truncates to the same integer as the exact quotient
    // (a quotient below 2^16 that is not whole lies at least 2^-31 below the next integer,
    // far more than half a unit in its last place). Unlike integer division this vectorises,
    // and it needs no 32-bit limit on the index.
    const double n = index;
    const double divisor = n + 1.0;
    ForEachRowSpan(0, height, 0, width, [=](int y, int x0, int x1) {
        const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(y) * width;
        unsigned short* a = acc + start;
        const unsigned short* f = frame + start;
#pragma omp simd
        for (int x = x0; x < x1; ++x)
            a[x] = static_cast<unsigned short>((n * a[x] + f[x]) / divisor);
    });
}
