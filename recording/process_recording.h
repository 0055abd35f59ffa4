// The one path that every recording of a run takes: print its path, resume it when its
// outputs are up to date, or open it, fold it, mend its hot pixels and write its outputs;
// or fail.
//
// Each step is callable on its own with the run, so that a benchmark can time them apart
// and a fuzz target can drive them; ProcessRecording takes a recording through all of them,
// for every combination of options. The run's observers (recording_observer.h: the night
// stack and keogram, the frame statistics, the night report) hear of each step from here.
#ifndef SERFOLD_RECORDING_PROCESS_RECORDING_H
#define SERFOLD_RECORDING_PROCESS_RECORDING_H

#include <string>

#include "fileio/status.h"
#include "outputs/recording_outputs.h"
#include "recording/opened_recording.h"
#include "recording/run.h"

// How a recording reaches the pipeline.
enum class Arrival {
    kListed,      // from the directory's listing, or complete in a watch
    kWatchEnded,  // still held by a watch that ended of itself: its capture may be unfinished
};

// Opens the recording at `path`, checks its header (ser_file.h), chooses its Bayer pattern,
// makes the run's buffers hold its frames and reads its trailer, keeping its timestamps when
// it really has one. Fails with kFailed and the reason when it is refused (also for a colour
// field that --bayer=auto does not know, or a frame size that the run's dark does not have)
// or its buffers cannot be obtained ("cannot allocate buffers for W x H: <why>"), and with
// kReadError "trailer read error" when its trailer is cut short, or "image read error" for a
// recording of kWatchEnded whose header still counts no frames while frames follow it.
Status OpenRecording(Run& run, const std::string& path, OpenedRecording* recording,
                     Arrival arrival = Arrival::kListed);

// Folds the frames of `recording` into the run's stack with the run's mode and quality
// options (the dark, the frames left out, the kappa-sigma clip; fold_frames.h), showing the
// progress line meanwhile, tells the observers, then mends the stack's hot pixels. With
// --best or --align the aligned fold (aligned_fold.h) folds the sharpest frames, each moved
// onto the sharpest when aligned, and keeps every frame's sharpness; aligned frames are
// mended of their hot pixels one by one before they move, and the frames whose shift could
// not be measured are counted on one warning line. Fails
// with kReadError "image read error" when a frame is cut short (the stack is then not to be
// used), with kInterrupted when the run was asked to stop, and with kFailed when every frame
// was left out (the recording then has no outputs).
Status FoldRecording(Run& run, OpenedRecording& recording);

// Writes the outputs of the folded `recording` from the run's stack (recording_outputs.h),
// with the observation that its header, its trailer and the run's mode describe, the
// balanced stack going to the run's frame buffer, and says what it wrote.
WrittenOutputs WriteOutputs(Run& run, const OpenedRecording& recording);

// Prints the recording's path as one line on standard output and takes it through the
// steps above, telling the observers. Returns ok, or the failure, which it has reported on
// the run's console (all but kInterrupted, which the driver reports as it stops the run).
Status ProcessRecording(Run& run, const std::string& path, Arrival arrival = Arrival::kListed);

// True when a failure of a recording ends the whole run (a file cut short, an output that
// cannot be written, memory that cannot be obtained, a stop); false for one that costs only
// that recording.
bool EndsTheRun(const Status& status);

#endif
