// Folding frames that each move by their own sub-pixel shift into a recording's stack.
//
// The fold of an aligned recording: every frame listed is read, its dark subtracted and its
// hot pixels mended where the sensor has them, then shifted onto the reference
// (imagelib/mosaic_shift.h, each colour from its own samples) and folded with the mode's rule
// or the kappa-sigma clip. As in the plain fold (fold_frames.h), one OpenMP team works on the
// whole recording and member k owns the rows that the block rule gives it; since a frame moves
// as a whole, the rows a member's piece needs are its own rows moved by the frame's shift and
// a few more for the interpolation's taps, which it reads itself with pread, so members never
// wait for one another. The frames are folded in the order listed, with frame indices 0, 1,
// 2 ...; every rule is integer, so the stack is the same at every thread count.
//
// Memory beside the stack: per member, a piece of about 128 KiB of the frame's rows plus 10
// rows, the same in 32-bit values for the interpolation, and the piece shifted; with the
// kappa-sigma clip, four shifted pieces and the piece's sums (as in fold_frames.h).
#ifndef SERFOLD_RECORDING_SHIFTED_FOLD_H
#define SERFOLD_RECORDING_SHIFTED_FOLD_H

#include <cstdint>
#include <optional>
#include <vector>

#include "fileio/status.h"
#include "imagelib/hot_pixels.h"
#include "imagelib/imagelib.h"
#include "imagelib/mosaic_shift.h"
#include "imagelib/sigma_clip.h"
#include "recording/fold_frames.h"
#include "ser/ser_file.h"

// A frame of the recording and the shift that puts it onto the reference, in steps of
// 1/kShiftSteps pixel.
struct ShiftedFrame {
    std::int32_t index = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
};

struct ShiftedFoldPlan {
    StackMode mode = StackMode::kAverage;
    int period = 2;  // 2 on a Bayer mosaic, 1 on a mono sensor
    ShiftKernel kernel = ShiftKernel::kCubic;
    // width x height samples subtracted from every frame before it is shifted; null for none.
    const unsigned short* dark = nullptr;
    // Pixels of the sensor mended in every frame before it is shifted (the rule of
    // imagelib/hot_pixels.h, `period` samples away); null for none.
    const std::vector<PixelPosition>* hotPixels = nullptr;
    // The kappa-sigma clipped average of the shifted values in place of the mode's rule.
    std::optional<Kappa> sigma;
};

// Fills acc (width x height) with the mode's initial value and folds the listed frames into it,
// each shifted by its own shift. Fails with kReadError "image read error" when a frame is cut
// short or a read fails, kInterrupted when the hooks' stop flag was raised (the stack is then
// not to be used), and kNoMemory when the members' pieces cannot be obtained. The hooks'
// progress receives the number of frames folded.
Status FoldShiftedFrames(const FrameLayout& layout, const ShiftedFoldPlan& plan,
                         const std::vector<ShiftedFrame>& frames, unsigned short* acc,
                         const FoldHooks& hooks = {});

#endif
