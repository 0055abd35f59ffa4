/*
 * Builds the whole PNG in memory before opening the file, so an image that the encoder refuses
 * never reaches the disk.
 */
#include "outputs/png_file.h"

Status StagePngFile(AtomicFile* file, const std::string& path, const cv::Mat& image,
                    PngEncoder* encoder, std::vector<unsigned char>* encoded) {
    std::string reason;
    if (!encoder->Encode(image, encoded, &reason)) return Status(StatusCode::kWriteError, reason);
    Status status = file->Open(path);
    if (status.ok()) status = file->Write(encoded->data(), encoded->size());
    return status;
}

Status WritePngFile(const std::string& path, const cv::Mat& image, TemporaryFiles* temporaries) {
    AtomicFile file(temporaries);
    PngEncoder encoder;
    std::vector<unsigned char> encoded;
    Status status = StagePngFile(&file, path, image, &encoder, &encoded);
    // Skipped after a failed encode, open or write, so the first failure is the status returned.
    if (status.ok()) status = file.Commit();
    return status;
}
