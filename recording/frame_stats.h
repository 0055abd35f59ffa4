// The statistics of each frame of a recording, and the rules that leave frames out for them.
//
// A fold measures the frames it reads when a run asks for it (recording/fold_frames.h): the
// mean, minimum and maximum of each frame's samples as read from the file, before a dark is
// subtracted, so that they are in the recording's own units whatever the calibration. A
// frame left out of the stack counts as if it were not in the file.
#ifndef SERFOLD_RECORDING_FRAME_STATS_H
#define SERFOLD_RECORDING_FRAME_STATS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

struct FrameStats {
    std::uint64_t sum = 0;  // of the frame's samples, exact
    double mean = 0;        // sum / samples, in double precision
    unsigned short min = 0;
    unsigned short max = 0;
    bool used = true;  // folded into the stack
};

// The median of the frames' means (the mean of the two middle ones for an even count); 0
// for no frames.
double MedianOfMeans(const std::vector<FrameStats>& frames);

// Marks the frames left out: those whose mean exceeds maxMean, and those whose mean exceeds
// rejectBright times the median of the means of all the frames; the others stay as they
// were.
void LeaveOutBrightFrames(std::vector<FrameStats>* frames, std::optional<double> maxMean,
                          std::optional<double> rejectBright);

// The number of frames used.
std::int32_t FramesUsed(const std::vector<FrameStats>& frames);

#endif
