// imagelib: parallel per-sample operations on 16-bit images.
//
// An image is a plain buffer of width x height unsigned 16-bit samples in host byte order,
// row-major with no gap between rows: the sample of column x and row y is element
// y * width + x. Every operation takes the buffer it writes first, then any source buffers,
// then width and height (signed 32-bit, width first), then its own arguments. The caller
// owns every buffer; no operation allocates, frees or keeps a buffer, and the library has
// no state of its own.
//
// Parallel loop scheme: each operation opens an OpenMP parallel region of the runtime's
// default team size and divides the rows among its members by the block rule (member k of
// t takes q + 1 rows from k * (q + 1) when k < r, else q rows from k * q + r, with
// q = n / t and r = n % t). For every row it opens a nested region and divides the columns
// the same way. When nesting is inactive, the thread that owns a row takes the whole row.
// The library never sets team sizes or nesting; every result is the same at any thread
// count and with nesting active or inactive. A call returns when the whole image is done.
//
// Nothing is validated and nothing is reported: buffers hold at least width x height
// samples, source and destination are the same buffer or do not overlap, and
// (height - 1) * width fits in a signed 32-bit integer. A width or height of 0 or less
// touches no sample. Rectangles and coordinates are confined to the image: the part of a
// rectangle outside it contributes nothing, so no call reads or writes outside the buffer.
// A sample is "above" a threshold when it is strictly greater; statistics of an empty set
// come out as NaN.
#ifndef SERFOLD_IMAGELIB_IMAGELIB_H
#define SERFOLD_IMAGELIB_IMAGELIB_H

#include <cstddef>

// ---- The block rule ----------------------------------------------------------------------

// The block of n iterations that member `member` of a team of `members` takes: the first
// r = n % members members take q + 1 = n / members + 1 consecutive iterations, the others q,
// in the order of the member numbers. For n <= 0 the block is empty.
inline void BlockOf(int n, int members, int member, int* first, int* count) {
    if (n <= 0) {
        *first = 0;
        *count = 0;
        return;
    }
    const int q = n / members;
    const int r = n % members;
    if (member < r) {
        *count = q + 1;
        *first = member * (q + 1);
    } else {
        *count = q;
        *first = member * q + r;
    }
}

// ---- Fill and stacking operators ---------------------------------------------------------
//
// The stacking operators share one signature, (accumulator, frame, width, height, frame
// index), so that a run can hold the selected one in a function pointer. The accumulator is
// updated in place; the frame is only read and may be overwritten once the call returns.
// Their per-sample rules are StackSpan's, the same that the run's frame fold applies.

// Sets every sample of buf to value.
void InitImage(unsigned short* buf, int width, int height, unsigned short value);

// Per-sample maximum: acc[i] = max(acc[i], frame[i]). The frame index is ignored.
void SLImage(unsigned short* acc, unsigned short* frame, int width, int height, int index);

// Per-sample minimum: acc[i] = min(acc[i], frame[i]). The frame index is ignored.
void SDImage(unsigned short* acc, unsigned short* frame, int width, int height, int index);

// Running average over the frame index n >= 0: acc[i] = (n * acc[i] + frame[i]) / (n + 1),
// truncated. Frame 0 replaces whatever acc held. Each frame folds into the already truncated
// average, so frames 3, 0, 0 give 0 although their mean is 1. The quotient is exact for every
// index, also beyond 32767 where n * acc + frame leaves the signed 32-bit range.
void AvrImage(unsigned short* acc, unsigned short* frame, int width, int height, int index);

// ---- Stacking modes ----------------------------------------------------------------------
//
// A stacking mode names one of the three rules above, with the accumulator's initial value
// that makes a stack of N >= 1 frames the maximum, the minimum or the running average of
// those frames.

enum class StackMode { kMax, kMin, kAverage };

// The mode that a mode text selects: exactly "sl" the maximum, exactly "sd" the minimum,
// any other text (avr included) the running average.
StackMode StackModeFromText(const char* text);

// The mode's own text: "sl", "sd" or "avr" (what a standard FITS file's STACKMOD card says).
const char* StackModeName(StackMode mode);

// The accumulator's initial value: 0 for the maximum and the average, 65535 for the minimum.
unsigned short StackInitialValue(StackMode mode);

// The stacking operator of the mode: SLImage, SDImage or AvrImage.
using StackOperator = void (*)(unsigned short*, unsigned short*, int, int, int);
StackOperator StackOperatorOf(StackMode mode);

// The mode's per-sample rule on n consecutive samples, on the calling thread: acc[i] takes
// frame[i] in, with `index` the frame index of the average (ignored by the others). The
// average needs no division per sample, and all three use the machine's vector units. acc
// and frame are the same memory or do not overlap.
void StackSpan(StackMode mode, unsigned short* acc, const unsigned short* frame, std::size_t n,
               int index);

// ---- Bayer white balance -----------------------------------------------------------------

// In-place fixed white balance for a mosaic whose top-left 2 x 2 cell is red, green over
// green, blue: every sample at an even column or an even row is halved (rounded down); the
// blue samples (odd column and odd row) stay unchanged.
void WBImageRG(unsigned short* image, int width, int height);

// ---- Pixel arithmetic --------------------------------------------------------------------
//
// Differences never wrap: every result lies between 0 and 65535. The fifth integer of
// SubImage, AbsImage and CopyImage is ignored; it gives them the stacking signature.

// Saturating difference in place: a[i] = a[i] - b[i] when a[i] > b[i], else 0.
void SubImage(unsigned short* a, unsigned short* b, int width, int height, int unused);

// Absolute difference in place: a[i] = |a[i] - b[i]|.
void AbsImage(unsigned short* a, unsigned short* b, int width, int height, int unused);

// Copy: dst[i] = src[i].
void CopyImage(unsigned short* dst, unsigned short* src, int width, int height, int unused);

// dst[i] = |a[i] - b[i]| when absolute is non-zero, else the saturating difference a - b.
// a and b are left unchanged unless one of them is dst.
void DifImage(unsigned short* dst, unsigned short* a, unsigned short* b, int width, int height,
              int absolute);

// True when the sample at column x, row y is above threshold; false for coordinates
// outside the image. Runs on the calling thread.
bool GetPix(unsigned short* buf, unsigned short threshold, int width, int height, int x, int y);

// ---- Threshold maps and counts -----------------------------------------------------------
//
// A two-level map holds 65535 where the sample was above the threshold and 0 elsewhere. The
// fraction returned is the count above the threshold divided by width * height, both in
// single precision (NaN when width * height is 0). The count is exact at every thread count.

// Turns the whole image into its two-level map; returns the fraction above threshold.
float BinzImage(unsigned short* buf, unsigned short threshold, int width, int height);

// Two-level map of the columns *x0 .. *x1 - 1 of the rows *y0 .. *y1 - 1 (end bounds
// exclusive), clipped to the image; samples outside stay unchanged. The bounds are only read.
void BinzImageArea(unsigned short* buf, unsigned short threshold, int width, int height, int* x0,
                   int* y0, int* x1, int* y1);

// The fraction of samples above threshold; the image is not changed.
float CountImage(unsigned short* buf, unsigned short threshold, int width, int height);

// ---- Spot statistics ---------------------------------------------------------------------
//
// These measure the samples above a threshold and only read the image. The bounding box is
// inclusive (min x, min y, max x, max y) and reads (width, height, 0, 0) when no sample is
// above. The centroid is the mean column and row; the spread is the population standard
// deviation of the columns and rows, taken around the means in a second pass. Count and
// coordinate sums are 64-bit, so the box and the means are exact for any image and at any
// thread count; only the last bits of the spreads depend on the order of their additions.
// No sample above gives NaN means and spreads.

// Bounding box of the samples above threshold.
void MaxMinImage(unsigned short* image, unsigned short threshold, int width, int height, int* minx,
                 int* miny, int* maxx, int* maxy);

// Centroid and spread of the samples above threshold.
void SDeviImage(unsigned short* image, unsigned short threshold, int width, int height,
                double* meanx, double* meany, double* sdevx, double* sdevy);

// Centroid, spread and bounding box in one call.
void SDeviMaxImage(unsigned short* image, unsigned short threshold, int width, int height,
                   double* meanx, double* meany, double* sdevx, double* sdevy, int* minx, int* miny,
                   int* maxx, int* maxy);

// As SDeviMaxImage, counting only columns *minx .. *maxx of rows *miny .. *maxy (inclusive),
// clipped to the image. The four int pointers carry that area in and the bounding box out,
// so the box of one call can serve as the area of the next; an empty area gives the empty
// box (width, height, 0, 0).
void SDeviMaxImageArea(unsigned short* image, unsigned short threshold, int width, int height,
                       double* meanx, double* meany, double* sdevx, double* sdevy, int* minx,
                       int* miny, int* maxx, int* maxy);

// ---- Noise removal -----------------------------------------------------------------------

// Replaces each inner sample above threshold whose four direct neighbours all lie below it
// by its left neighbour. The outermost rows and columns never change.
void NRImage(unsigned short* image, unsigned short threshold, int width, int height);

// Moves a size x size tile over the image one sample at a time, row by row; wherever no
// sample of the tile's border lies above threshold, its interior is set to 0. Tile origins
// are x < width - size and y < height - size. Each tile sees the clearings of the tiles
// before it: the result is that of one thread visiting them in order, at any thread count.
// A size of 2 or less changes nothing.
void BNRImage(unsigned short* image, unsigned short threshold, int width, int height, int size);

// As BNRImage, for the tile origins of the area *x0, *y0, *x1, *y1 (inclusive bounds, as a
// bounding box gives them) widened by one sample on each side that has room. Does nothing
// when the area would fit inside one tile's interior. Origins whose tile would start before
// the image or reach past it are skipped. The bounds are only read.
void BNRImageArea(unsigned short* image, unsigned short threshold, int width, int height, int size,
                  int* x0, int* y0, int* x1, int* y1);

#endif
