// The progress line of a run on a terminal.
//
// While a recording is stacked, standard error shows one line that is rewritten in place:
// the recording's number among the run's, the frames folded of its total and the reading
// speed. The line is cleared when the recording's frames are done. Nothing of it appears
// when standard error is not a terminal; standard output is never touched.
#ifndef SERFOLD_RECORDING_PROGRESS_H
#define SERFOLD_RECORDING_PROGRESS_H

#include <chrono>
#include <cstdint>

class ProgressLine {
public:
    // Looks once whether standard error is a terminal.
    ProgressLine();

    // Sets the number (from 1) of the recording that comes next and the run's count of them.
    void SetRecording(int number, int count);

    // Starts the line for a recording of `frames` frames of `frameBytes` bytes each in its file.
    void Begin(std::int64_t frames, std::int64_t frameBytes);

    // Reports `done` frames folded; redraws the line at most a few times a second.
    void Frames(std::int64_t done);

    // Clears the line, if one is shown.
    void End();

private:
    using Clock = std::chrono::steady_clock;
    bool terminal_ = false;
    int number_ = 0;
    int count_ = 0;
    std::int64_t totalFrames_ = 0;
    std::int64_t bytesPerFrame_ = 0;
    Clock::time_point started_;
    Clock::time_point lastDrawn_;
    bool shown_ = false;
};

#endif
