/*
 * Gathers one pixel column per image and joins them side by side into a picture when asked.
 */
#include "outputs/keogram.h"

#include "outputs/png_file.h"

cv::Mat Keogram::MiddleColumn(const cv::Mat& colour) {
    // col() is only a view into the image's memory; the copy keeps the column unchanged when that
    // memory is reused.
    return colour.col(colour.cols / 2).clone();
}

bool Keogram::Add(const cv::Mat& colour) {
    if (!columns_.empty() && colour.rows != height()) return false;
    columns_.push_back(MiddleColumn(colour));
    return true;
}

cv::Mat Keogram::Image() const {
    cv::Mat image;
    if (!columns_.empty()) cv::hconcat(columns_, image);
    return image;
}

Status Keogram::Write(const std::string& path, TemporaryFiles* temporaries) const {
    try {
        return WritePngFile(path, Image(), temporaries);
    } catch (const cv::Exception& e) {
        return Status(StatusCode::kWriteError, "OpenCV error: " + e.msg);
    }
}
