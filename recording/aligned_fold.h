// The sharpest frames of a recording, aligned onto one another and folded: the stack of a
// planetary or lunar recording, whose object wanders over the frames and whose frames are
// sharp only now and then.
//
// FoldAligned is the one entry point. It goes through the recording in three steps:
//
// 1. The selection pass reads every frame once, each frame by one member of an OpenMP team
//    (frames handed out as members become free), and measures it: its statistics as read
//    (FrameStats, before the dark), its sharpness on the cell luminance after the dark
//    (imagelib/cell_luminance.h) and, to align on a disc, the disc's position
//    (disc_position.h). The frames left out for their mean (--max-mean, --reject-bright) are
//    marked, and of the others the sharpest `bestPercent` % are kept, at least one (ties go
//    to the earlier frame).
// 2. The alignment: each frame kept gets the shift that puts it onto the reference, the
//    sharpest frame kept. On a disc, the difference of the disc positions; on a surface, the
//    offset of its cells against a reference made of the sharpest frames kept (up to 8, one
//    in ten of those kept: each measured against the sharpest alone and added at its offset),
//    read again and measured frame by frame as in step 1 (surface_shift.h). A frame whose
//    shift cannot be measured (no disc, the disc at the frame's edge, a correlation below
//    kMinCorrelation, too little overlap) is left out and counted.
// 3. The fold of the frames aligned, in file order, each shifted onto the reference
//    (shifted_fold.h), with the dark and the hot pixels of the sensor taken out of each frame
//    before it moves and the kappa-sigma clip, if asked for, on the shifted values.
// Without alignment, step 3 is the plain fold of the frames kept (fold_frames.h, with
// `known` statistics), and hot pixels are mended in the stack afterwards as for any fold.
//
// Every measure is integer or plain double arithmetic in a fixed order, each frame measured by
// one thread whole, and the fold's rules are integer: the stack, the scores and the shifts are
// the same at every thread count.
//
// Memory beside the run's stack: a few hundred bytes per frame for the results; per member of
// the team the frame's cells (a quarter of a frame of 16-bit samples) and a piece of 128 KiB of
// rows; on a surface the reference window (at most 128 x 128 cells, in doubles) and its
// spectrum; and the shifted fold's pieces (shifted_fold.h). No frame is held beyond the one each
// member works on: at 1920 x 1080 about 2 MB per member, whatever the recording's length
// (bench/align_quality memory measures it).
#ifndef SERFOLD_RECORDING_ALIGNED_FOLD_H
#define SERFOLD_RECORDING_ALIGNED_FOLD_H

#include <cstdint>
#include <optional>
#include <vector>

#include "fileio/status.h"
#include "imagelib/hot_pixels.h"
#include "imagelib/imagelib.h"
#include "imagelib/mosaic_shift.h"
#include "imagelib/sigma_clip.h"
#include "recording/fold_frames.h"
#include "recording/frame_stats.h"
#include "recording/quality_options.h"
#include "ser/ser_file.h"

struct AlignPlan {
    StackMode mode = StackMode::kAverage;
    int bestPercent = 100;  // 1 to 100: the share of the frames kept, sharpest first
    AlignMethod method = AlignMethod::kNone;
    int period = 2;  // 2 on a Bayer mosaic, 1 on a mono sensor
    ShiftKernel kernel = ShiftKernel::kCubic;
    // width x height samples subtracted from every frame before it is measured and shifted.
    const unsigned short* dark = nullptr;
    // Frames left out for their mean before the selection (frame_stats.h).
    std::optional<double> maxMean;
    std::optional<double> rejectBright;
    // The kappa-sigma clipped average in place of the mode's rule.
    std::optional<Kappa> sigma;
    // Pixels of the sensor mended in every frame before it is measured and shifted; with
    // alignment only (without, the stack is mended after the fold, as for any fold). They
    // come from a list or a dark: the minimum of a planetary recording's frames holds the
    // planet, which moves by only a few pixels, and would find it hot.
    const std::vector<PixelPosition>* hotPixels = nullptr;
    // Without alignment: width x height samples that receive the per-sample minimum of the
    // frames folded (after the dark), as FoldPlan's; null for none. Ignored with alignment.
    unsigned short* minimum = nullptr;
};

// Why a frame kept for its sharpness was not folded.
enum class AlignFinding {
    kAligned,         // measured and folded (also every frame kept without alignment)
    kNotKept,         // left out for its mean, or not among the sharpest
    kNoDisc,          // nothing stands out of the sky
    kDiscAtEdge,      // the disc reaches the frame's edge
    kLowCorrelation,  // the frame does not match the surface's reference
    kNoOverlap,       // the frame moved too far to compare, or is too small for a window
};

struct FrameAlignment {
    double sharpness = 0;  // the mean square Laplacian of its cells
    AlignFinding finding = AlignFinding::kNotKept;
    double shiftX = 0;  // the shift applied in pixels (a whole number of 1/64), when aligned
    double shiftY = 0;
    double correlation = 0;  // with the surface's reference, when measured on a surface
};

struct AlignResult {
    // Every frame's statistics, `used` true for the frames folded.
    std::vector<FrameStats> frames;
    // Every frame's sharpness, finding and shift.
    std::vector<FrameAlignment> alignment;
    std::int32_t kept = 0;        // frames kept for their sharpness
    std::int32_t used = 0;        // frames folded
    std::int32_t unmeasured = 0;  // frames kept whose shift could not be measured
    std::int32_t reference = -1;  // the frame the others were aligned onto
};

// Measures, selects, aligns and folds the recording's frames into acc (width x height) as
// `plan` says. `frame` is the run's frame buffer (width x height), which the plain fold
// without alignment lands samples in. Fails as FoldFramesPlanned does: kReadError "image read
// error" when a frame is cut short or a read fails, kInterrupted when the hooks' stop flag was
// raised, kNoMemory when the members' buffers cannot be obtained. A recording none of whose
// frames is left ends with status ok, `used` 0 and acc holding the mode's initial value. The
// hooks' progress goes from 0 to frameCount over the three steps.
Status FoldAligned(const FrameLayout& layout, const AlignPlan& plan, unsigned short* frame,
                   unsigned short* acc, AlignResult* result, const FoldHooks& hooks = {});

#endif
