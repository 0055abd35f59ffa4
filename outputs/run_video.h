// The run video: one MPEG-4 file that collects one colour frame per recording of a run.
//
// Its frames have the size given at Open, 30 frames per second, four-character code mp4v.
// A recording of another size is scaled to fit the frame with its aspect ratio kept,
// centred on black. A frame is encoded on the video's own thread while the run goes on with
// the next recording (one frame at most waits), in the order of the Append calls. The file
// is complete (playable) once Release has run, which the destructor does too.
#ifndef SERFOLD_OUTPUTS_RUN_VIDEO_H
#define SERFOLD_OUTPUTS_RUN_VIDEO_H

#include <future>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "fileio/console.h"

class RunVideo {
public:
    RunVideo() = default;
    RunVideo(const RunVideo&) = delete;
    RunVideo& operator=(const RunVideo&) = delete;
    ~RunVideo() { Release(); }

    // Opens the video at `path` with frames of `frame` size, finishing one opened before.
    // Returns false when the video library cannot open it; the video then takes no frames.
    bool Open(const std::string& path, cv::Size frame);

    bool isOpen() const { return writer_.isOpened(); }

    // Appends `colour` (CV_8UC3, or CV_8UC1 whose grey fills the three channels; any size)
    // as the next frame, encoded meanwhile. An image of the video's size is encoded from the
    // caller's own memory, which must not change until Flush or the next Append has returned;
    // another is fitted into a frame of the video's own first. Returns false, taking nothing,
    // when the video is not open or has failed.
    bool Append(const cv::Mat& colour);

    // Waits for the frame being encoded.
    void Flush();

    // Waits for the frame being encoded and finishes the file; later Appends do nothing.
    void Release();

    // True once the video library failed on a frame; that frame and the later ones are
    // missing from the video, and the failure was reported on `console`'s standard error.
    bool failed() const { return failed_; }

    // Where the failure of a frame is reported; none until set.
    void SetConsole(const Console* console) { console_ = console; }

private:
    cv::VideoWriter writer_;
    std::string path_;
    cv::Size frame_;
    cv::Mat pending_;  // the frame being encoded; Append waits for it before the next
    std::future<void> encoding_;
    bool failed_ = false;
    const Console* console_ = nullptr;
};

// The run video's frame for `colour`: the image itself when it has the video's frame size,
// otherwise the image scaled to fit `frame` with its aspect ratio kept, centred on black.
cv::Mat FitVideoFrame(const cv::Mat& colour, cv::Size frame);

#endif
