// Processing one SER recording of a run: open, fold, outputs.
//
// Each step is callable on its own with the run, so that a benchmark can time them apart
// and a fuzz target can drive them; ProcessRecording runs the three in order, as a run does.
#ifndef SERFOLD_RECORDING_PROCESS_RECORDING_H
#define SERFOLD_RECORDING_PROCESS_RECORDING_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fileio/status.h"
#include "imagelib/bayer.h"
#include "recording/fold_frames.h"
#include "recording/run.h"
#include "ser/ser_file.h"

// A recording that is open, whose header passed the checks and whose trailer was read.
struct OpenedRecording {
    std::string path;
    SerFile file;
    // The trailer's timestamps, one per frame; empty when the file is too short to hold a
    // trailer after its frames (HasSerTrailer), whose last bytes are then frame data, or when
    // they do not fit in memory.
    std::vector<std::int64_t> timestamps;
    // Its Bayer pattern, as the run's options choose it (quality_options.h).
    BayerPattern pattern = BayerPattern::kRGGB;
    // After the fold: each frame's statistics, when the run measures frames, and the count
    // of frames folded.
    FoldResult fold;
    // After the fold, with --hot-pixels=auto: how many hot pixels were found and mended.
    std::optional<std::size_t> hotPixelsFound;
};

// Opens the recording at `path`, checks its header (ser_file.h), chooses its Bayer pattern,
// makes the run's buffers hold its frames and reads its trailer, keeping its timestamps when
// it really has one. Fails with kFailed and the reason when it is refused (also for a colour
// field that --bayer=auto does not know, or a frame size that the run's dark does not have)
// or its buffers cannot be obtained ("cannot allocate buffers for W x H: <why>"), and with
// kReadError "trailer read error" when its trailer is cut short.
Status OpenRecording(Run& run, const std::string& path, OpenedRecording* recording);

// Folds the frames of `recording` into the run's stack with the run's mode and quality
// options (the dark, the frames left out, the kappa-sigma clip; fold_frames.h), showing the
// progress line meanwhile, then mends the stack's hot pixels. Adds the recording's rows to
// the run's frame statistics, and with --report its card to the run's report (measuring
// every frame in the fold). Fails with kReadError "image read error" when a frame is cut
// short (the stack is then not to be used), and with kFailed when every frame was left out
// (the recording then has no outputs).
Status FoldRecording(Run& run, OpenedRecording& recording);

// Writes the outputs of the folded `recording` from the run's stack (recording_outputs.h),
// with the observation that its header, its trailer and the run's mode describe; with
// --report, then writes its thumbnail and completes its card (night_report_log.h).
Status WriteOutputs(Run& run, const OpenedRecording& recording);

// Prints the recording's path as one line on standard output, then opens, folds and writes
// its outputs. Returns the first failure of the three steps, or ok.
Status ProcessRecording(Run& run, const std::string& path);

// True when a failure of a recording ends the whole run (a file cut short, an output that
// cannot be written, memory that cannot be obtained); false for one that costs only that
// recording.
bool EndsTheRun(const Status& status);

#endif
