#include <cstddef>

#include "imagelib/imagelib.h"
#include "imagelib/parallel_rows.h"
#include "imagelib/sample_rules.h"

namespace {

inline unsigned short AbsoluteDifference(unsigned short a, unsigned short b) {
    return static_cast<unsigned short>(a > b ? a - b : b - a);
}

// dst[i] = rule(a[i], b[i]) over the whole image. Each element is read before it is written
// and by the same thread, so dst may be a or b.
template <unsigned short (*Rule)(unsigned short, unsigned short)>
void Differ(unsigned short* dst, const unsigned short* a, const unsigned short* b, int width,
            int height) {
    ForEachRowSpan(0, height, 0, width, [=](int y, int x0, int x1) {
        const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(y) * width;
        unsigned short* d = dst + start;
        const unsigned short* p = a + start;
        const unsigned short* q = b + start;
        for (int x = x0; x < x1; ++x)
            d[x] = Rule(p[x], q[x]);
    });
}

}  // namespace

void SubImage(unsigned short* a, unsigned short* b, int width, int height, int /*unused*/) {
    Differ<SaturatingDifference>(a, a, b, width, height);
}

void AbsImage(unsigned short* a, unsigned short* b, int width, int height, int /*unused*/) {
    Differ<AbsoluteDifference>(a, a, b, width, height);
}

void DifImage(unsigned short* dst, unsigned short* a, unsigned short* b, int width, int height,
              int absolute) {
    if (absolute != 0)
        Differ<AbsoluteDifference>(dst, a, b, width, height);
    else
        Differ<SaturatingDifference>(dst, a, b, width, height);
}
