// Folding a recording's frames into its stack straight from the file.
//
// This is the run's innermost loop. Reading a frame on one thread and folding it with the
// team of an image operation moves every sample between cores and meets at a barrier per
// frame, so it gets slower with more threads and collapses when other processes hold a few
// cores. Here one OpenMP team of the runtime's default size works on the whole recording:
// member k owns the rows that the block rule of imagelib gives it, for every frame. It reads
// its rows of each frame with pread, a piece of about 128 KiB at a time, into the first rows
// of its own share of the frame buffer, and folds the piece into its rows of the stack with
// the mode's per-sample rule (StackSpan) while the piece is still in its core's cache. The
// members meet once, when the last frame is done.
//
// Every per-sample rule reads and writes only its own sample, so the stack ends up exactly
// as InitImage followed by the mode's operator on each whole frame in file order would leave
// it, at every thread count.
#ifndef SERFOLD_RECORDING_FOLD_FRAMES_H
#define SERFOLD_RECORDING_FOLD_FRAMES_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "fileio/status.h"
#include "imagelib/imagelib.h"
#include "imagelib/sigma_clip.h"
#include "recording/frame_stats.h"
#include "ser/ser_file.h"

// What a fold reports and obeys while it runs.
struct FoldHooks {
    // Called on the calling thread, which folds a band of rows like every member, each time
    // that band has been folded for one more frame, with the frames done.
    std::function<void(std::int64_t done)> progress;
    // When it holds a value other than 0, the fold stops at the next piece of a frame.
    const std::atomic<int>* stop = nullptr;
};

// Fills acc (width x height samples) with the mode's initial value, then folds frames
// 0 .. frameCount - 1 into it with the mode's rule and the frame indices 0, 1, 2 and so on.
// frame (width x height samples) is the landing place of the samples read, widened to
// host-order 16 bits; it holds no particular frame afterwards. Fails with kReadError "image
// read error" when a frame is cut short or a read fails, and with kInterrupted when the
// hooks' stop flag was raised; the stack is then partly folded and is not to be used.
Status FoldFrames(const FrameLayout& layout, StackMode mode, unsigned short* frame,
                  unsigned short* acc, const FoldHooks& hooks = {});

// ---- The fold with calibration and frame rejection ---------------------------------------
//
// What a fold may do beyond the mode's rule, each applied to a piece while it is in the
// core's cache (imagelib/stack_rules.h, sample_statistics.h and sigma_clip.h): measure each
// frame (FrameStats, of the samples as read), subtract a master dark, keep the per-sample
// minimum, leave frames out, and clip by kappa-sigma. A plan that asks for none of it is
// FoldFrames itself, the same loop at the same speed. The stack is the same at every thread
// count, and a frame left out counts as if it were not in the file: the average's frame
// index counts the frames folded.
//
// - With `maxMean`, a frame counts only once its mean is known, which all members' rows
//   make up. Each member folds its rows of a frame as it reads them, in the core's cache,
//   into a second stack (a buffer of the frame's size taken for the fold, and one more for
//   the minimum) that becomes the stack once the frame's decision stands; rows read before
//   that wait in `frame` and in up to 7 more frame-sized buffers
//   (recording/fold_after_means.h).
// - With `sigma`, the samples of each piece of a member's rows (128 KiB of the file) are
//   taken through both passes over all frames before the next piece, so each frame is read
//   twice, in pieces (recording/fold_clipped.h). The mode must be the average.
// - `known` carries statistics measured before the fold (MeasureFrames) with the frames to
//   leave out; the fold then measures nothing again and reads no frame it leaves out. With
//   `known` or `sigma`, `maxMean` is decided on the frames' means before the fold (with
//   `sigma` alone, by a pass of MeasureFrames first).
struct FoldPlan {
    StackMode mode = StackMode::kAverage;
    // width x height samples subtracted from every frame (SubtractDarkSpan) before it is
    // folded; null for none.
    const unsigned short* dark = nullptr;
    // Measure every frame into FoldResult::frames.
    bool measure = false;
    // Frames whose mean exceeds this are left out (they are measured as they are read).
    std::optional<double> maxMean;
    // Statistics of every frame measured before, with `used` false for the frames to leave
    // out; null when there are none. Holds frameCount entries.
    const std::vector<FrameStats>* known = nullptr;
    // width x height samples that receive the per-sample minimum of the frames folded (after
    // the dark); null for none.
    unsigned short* minimum = nullptr;
    // The kappa-sigma clipped average (imagelib/sigma_clip.h) in place of the mode's rule.
    std::optional<Kappa> sigma;
};

struct FoldResult {
    // The statistics of every frame, when the plan measures or knows them; else empty.
    std::vector<FrameStats> frames;
    // The frames folded into the stack.
    std::int32_t used = 0;
};

// True when the plan asks for nothing beyond the mode's rule.
bool IsPlainFold(const FoldPlan& plan);

// The frame-sized memory that a fold with maxMean takes beside the stack (its second stack,
// the minimum's, and the rows that wait for a decision), kept from one fold to the next, as
// the run keeps its two buffers, so that a run of recordings of one size does not obtain and
// fault it in anew for each.
class FoldScratch {
public:
    // Buffer `slot` (0 to 2) with room for at least `samples` samples, its contents
    // undefined; null when the memory cannot be obtained (what it held before is kept then).
    unsigned short* Get(int slot, std::size_t samples);

private:
    std::unique_ptr<unsigned short[]> buffers_[3];
    std::size_t sizes_[3] = {0, 0, 0};
};

// Fills acc with the mode's initial value and folds the frames into it as `plan` says; the
// arguments are those of FoldFrames, and it fails as FoldFrames does, or with kNoMemory when
// the second stack of a fold with maxMean cannot be obtained. `scratch`, when given, holds
// that memory across folds; without it the fold takes its own.
Status FoldFramesPlanned(const FrameLayout& layout, const FoldPlan& plan, unsigned short* frame,
                         unsigned short* acc, FoldResult* result, const FoldHooks& hooks = {},
                         FoldScratch* scratch = nullptr);

// Reads every frame once and measures it into `frames` (frameCount entries, all used);
// `frame` is the landing place of the samples read. Fails as FoldFrames does.
Status MeasureFrames(const FrameLayout& layout, unsigned short* frame,
                     std::vector<FrameStats>* frames, const FoldHooks& hooks = {});

#endif
