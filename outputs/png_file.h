// Writing a recording's colour image as a PNG file.
#ifndef SERFOLD_OUTPUTS_PNG_FILE_H
#define SERFOLD_OUTPUTS_PNG_FILE_H

#include <string>

#include <opencv2/core.hpp>

#include "fileio/status.h"
#include "fileio/temporary_files.h"

// Encodes `image` (8-bit, one or three channels) as PNG with OpenCV's default parameters and
// writes it at `path` under fileio/atomic_file.h's policy. Fails with kWriteError and the
// reason ("the image cannot be encoded", or the system's) when it cannot; an earlier file
// at `path` then stays as it was. `temporaries`, when given, lists the temporary meanwhile.
Status WritePngFile(const std::string& path, const cv::Mat& image,
                    TemporaryFiles* temporaries = nullptr);

#endif
