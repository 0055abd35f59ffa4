// The run: every recording of the directory, one after the other, in one Run value.
#ifndef SERFOLD_DRIVER_RUN_DRIVER_H
#define SERFOLD_DRIVER_RUN_DRIVER_H

#include <string>
#include <vector>

#include "recording/options.h"
#include "recording/stop_request.h"

// Runs serfold with `options` and returns the exit status.
//
// The run has one start, one step per recording and one finish. The start prints `warnings`
// (one line each on standard error, unless the options ask for quiet) and "avr select" when
// the average was selected, starts the source of the recordings (driver/recording_source.h:
// the listing, or the watch), makes the output directory, loads the dark and the hot-pixel
// list, opens the run video "<products>/out_<mode>.mp4" (a line when it cannot be: it then
// gets no frames), obtains the buffers for the video's frame size and begins the night's
// products and the report. A failure there gives one line and status 1, before any recording.
// Each step takes one recording through its pipeline (recording/process_recording.h).
// Whatever ends the run (the last recording, the watch's end, a signal before, during or
// after a recording or while the watch waits, a failure that ends the run, the end of a
// --keep-going run) goes through the finish: the video is closed, then the night's products,
// the frame statistics and the report are written, then the last line is printed.
//
// Returns 0 when every recording was processed; 128 + the signal's number when `stop` was
// raised (after the line "interrupted (SIGNAL) during|before|after NAME|while watching DIR;
// N recordings finished, video closed"); otherwise 1 when a recording was refused or failed,
// a failure ended the run, the watched directory was lost, or a file of the finish could not
// be written. With keepGoing a recording cut short is skipped like a refused one, and a last
// line counts the recordings that failed.
int RunRecordings(const Options& options, const std::vector<std::string>& warnings = {},
                  StopRequest* stop = nullptr);

#endif
