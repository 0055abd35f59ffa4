// The progress line of a run on a terminal.
//
// While a recording is stacked, standard error shows one line that is rewritten in place:
// the recording's number among the run's, the frames folded of its total and the reading
// speed. The line is cleared when the recording's frames are done. Nothing of it appears
// when standard error is not a terminal; standard output is never touched.
#ifndef SERFOLD_RECORDING_PROGRESS_H
#define SERFOLD_RECORDING_PROGRESS_H

#include <cstdint>

// Sets the number (from 1) of the recording that comes next and the run's count of them.
void ProgressSetRecording(int number, int count);

// Starts the line for a recording of `frames` frames of `frameBytes` bytes each in its file.
void ProgressBegin(std::int64_t frames, std::int64_t frameBytes);

// Reports `done` frames folded; redraws the line at most a few times a second.
void ProgressFrames(std::int64_t done);

// Clears the line, if one is shown.
void ProgressEnd();

#endif
