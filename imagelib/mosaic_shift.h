// Sub-pixel shifts of a frame that keep a Bayer mosaic a mosaic.
//
// A colour sensor records one colour per sample, repeating a 2 x 2 cell: the samples whose
// column and row have given parities form one plane of one colour. A shift must not mix
// colours, so each plane is resampled from its own samples only: the sample at (x, y) takes
// its value from the samples of its own plane around (x - sx, y - sy), that is from columns
// x + period * k and rows y + period * j, where the period is 2 on a mosaic and 1 on a mono
// sensor. Because every plane sees the same fraction of its own spacing, the resampling is one
// separable filter of 4 taps `period` samples apart, the same for every sample of the frame.
//
// The taps are Catmull-Rom's cubic (the Keys kernel with a = -1/2): it reproduces a constant,
// a ramp and a parabola exactly, passes a whole-sample shift through unchanged and keeps more
// of a plane's fine detail than linear interpolation, whose averaging of two neighbours at
// half a sample is a low-pass filter (measured in bench/align_quality.cpp); it overshoots by at
// most 1/8 of a step, clamped to 0 to 65535. Linear interpolation (2 taps) is kept for that
// comparison.
//
// Arithmetic: a shift is a whole number of 1/64 pixel (kShiftSteps); the weights are integers
// (the horizontal ones in units of 2^-14, the vertical ones of 2^-13, each set summing to one
// exactly), the horizontal pass keeps halves of a sample in 32 bits, and the vertical pass
// rounds to the nearest sample (halves up): within about 1e-4 of full scale of the exact
// interpolation. Everything is integer, so the result is the same
// at every thread count, with any compiler flags and on every machine. A tap that falls
// outside the frame takes the nearest sample of its own plane at the edge (the edge repeats).
//
// These run on the calling thread; the caller splits rows among threads (the rows of the
// result depend only on the source rows that ShiftSourceRows names).
#ifndef SERFOLD_IMAGELIB_MOSAIC_SHIFT_H
#define SERFOLD_IMAGELIB_MOSAIC_SHIFT_H

#include <cstdint>

// Steps of a shift per pixel.
constexpr int kShiftSteps = 64;

enum class ShiftKernel { kCubic, kLinear };

struct MosaicShift {
    int period = 2;      // 2 on a Bayer mosaic, 1 on a mono sensor
    std::int32_t x = 0;  // in 1/kShiftSteps pixel; positive moves the content right
    std::int32_t y = 0;  // and down
    ShiftKernel kernel = ShiftKernel::kCubic;
};

// The shift of `pixels` rounded to the nearest step (halves away from 0), limited to
// +-2^24 pixels (far past any frame, where every tap is at the edge anyway).
std::int32_t ShiftStepsOf(double pixels);

// The source rows that rows first .. first + count - 1 of the shifted frame need, as
// *sourceFirst and *sourceCount (at least 1 row, inside 0 .. height - 1). count >= 1.
void ShiftSourceRows(int height, const MosaicShift& shift, int first, int count, int* sourceFirst,
                     int* sourceCount);

// Rows first .. first + count - 1 of the shifted frame into dst (count x width samples), from
// `source`, which holds the frame's rows sourceFirst .. sourceFirst + sourceCount - 1 (those
// that ShiftSourceRows names, or more). scratch holds sourceCount x width 32-bit values.
void ShiftRows(unsigned short* dst, const unsigned short* source, int sourceFirst, int sourceCount,
               int width, int height, const MosaicShift& shift, int first, int count,
               std::int32_t* scratch);

// The whole width x height frame shifted, src into dst (which do not overlap); scratch holds
// width x height 32-bit values.
void ShiftImage(unsigned short* dst, const unsigned short* src, int width, int height,
                const MosaicShift& shift, std::int32_t* scratch);

#endif
