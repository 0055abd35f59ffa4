#include "outputs/resumed_outputs.h"

#include <sys/stat.h>

#include <opencv2/imgcodecs.hpp>

#include "outputs/output_paths.h"

FileStamp StampOf(const std::string& path) {
    FileStamp stamp;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return stamp;
    stamp.exists = true;
    stamp.regular = S_ISREG(st.st_mode);
    stamp.bytes = static_cast<std::int64_t>(st.st_size);
    stamp.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return stamp;
}

bool OutputsUpToDate(const std::string& recording, const std::string& outputDir) {
    const FileStamp ser = StampOf(recording);
    if (!ser.exists || recording.size() < 3) return false;
    for (const char* ext : {"png", "fts"}) {
        const FileStamp out = StampOf(OutputPath(recording, ext, outputDir));
        if (!out.regular || out.mtimeNs <= ser.mtimeNs) return false;
    }
    return true;
}

Status ReadColourImage(const std::string& path, cv::Mat* colour) {
    try {
        cv::Mat image = cv::imread(path, cv::IMREAD_UNCHANGED);
        if (image.empty()) return Status(StatusCode::kFailed, "cannot be read as a PNG image");
        if (image.type() != CV_8UC3)
            return Status(StatusCode::kFailed, "is not an 8-bit colour image");
        *colour = image;
    } catch (const cv::Exception& e) {
        return Status(StatusCode::kFailed, "OpenCV error: " + e.msg);
    }
    return Status();
}
