// The run video: one MPEG-4 file that collects one colour frame per recording of a run.
//
// Its frames have the size given at Open, 30 frames per second, four-character code mp4v.
// A recording of another size is scaled to fit the frame with its aspect ratio kept,
// centred on black. The file is complete (playable) once Release has run, which the
// destructor does too.
#ifndef SERFOLD_OUTPUTS_RUN_VIDEO_H
#define SERFOLD_OUTPUTS_RUN_VIDEO_H

#include <string>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

class RunVideo {
public:
    // Opens the video at `path` with frames of `frame` size. Returns false when the video
    // library cannot open it; the video then takes no frames.
    bool Open(const std::string& path, cv::Size frame);

    bool isOpen() const { return writer_.isOpened(); }

    // Appends `colour` (CV_8UC3, any size) as the next frame; nothing when not open.
    void Append(const cv::Mat& colour);

    // Finishes the file; later Appends do nothing.
    void Release() { writer_.release(); }

private:
    cv::VideoWriter writer_;
    cv::Size frame_;
};

// The run video's frame for `colour`: the image itself when it has the video's frame size,
// otherwise the image scaled to fit `frame` with its aspect ratio kept, centred on black.
cv::Mat FitVideoFrame(const cv::Mat& colour, cv::Size frame);

#endif
