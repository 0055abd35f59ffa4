// The luminance of a frame's 2 x 2 cells, and the sharpness measured on it.
//
// A Bayer mosaic repeats a 2 x 2 cell of red, two greens and blue, so a sample's value says as
// much about its colour as about the scene: a sharpness or a position measured on the samples
// themselves would count the mosaic as detail. The sum of a cell's four samples is a
// luminance free of the pattern, at half the resolution; its averaging of four samples also
// halves the noise. The frame selection and the alignment measure on it (mono frames too, where
// it is a 2 x 2 binning). Cell (i, j) covers columns 2i, 2i + 1 and rows 2j, 2j + 1; an odd
// last column or row belongs to no cell.
//
// The sharpness of a frame is the mean square of the Laplacian of its cells,
// 4 c(i, j) - c(i - 1, j) - c(i + 1, j) - c(i, j - 1) - c(i, j + 1), over the cells that have
// all four neighbours: the energy of the finest detail that the cells keep, which seeing
// blurs away. Noise adds the same amount to every frame of a recording, so the order of the
// frames is that of their detail. The sum is exact (integers) and rounded to double once, so
// the score is the same at any thread count and on any machine.
//
// These run on the calling thread.
#ifndef SERFOLD_IMAGELIB_CELL_LUMINANCE_H
#define SERFOLD_IMAGELIB_CELL_LUMINANCE_H

// The cells of one pair of rows: cells[i] = (top[2i] + top[2i + 1] + bottom[2i] +
// bottom[2i + 1] + half) >> shift, half = 2^(shift - 1) (0 for shift 0), for i < cellWidth.
// Shift 0 keeps the sum (8-bit samples: at most 1020), 2 the rounded mean (16-bit samples).
void CellLuminanceRow(unsigned short* cells, const unsigned short* top,
                      const unsigned short* bottom, int cellWidth, int shift);

// The shift that keeps the cells of samples of `bytesPerSample` (1 or 2) within 16 bits.
inline int CellShiftOf(int bytesPerSample) {
    return bytesPerSample == 1 ? 0 : 2;
}

// The mean square Laplacian of the cellWidth x cellHeight cell image; 0 when it has no cell
// with four neighbours (fewer than 3 cells in either direction).
double CellSharpness(const unsigned short* cells, int cellWidth, int cellHeight);

#endif
