// Writing a recording's colour image as a PNG file.
#ifndef SERFOLD_OUTPUTS_PNG_FILE_H
#define SERFOLD_OUTPUTS_PNG_FILE_H

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "fileio/atomic_file.h"
#include "fileio/status.h"
#include "fileio/temporary_files.h"

// Encodes `image` (8-bit, one or three channels) as PNG with OpenCV's default parameters,
// into `encoded` (kept by the caller for the next image), writes it into `file` opened at
// `path` (fileio/atomic_file.h's policy) and forces it to the disk, without renaming it over
// `path` yet: `file->Commit()` does that. Fails with kWriteError and the reason ("the image
// cannot be encoded", or the system's); an earlier file at `path` then stays as it was.
Status StagePngFile(AtomicFile* file, const std::string& path, const cv::Mat& image,
                    std::vector<unsigned char>* encoded);

// StagePngFile and the commit in one call. `temporaries`, when given, lists the temporary
// meanwhile.
Status WritePngFile(const std::string& path, const cv::Mat& image,
                    TemporaryFiles* temporaries = nullptr);

#endif
