// The run: every recording of the directory, one after the other, in one Run value.
#ifndef SERFOLD_DRIVER_RUN_DRIVER_H
#define SERFOLD_DRIVER_RUN_DRIVER_H

#include <string>
#include <vector>

#include "recording/run.h"

// Runs serfold with `options` and returns the exit status. Prints `warnings` (one line
// each on standard error, unless the options ask for quiet) and "avr select" when the
// average was selected, checks that the directory can be listed, opens the run video
// "<dir>/out_<mode>.mp4" (a warning line when it cannot be), obtains the buffers for the
// video's frame size, then processes each *.ser file of the directory in byte order of its
// path and closes the video. `stop`, when given, is watched between recordings and by the
// fold: once it is raised the run stops, says so in one line, closes the video (one frame
// for each recording finished) and returns 128 + the signal's number.
// Otherwise 0 when every recording was processed; 1 when the directory cannot be listed,
// the buffers cannot be obtained, a recording was refused or failed, or a failure ended the
// run (its report printed, the outputs of earlier recordings kept and the video closed).
// With keepGoing a recording cut short is skipped like a refused one, and a final line
// counts the recordings that failed.
// With --resume, --night-stack or --keogram the recordings go through a NightSession
// (recording/night_session.h), whose night stack is written after the video is closed, also
// when a signal or a failure ends the run. With --watch the directory is watched from before
// its listing (driver/watch.h): the recordings present and then each new one are processed as
// they are complete, in the order of completion; when the watch ends of itself (--idle,
// --until) one line says so and the recordings it still holds are processed, under the rules
// above (one whose header still counts no frames while frames follow it fails as cut short);
// a signal while waiting stops the run as above ("while watching <dir>"); a directory that
// cannot be watched, or is removed, is reported and gives status 1.
// With --report the night's page, night.html, is written beside the night's products when
// the run ends, however it ends (after the night stack; a page that cannot be written is
// reported and gives status 1), and with --watch also when the watch starts and after each
// recording (recording/night_report_log.h).
int RunRecordings(const Options& options, const std::vector<std::string>& warnings = {},
                  StopRequest* stop = nullptr);

#endif
