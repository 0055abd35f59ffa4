#include "imagelib/cell_luminance.h"

#include <cstddef>
#include <cstdint>

#include "imagelib/kernel_target.h"

namespace {

// The square Laplacians of the interior cells of one row, summed exactly: each is below
// 2^36 and a row holds fewer than 2^15 cells.
SERFOLD_KERNEL
std::uint64_t RowEnergy(const unsigned short* up, const unsigned short* row,
                        const unsigned short* down, int cellWidth) {
    std::uint64_t sum = 0;
    for (int i = 1; i + 1 < cellWidth; ++i) {
        const std::int32_t l =
            4 * static_cast<std::int32_t>(row[i]) - row[i - 1] - row[i + 1] - up[i] - down[i];
        sum += static_cast<std::uint64_t>(static_cast<std::int64_t>(l) * l);
    }
    return sum;
}

// The kernel of CellLuminanceRow: machine-specific forms are internal, the public function
// one plain call (a public multi-versioned function does not link alike with every compiler).
SERFOLD_KERNEL
void CellLuminanceKernel(unsigned short* cells, const unsigned short* top,
                         const unsigned short* bottom, int cellWidth, int shift) {
    const std::uint32_t half = shift > 0 ? 1u << (shift - 1) : 0u;
    for (int i = 0; i < cellWidth; ++i) {
        const std::uint32_t s = static_cast<std::uint32_t>(top[2 * i]) + top[2 * i + 1] +
                                bottom[2 * i] + bottom[2 * i + 1];
        cells[i] = static_cast<unsigned short>((s + half) >> shift);
    }
}

}  // namespace

void CellLuminanceRow(unsigned short* cells, const unsigned short* top,
                      const unsigned short* bottom, int cellWidth, int shift) {
    CellLuminanceKernel(cells, top, bottom, cellWidth, shift);
}

double CellSharpness(const unsigned short* cells, int cellWidth, int cellHeight) {
    if (cellWidth < 3 || cellHeight < 3) return 0.0;
    const auto w = static_cast<std::size_t>(cellWidth);
    unsigned __int128 total = 0;
    for (int j = 1; j + 1 < cellHeight; ++j) {
        const unsigned short* row = cells + static_cast<std::size_t>(j) * w;
        total += RowEnergy(row - w, row, row + w, cellWidth);
    }
    const double count = static_cast<double>(cellWidth - 2) * static_cast<double>(cellHeight - 2);
    return static_cast<double>(total) / count;
}
