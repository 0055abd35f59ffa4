#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "imagelib/imagelib.h"
#include "imagelib/parallel_rows.h"

namespace {

// Tile origins: columns ox .. ox + nx - 1 of rows oy .. oy + ny - 1, every tile inside the
// image.
struct Origins {
    int ox, oy, nx, ny;
};

// Tiles per strip of the wavefront below. Long enough that a strip's work outweighs a barrier.
constexpr int kStripTiles = 64;

// The border check: top row, then the two side samples of each inner row, then the bottom row,
// stopping at the first sample above threshold. The interior is never read.
bool BorderPasses(const unsigned short* image, unsigned short threshold, std::ptrdiff_t stride,
                  int x, int y, int size) {
    const unsigned short* row = image + y * stride + x;
    for (int i = 0; i < size; ++i)
        if (row[i] > threshold) return false;
    row += stride;
    for (int j = 1; j < size - 1; ++j, row += stride)
        if (row[0] > threshold || row[size - 1] > threshold) return false;
    for (int i = 0; i < size; ++i)
        if (row[i] > threshold) return false;
    return true;
}

void VisitTile(unsigned short* image, unsigned short threshold, std::ptrdiff_t stride, int x, int y,
               int size) {
    if (!BorderPasses(image, threshold, stride, x, y, size)) return;
    unsigned short* row = image + (y + 1) * stride + x + 1;
    for (int j = 0; j < size - 2; ++j, row += stride)
        std::fill_n(row, size - 2, static_cast<unsigned short>(0));
}

// Visits the tiles of o with exactly the result of visiting them one after another, row by
// row from the top and left to right in each row (the "sequential order").
//
// Why the parallel order below gives that result. A visit reads only its tile's border and
// writes only its interior, and only ever writes 0. Call two tiles A and B dependent when the
// interior of one meets the border of the other. Dependent tiles have origins at most size - 2
// apart in x and in y: A's interior spans columns A.x + 1 .. A.x + size - 2 and B's columns
// B.x .. B.x + size - 1, which meet only for |B.x - A.x| <= size - 2, and rows likewise. Two
// adjacent visits of independent tiles can be swapped without changing any check or the final image
// (neither reads what the other writes, and both write only 0). So every order that keeps each
// dependent pair in the sequential order gives the sequential result: it turns into the sequential
// order by such swaps. Visits that run at the same time and share no sample are as good as either
// order of them.
//
// The wavefront: tile row r (0-based) is cut into strips of S = max(size - 1, kStripTiles)
// tiles; strip s of row r is visited at step s + 2r, its tiles left to right by one thread,
// and all threads wait at a barrier after each step. Take a dependent pair A before B in the
// sequential order, in strips (a, rA) and (b, rB):
// - same row: A is left of B, so a <= b; a = b is one thread in sequence, a < b an earlier
//   step;
// - rows 1 <= d = rB - rA <= size - 2 apart: B.x >= A.x - (size - 2) with size - 2 < S
//   gives b >= a - 1, so the step of B exceeds that of A by b - a + 2d >= 1.
// Either way A is visited first. Strips of one step are (s, r) and (s + 2k, r - k), k >= 1,
// whose tiles lie at least S + 1 >= size origins apart in x: they share no sample at all, so
// the threads of one step never touch the same memory.
void VisitTiles(unsigned short* image, unsigned short threshold, int width, int size, Origins o) {
    if (o.nx <= 0 || o.ny <= 0) return;
    const std::ptrdiff_t stride = width;
    const int strip = std::max(size - 1, kStripTiles);
    const std::int64_t strips = (std::int64_t{o.nx} + strip - 1) / strip;
    const std::int64_t steps = strips + 2 * (std::int64_t{o.ny} - 1);
#pragma omp parallel
    {
        const int members = omp_get_num_threads();
        if (members == 1) {
            for (int y = o.oy; y < o.oy + o.ny; ++y)
                for (int x = o.ox; x < o.ox + o.nx; ++x)
                    VisitTile(image, threshold, stride, x, y, size);
        } else {
            for (std::int64_t step = 0; step < steps; ++step) {
                // The strips (step - 2r, r) that exist, in rows rFirst .. rLast.
                const std::int64_t rFirst = std::max<std::int64_t>(0, (step - strips + 2) / 2);
                const std::int64_t rLast = std::min<std::int64_t>(o.ny - 1, step / 2);
                int first = 0;
                int count = 0;
                BlockOf(static_cast<int>(rLast - rFirst + 1), members, omp_get_thread_num(), &first,
                        &count);
                for (std::int64_t r = rFirst + first; r < rFirst + first + count; ++r) {
                    const std::int64_t s = step - 2 * r;
                    const int y = o.oy + static_cast<int>(r);
                    const int xBegin = o.ox + static_cast<int>(s * strip);
                    const int xEnd = std::min(xBegin + strip, o.ox + o.nx);
                    for (int x = xBegin; x < xEnd; ++x)
                        VisitTile(image, threshold, stride, x, y, size);
                }
#pragma omp barrier
            }
        }
    }
}

}  // namespace

void BNRImage(unsigned short* image, unsigned short threshold, int width, int height, int size) {
    if (size <= 2) return;
    // Origins x < width - size and y < height - size: the last row and column are never read.
    const std::int64_t nx = std::int64_t{width} - size;
    const std::int64_t ny = std::int64_t{height} - size;
    if (nx <= 0 || ny <= 0) return;
    VisitTiles(image, threshold, width, size, {0, 0, static_cast<int>(nx), static_cast<int>(ny)});
}

void BNRImageArea(unsigned short* image, unsigned short threshold, int width, int height, int size,
                  int* x0, int* y0, int* x1, int* y1) {
    if (size <= 2) return;
    // 64 bits, so that no area, however far out, overflows.
    const std::int64_t ax0 = *x0;
    const std::int64_t ay0 = *y0;
    const std::int64_t ax1 = *x1;
    const std::int64_t ay1 = *y1;
    // An area that fits inside one tile's interior is left alone.
    if (ax1 - ax0 + 2 < size && ay1 - ay0 + 2 < size) return;
    const std::int64_t left = ax0 > 0 ? ax0 - 1 : ax0;
    const std::int64_t top = ay0 > 0 ? ay0 - 1 : ay0;
    const std::int64_t right = ax1 < width ? ax1 + 1 : ax1;
    const std::int64_t bottom = ay1 < height ? ay1 + 1 : ay1;
    // Origins whose tile would start before the image or reach past it are skipped; as they
    // lie on the edges of the rectangle of origins, the rest is a rectangle again, visited in
    // the same order.
    const std::int64_t ox = std::max<std::int64_t>(left, 0);
    const std::int64_t oy = std::max<std::int64_t>(top, 0);
    const std::int64_t ex = std::min<std::int64_t>(right, std::int64_t{width} - size + 1);
    const std::int64_t ey = std::min<std::int64_t>(bottom, std::int64_t{height} - size + 1);
    if (ex <= ox || ey <= oy) return;
    VisitTiles(image, threshold, width, size,
               {static_cast<int>(ox), static_cast<int>(oy), static_cast<int>(ex - ox),
                static_cast<int>(ey - oy)});
}
