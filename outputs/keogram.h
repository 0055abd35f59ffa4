// The keogram of a run: one column per recording, the recordings' time running left to right.
//
// Each column is the middle column (x = width / 2) of a recording's colour image, the image
// that its PNG file and its video frame show. An all-sky camera's keogram thus shows the
// night's sky along one meridian, hour by hour. The first recording sets the height; the
// column of an image of another height is left out.
#ifndef SERFOLD_OUTPUTS_KEOGRAM_H
#define SERFOLD_OUTPUTS_KEOGRAM_H

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "fileio/status.h"
#include "fileio/temporary_files.h"

class Keogram {
public:
    // The column of `colour` (CV_8UC3, at least 1 x 1) that stands for it.
    static cv::Mat MiddleColumn(const cv::Mat& colour);

    // Appends the middle column of `colour` (CV_8UC3). Returns false, and appends nothing,
    // when its height differs from the first column's.
    bool Add(const cv::Mat& colour);

    bool empty() const { return columns_.empty(); }
    int height() const { return columns_.empty() ? 0 : columns_.front().rows; }

    // The keogram: height x columns, CV_8UC3; empty when no column was added.
    cv::Mat Image() const;

    // Writes Image() at `path` as a PNG file (outputs/png_file.h: atomically, so that a web
    // page that shows it during the night never reads half a file). Fails with kWriteError.
    Status Write(const std::string& path, TemporaryFiles* temporaries = nullptr) const;

private:
    std::vector<cv::Mat> columns_;
};

#endif
