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
#include <cstdint>
#include <functional>

#include "fileio/status.h"
#include "imagelib/imagelib.h"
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

#endif
