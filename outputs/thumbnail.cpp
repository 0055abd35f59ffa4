#include "outputs/thumbnail.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "fileio/atomic_file.h"

Status WriteThumbnail(const cv::Mat& image, const std::string& path, cv::Size* size,
                      TemporaryFiles* temporaries) {
    std::vector<unsigned char> jpeg;
    try {
        if (image.empty()) return Status(StatusCode::kWriteError, "no image");
        cv::Mat small = image;
        if (image.cols > kThumbnailWidth) {
            const double scale = static_cast<double>(kThumbnailWidth) / image.cols;
            const int rows = std::max(1, static_cast<int>(std::lround(image.rows * scale)));
            cv::resize(image, small, cv::Size(kThumbnailWidth, rows), 0, 0, cv::INTER_AREA);
        }
        if (!cv::imencode(".jpg", small, jpeg, {cv::IMWRITE_JPEG_QUALITY, 85}))
            return Status(StatusCode::kWriteError, "OpenCV error: cannot encode JPEG");
        *size = small.size();
    } catch (const cv::Exception& e) {
        return Status(StatusCode::kWriteError, "OpenCV error: " + e.msg);
    }
    return WriteFileAtomically(path, jpeg.data(), jpeg.size(), temporaries);
}
