#include "outputs/run_video.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

bool RunVideo::Open(const std::string& path, cv::Size frame) {
    Flush();
    failed_ = false;
    path_ = path;
    frame_ = frame;
    return writer_.open(path, cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 30.0, frame, true);
}

void RunVideo::Flush() {
    if (!encoding_.valid()) return;
    try {
        encoding_.get();
    } catch (const std::exception& e) {
        if (console_) console_->Error(path_, std::string("cannot append a frame: ") + e.what());
        failed_ = true;
    }
}

bool RunVideo::Append(const cv::Mat& colour) {
    Flush();
    if (!writer_.isOpened() || failed_) return false;
    // The last frame may share a caller's memory; a conversion must not write into it.
    pending_.release();
    if (colour.channels() == 1) {
        // The video's frames are colour: a grey image's grey in each channel.
        cv::cvtColor(colour, pending_, cv::COLOR_GRAY2BGR);
        if (pending_.size() != frame_) pending_ = FitVideoFrame(pending_, frame_);
    } else if (colour.size() == frame_) {
        pending_ = colour;  // shares the caller's memory until the frame is encoded
    } else {
        pending_ = FitVideoFrame(colour, frame_);
    }
    encoding_ = std::async(std::launch::async, [this] { writer_ << pending_; });
    return true;
}

void RunVideo::Release() {
    Flush();
    writer_.release();
}

cv::Mat FitVideoFrame(const cv::Mat& colour, cv::Size frame) {
    if (colour.size() == frame) return colour;
    const double scale = std::min(static_cast<double>(frame.width) / colour.cols,
                                  static_cast<double>(frame.height) / colour.rows);
    const cv::Size fitted(
        std::clamp(static_cast<int>(std::lround(colour.cols * scale)), 1, frame.width),
        std::clamp(static_cast<int>(std::lround(colour.rows * scale)), 1, frame.height));
    cv::Mat out(frame, colour.type(), cv::Scalar::all(0));
    cv::Mat inner = out(cv::Rect((frame.width - fitted.width) / 2,
                                 (frame.height - fitted.height) / 2, fitted.width, fitted.height));
    cv::resize(colour, inner, fitted, 0, 0, scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
    return out;
}
