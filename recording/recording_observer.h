// What follows a run's recordings without being part of their pipeline: the night stack and
// the keogram, the frame statistics, the night report.
//
// Every recording of a run takes one path (process_recording.h): it is resumed, or opened,
// folded and written, or it fails. The parts of a run that gather something of every
// recording observe that path through this interface instead of copying it: the pipeline
// tells each observer of the run, in the order the run lists them, what happened. Each
// recording ends with exactly one of Resumed, Written and Failed; Folded comes before Written,
// and before Failed when the failure came after the fold.
#ifndef SERFOLD_RECORDING_RECORDING_OBSERVER_H
#define SERFOLD_RECORDING_RECORDING_OBSERVER_H

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "fileio/status.h"
#include "outputs/recording_outputs.h"
#include "recording/opened_recording.h"
#include "ser/ser_format.h"

// A recording whose outputs were up to date and that was not stacked again.
struct ResumedRecording {
    std::string path;
    // Its outputs, found up to date, and its PNG file read back: the colour image its outputs
    // were made from.
    std::string pngPath;
    std::string fitsPath;
    cv::Mat image;
    // Its header and trailer read again, for what they say of the observation; `readable`
    // false (and both empty) when it could not be opened.
    bool readable = false;
    SerHeader header{};
    std::vector<std::int64_t> timestamps;
};

class RecordingObserver {
public:
    virtual ~RecordingObserver() = default;

    // True when this observer wants every frame's statistics (FoldResult::frames), which the
    // fold then measures in its pass.
    virtual bool MeasuresFrames() const { return false; }

    // Asked before the recording at `path`, whose outputs are up to date, is resumed instead
    // of stacked. False when this observer needs its stack, with the line that says so in
    // `why`; the recording is then stacked again.
    virtual bool CanResume(const std::string& path, std::string* why) {
        static_cast<void>(path);
        static_cast<void>(why);
        return true;
    }
    virtual void Resumed(const ResumedRecording& recording) { static_cast<void>(recording); }
    // Its frames are folded (recording.fold holds what the fold measured, and
    // recording.sharpness each frame's sharpness with --best or --align; the stack is
    // not yet written, nor its hot pixels mended).
    virtual void Folded(const OpenedRecording& recording) { static_cast<void>(recording); }
    // Its outputs are written: `outputs` says which and holds the image.
    virtual void Written(const OpenedRecording& recording, const WrittenOutputs& outputs) {
        static_cast<void>(recording);
        static_cast<void>(outputs);
    }
    // It failed with `status` (kInterrupted when the run was stopped meanwhile).
    virtual void Failed(const std::string& path, const Status& status) {
        static_cast<void>(path);
        static_cast<void>(status);
    }
};

#endif
