#include "outputs/resumed_outputs.h"

#include <opencv2/imgcodecs.hpp>

#include "outputs/output_paths.h"

bool OutputsUpToDate(const std::string& recording, const OutputSettings& settings) {
    const FileStamp ser = StampOf(recording);
    if (!ser.exists || recording.size() < 3) return false;
    for (const char* ext : {"png", "fts"}) {
        const FileStamp out =
            StampOf(OutputPath(recording, ext, settings.outputDir, settings.nameSuffix));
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
