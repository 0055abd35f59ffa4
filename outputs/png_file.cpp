#include "outputs/png_file.h"

#include <opencv2/imgcodecs.hpp>

Status StagePngFile(AtomicFile* file, const std::string& path, const cv::Mat& image,
                    std::vector<unsigned char>* encoded) {
    if (!cv::imencode(".png", image, *encoded))
        return Status(StatusCode::kWriteError, "the image cannot be encoded");
    Status status = file->Open(path);
    if (status.ok()) status = file->Write(encoded->data(), encoded->size());
    if (status.ok()) status = file->Sync();
    return status;
}

Status WritePngFile(const std::string& path, const cv::Mat& image, TemporaryFiles* temporaries) {
    AtomicFile file(temporaries);
    std::vector<unsigned char> encoded;
    Status status = StagePngFile(&file, path, image, &encoded);
    if (status.ok()) status = file.Commit();
    return status;
}
