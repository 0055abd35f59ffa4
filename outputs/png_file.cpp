#include "outputs/png_file.h"

#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "fileio/atomic_file.h"

Status WritePngFile(const std::string& path, const cv::Mat& image, TemporaryFiles* temporaries) {
    std::vector<unsigned char> encoded;
    if (!cv::imencode(".png", image, encoded))
        return Status(StatusCode::kWriteError, "the image cannot be encoded");
    return WriteFileAtomically(path, encoded.data(), encoded.size(), temporaries);
}
