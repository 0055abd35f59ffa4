// Writing a recording's colour image as a PNG file.
#ifndef SERFOLD_OUTPUTS_PNG_FILE_H
#define SERFOLD_OUTPUTS_PNG_FILE_H

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "fileio/atomic_file.h"
#include "fileio/status.h"
#include "fileio/temporary_files.h"
#include "outputs/png_encoder.h"

// Encodes `image` (8-bit, one or three channels) as PNG with `encoder` (png_encoder.h: its
// pixels are those OpenCV's writer stores) into `encoded`, both kept by the caller for the
// next image, and writes it into `file` opened at `path` (fileio/atomic_file.h's policy),
// without forcing it to the disk or renaming it over `path` yet: `file->Sync()` and
// `file->Commit()` do that. Fails with kWriteError and the reason (the encoder's, or the
// system's); an earlier file at `path` then stays as it was.
Status StagePngFile(AtomicFile* file, const std::string& path, const cv::Mat& image,
                    PngEncoder* encoder, std::vector<unsigned char>* encoded);

// StagePngFile and the commit in one call. `temporaries`, when given, lists the temporary
// meanwhile.
Status WritePngFile(const std::string& path, const cv::Mat& image,
                    TemporaryFiles* temporaries = nullptr);

#endif
