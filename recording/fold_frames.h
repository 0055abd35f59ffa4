// Folding a recording's frames into the accumulator straight from the file.
//
// This is the run's innermost loop. Reading a frame on one thread and folding it with the
// team of an image operation moves every sample between cores and meets at a barrier per
// frame, so it gets slower with more threads and collapses when other processes hold a few
// cores. Here one OpenMP team of the runtime's default size works on the whole recording:
// member k owns the rows that the block rule of imagelib gives it, for every frame. It reads
// its rows of each frame with pread, a piece of about 128 KiB at a time, into the first rows
// of its own share of the frame buffer, and folds the piece into its rows of the accumulator
// while the piece is still in its core's cache. The members meet once, when the last frame
// is done.
//
// Every per-sample rule of the stacking operators reads and writes only its own sample, so
// the accumulator ends up exactly as InitImage followed by the operator on each whole frame
// in file order would leave it, at every thread count.
#ifndef SERFOLD_RECORDING_FOLD_FRAMES_H
#define SERFOLD_RECORDING_FOLD_FRAMES_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "recording/run_state.h"

// Where the frames of a recording lie in its open file and how its samples are stored.
struct FrameLayout {
    int fd = -1;                  // the recording, open for reading; only pread is used
    off_t firstFrame = 0;         // byte offset of frame 0
    int width = 0;                // samples per row, at least 1
    int height = 0;               // rows per frame, at least 1
    bool oneByte = false;         // one byte a sample (depth 1 to 8), else two, little-endian
    std::int32_t frameCount = 0;  // frames to fold; 0 or less folds none
};

// Fills acc (width x height samples) with init, then folds frames 0 .. frameCount - 1 into it
// with op and the frame indices 0, 1, 2 and so on. frame (width x height samples) is the
// landing place of the samples read, widened to host-order 16 bits; it holds no particular
// frame afterwards. SLImage, SDImage and AvrImage are folded by the team described above; any
// other operator is called on each whole frame in turn, read into frame by the calling
// thread. Returns false when a frame is cut short or a read fails; the accumulator is then
// partly folded and is not to be used. When given, progress(done) is called on the calling
// thread, which folds a band of rows like every member, each time that band has been folded
// for one more frame.
bool FoldFrames(const FrameLayout& layout, StackOperator op, unsigned short init,
                unsigned short* frame, unsigned short* acc,
                void (*progress)(std::int64_t done) = nullptr);

// The average's per-sample rule as FoldFrames applies it: acc[i] becomes
// (index * acc[i] + frame[i]) / (index + 1), truncated, for i < n, exactly as AvrImage
// computes it for every index >= 0, without a division per sample.
void FoldAverageSamples(unsigned short* acc, const unsigned short* frame, std::size_t n, int index);

#endif
