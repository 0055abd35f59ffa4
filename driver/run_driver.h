// The run: every recording of the directory, one after the other, in one Run value.
#ifndef SERFOLD_DRIVER_RUN_DRIVER_H
#define SERFOLD_DRIVER_RUN_DRIVER_H

#include "recording/run.h"

// Runs serfold with `options` and returns the exit status: prints "avr select" when the
// average was selected, checks that the directory can be listed, opens the run video
// "<dir>/out_<mode>.mp4" (a warning line when it cannot be), obtains the buffers for the
// video's frame size, then processes each *.ser file of the directory in byte order of its
// path and closes the video. 0 when every recording was processed; 1 when the directory
// cannot be listed, the buffers cannot be obtained, a recording was refused or failed, or a
// failure ended the run (its report printed, the outputs of earlier recordings kept and the
// video closed).
int RunRecordings(const Options& options);

#endif
