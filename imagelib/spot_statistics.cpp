#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "imagelib/imagelib.h"
#include "imagelib/parallel_rows.h"

namespace {

// The samples above threshold in the columns left .. left + cols - 1 of the rows
// top .. top + rows - 1, always inside the image.
struct Range {
    int left, top, cols, rows;
};

// First-pass partial: count, coordinate sums (64 bits, so that a spot filling a large image
// sums exactly) and the box. The box starts empty so that any coordinate replaces it.
struct FirstPass {
    std::int64_t n = 0;
    std::int64_t sx = 0;
    std::int64_t sy = 0;
    int minx = INT_MAX;
    int miny = INT_MAX;
    int maxx = INT_MIN;
    int maxy = INT_MIN;
};

inline void MergeInto(FirstPass& into, const FirstPass& from) {
    into.n += from.n;
    into.sx += from.sx;
    into.sy += from.sy;
    into.minx = std::min(into.minx, from.minx);
    into.miny = std::min(into.miny, from.miny);
    into.maxx = std::max(into.maxx, from.maxx);
    into.maxy = std::max(into.maxy, from.maxy);
}

// Second-pass partial: the squared deviations from the means.
struct SecondPass {
    double qx = 0.0;
    double qy = 0.0;
};

inline void MergeInto(SecondPass& into, const SecondPass& from) {
    into.qx += from.qx;
    into.qy += from.qy;
}

FirstPass Gather(const unsigned short* image, unsigned short threshold, int width, Range r) {
    return ReduceRowSpans<FirstPass>(
        r.top, r.rows, r.left, r.cols, [=](FirstPass& acc, int y, int x0, int x1) {
            const unsigned short* row = image + static_cast<std::ptrdiff_t>(y) * width;
            // Count and column sum in one branch-free loop; the box needs only the first and
            // the last sample above, found from either end once the run has any.
            int n = 0;
            std::int64_t sx = 0;
            for (int x = x0; x < x1; ++x) {
                const int above = row[x] > threshold;
                n += above;
                sx += above * x;
            }
            if (n == 0) return;
            int first = x0;
            while (row[first] <= threshold)
                ++first;
            int last = x1 - 1;
            while (row[last] <= threshold)
                --last;
            acc.n += n;
            acc.sx += sx;
            acc.sy += static_cast<std::int64_t>(n) * y;
            acc.minx = std::min(acc.minx, first);
            acc.maxx = std::max(acc.maxx, last);
            acc.miny = std::min(acc.miny, y);
            acc.maxy = std::max(acc.maxy, y);
        });
}

SecondPass Spread(const unsigned short* image, unsigned short threshold, int width, Range r,
                  double meanx, double meany) {
    return ReduceRowSpans<SecondPass>(
        r.top, r.rows, r.left, r.cols, [=](SecondPass& acc, int y, int x0, int x1) {
            const unsigned short* row = image + static_cast<std::ptrdiff_t>(y) * width;
            const double dy = y - meany;
            for (int x = x0; x < x1; ++x) {
                if (row[x] <= threshold) continue;
                const double dx = x - meanx;
                acc.qx += dx * dx;
                acc.qy += dy * dy;
            }
        });
}

void StoreBox(const FirstPass& p, int width, int height, int* minx, int* miny, int* maxx,
              int* maxy) {
    const bool empty = p.n == 0;
    *minx = empty ? width : p.minx;
    *miny = empty ? height : p.miny;
    *maxx = empty ? 0 : p.maxx;
    *maxy = empty ? 0 : p.maxy;
}

// Both passes of the centroid and spread; the box, when asked for, comes from the first.
void Statistics(const unsigned short* image, unsigned short threshold, int width, int height,
                Range r, double* meanx, double* meany, double* sdevx, double* sdevy, int* minx,
                int* miny, int* maxx, int* maxy) {
    const FirstPass p = Gather(image, threshold, width, r);
    if (minx != nullptr) StoreBox(p, width, height, minx, miny, maxx, maxy);
    // 0 / 0 for an empty set: NaN means and, after an empty second pass, NaN spreads.
    const double n = static_cast<double>(p.n);
    *meanx = static_cast<double>(p.sx) / n;
    *meany = static_cast<double>(p.sy) / n;
    const SecondPass q = Spread(image, threshold, width, r, *meanx, *meany);
    *sdevx = std::sqrt(q.qx / n);
    *sdevy = std::sqrt(q.qy / n);
}

Range WholeImage(int width, int height) {
    return {0, 0, width, height};
}

}  // namespace

void MaxMinImage(unsigned short* image, unsigned short threshold, int width, int height, int* minx,
                 int* miny, int* maxx, int* maxy) {
    StoreBox(Gather(image, threshold, width, WholeImage(width, height)), width, height, minx, miny,
             maxx, maxy);
}

void SDeviImage(unsigned short* image, unsigned short threshold, int width, int height,
                double* meanx, double* meany, double* sdevx, double* sdevy) {
    Statistics(image, threshold, width, height, WholeImage(width, height), meanx, meany, sdevx,
               sdevy, nullptr, nullptr, nullptr, nullptr);
}

void SDeviMaxImage(unsigned short* image, unsigned short threshold, int width, int height,
                   double* meanx, double* meany, double* sdevx, double* sdevy, int* minx, int* miny,
                   int* maxx, int* maxy) {
    Statistics(image, threshold, width, height, WholeImage(width, height), meanx, meany, sdevx,
               sdevy, minx, miny, maxx, maxy);
}

void SDeviMaxImageArea(unsigned short* image, unsigned short threshold, int width, int height,
                       double* meanx, double* meany, double* sdevx, double* sdevy, int* minx,
                       int* miny, int* maxx, int* maxy) {
    // The inclusive area, clipped to the image in 64 bits; the part outside holds no sample.
    const std::int64_t left = std::max<std::int64_t>(*minx, 0);
    const std::int64_t top = std::max<std::int64_t>(*miny, 0);
    const std::int64_t right = std::min<std::int64_t>(*maxx, std::int64_t{width} - 1);
    const std::int64_t bottom = std::min<std::int64_t>(*maxy, std::int64_t{height} - 1);
    Range r{0, 0, 0, 0};
    if (right >= left && bottom >= top)
        r = {static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left + 1),
             static_cast<int>(bottom - top + 1)};
    Statistics(image, threshold, width, height, r, meanx, meany, sdevx, sdevy, minx, miny, maxx,
               maxy);
}
