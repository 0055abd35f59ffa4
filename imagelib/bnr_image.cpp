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

// Blocks of the wavefront below: tile rows per block, and values of u = x + (size - 1) * y
// per block. Large enough that a block's work outweighs a barrier, small enough that a wide
// image gives every thread blocks to visit.
constexpr int kBlockRows = 16;
constexpr int kBlockSpan = 256;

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

// Visits the tiles at origins xBegin .. xEnd - 1 of row y, left to right, on one thread.
//
// Once a tile has passed, the next one needs far less: samples only ever fall (to 0), so the
// border that passed is still not above the threshold and the cleared interior is still 0.
// Of the next tile's border, the top and bottom rows but their last sample lie on that border,
// and the left column lies in the previous interior or on that border; only its
// right column is new. Of its interior, all but the last column was cleared already. So after
// a pass the next tile checks one column and clears one column, and both the decisions and
// the image are those of the full check and fill.
void VisitRun(unsigned short* image, unsigned short threshold, std::ptrdiff_t stride, int size,
              int y, int xBegin, int xEnd) {
    unsigned short* top = image + y * stride;
    bool previousPassed = false;
    for (int x = xBegin; x < xEnd; ++x) {
        bool passes = true;
        if (previousPassed) {
            const unsigned short* right = top + x + size - 1;
            for (int j = 0; j < size && passes; ++j)
                passes = right[j * stride] <= threshold;
        } else {
            passes = BorderPasses(image, threshold, stride, x, y, size);
        }
        if (passes) {
            unsigned short* row = top + stride + x + 1;
            if (previousPassed) {
                for (int j = 0; j < size - 2; ++j)
                    row[j * stride + size - 3] = 0;
            } else {
                for (int j = 0; j < size - 2; ++j, row += stride)
                    std::fill_n(row, size - 2, static_cast<unsigned short>(0));
            }
        }
        previousPassed = passes;
    }
}

// Visits the tiles of o with exactly the result of visiting them one after another, row by
// row from the top and left to right in each row (the "sequential order").
//
// Why the parallel order below gives that result. A visit reads only (part of) its tile's
// border and writes only (part of) its interior, and only ever writes 0. Call two tiles A and B
// dependent when the interior of one meets the border of the other. With dx = B.x - A.x and dy =
// B.y - A.y, distinct tiles are dependent exactly when |dx| <= size - 2 and |dy| <= size - 2: for
// 0 < dx <= size - 2 the column B.x of B's border runs through A's interior (for dx < 0 the
// column B.x + size - 1, for dx = 0 a border row of B), while |dx| >= size - 1 or
// |dy| >= size - 1 keeps A's interior clear of B altogether. Two adjacent visits of independent
// tiles can be swapped without changing any check or the final image: neither reads what the
// other writes, and both write only 0. So every order that keeps each dependent pair in the
// sequential order gives the sequential result, since it turns into the sequential order by
// such swaps; and independent tiles visited at the same time share only samples that both of
// them merely read, so they are as good as either order of them.
//
// Give each tile (x, y), counted from the first origin, the skewed column u = x + (size - 1) y.
// If B depends on an earlier A, then B.y >= A.y and B.u > A.u: in one row dx > 0, and for
// dy >= 1, B.u - A.u = dx + (size - 1) dy >= -(size - 2) + (size - 1) = 1. Cut the tiles into
// blocks of kBlockRows rows by kBlockSpan values of u, a block (U, V) holding the tiles with
// U = u / kBlockSpan and V = y / kBlockRows; a dependent pair then lies in blocks
// (U_A, V_A) <= (U_B, V_B) in both coordinates. Blocks are visited in steps U + V = 0, 1, 2 and
// so on, with a barrier between steps, each block by one thread in the sequential order of its
// own tiles. A dependent pair in one block is visited in the sequential order; in different
// blocks, the block of A comes at an earlier step. Two blocks of one step have one coordinate
// larger and the other smaller, so no tile of one depends on a tile of the other: they run
// side by side without ever writing a sample that the other touches.
void VisitTiles(unsigned short* image, unsigned short threshold, int width, int size, Origins o) {
    if (o.nx <= 0 || o.ny <= 0) return;
    const std::ptrdiff_t stride = width;
    const std::int64_t skew = size - 1;
    const std::int64_t nx = o.nx;
    const std::int64_t ny = o.ny;
    const std::int64_t spans = (nx + skew * (ny - 1) + kBlockSpan - 1) / kBlockSpan;
    const std::int64_t bands = (ny + kBlockRows - 1) / kBlockRows;
    auto visitRow = [&](std::int64_t y, std::int64_t xBegin, std::int64_t xEnd) {
        if (xBegin < xEnd)
            VisitRun(image, threshold, stride, size, o.oy + static_cast<int>(y),
                     o.ox + static_cast<int>(xBegin), o.ox + static_cast<int>(xEnd));
    };
    // Whether block (U, V) can hold a tile: its rows' tiles cover u from skew * first row to
    // nx - 1 + skew * last row. Along one step this holds for one run of consecutive V.
    auto mayHoldTiles = [&](std::int64_t U, std::int64_t V) {
        const std::int64_t lastRow = std::min(ny, (V + 1) * kBlockRows) - 1;
        return U * kBlockSpan <= nx - 1 + skew * lastRow &&
               (U + 1) * kBlockSpan > skew * V * kBlockRows;
    };
#pragma omp parallel
    {
        const int members = omp_get_num_threads();
        if (members == 1) {
            for (std::int64_t y = 0; y < ny; ++y)
                visitRow(y, 0, nx);
        } else {
            for (std::int64_t step = 0; step < spans + bands - 1; ++step) {
                std::int64_t vFirst = -1;
                std::int64_t vCount = 0;
                for (std::int64_t V = std::max<std::int64_t>(0, step - spans + 1);
                     V <= std::min(bands - 1, step); ++V) {
                    if (!mayHoldTiles(step - V, V)) continue;
                    if (vFirst < 0) vFirst = V;
                    ++vCount;
                }
                int first = 0;
                int count = 0;
                BlockOf(static_cast<int>(vCount), members, omp_get_thread_num(), &first, &count);
                for (std::int64_t V = vFirst + first; V < vFirst + first + count; ++V) {
                    const std::int64_t U = step - V;
                    for (std::int64_t y = V * kBlockRows; y < std::min(ny, (V + 1) * kBlockRows);
                         ++y)
                        visitRow(y, std::max<std::int64_t>(0, U * kBlockSpan - skew * y),
                                 std::min(nx, (U + 1) * kBlockSpan - skew * y));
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
