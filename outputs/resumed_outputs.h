// Resuming a run: the recordings whose outputs are already made, and their images read back.
//
// A run that was killed, by a signal, SIGKILL or a power cut, leaves each recording either
// with its PNG and FITS files complete (they are renamed into place only once whole) or
// without them. A recording whose two files exist and were both modified after the recording
// itself is done: a resumed run does not stack it again, and reads its PNG file back for its
// video frame, which is the very colour image it was made from (PNG is lossless).
#ifndef SERFOLD_OUTPUTS_RESUMED_OUTPUTS_H
#define SERFOLD_OUTPUTS_RESUMED_OUTPUTS_H

#include <string>

#include <opencv2/core.hpp>

#include "fileio/file_stamp.h"
#include "fileio/status.h"
#include "outputs/output_settings.h"

// True when the PNG and FITS files of `recording` (named as output_paths.h's OutputPath with
// `settings`' directory and suffix) are regular files modified strictly after `recording`,
// which exists.
bool OutputsUpToDate(const std::string& recording, const OutputSettings& settings);

// Reads the PNG file at `path` back as a colour image (CV_8UC3, blue-green-red). The name is
// opened without blocking and must be a regular file; the PNG header must be that of an
// 8-bit RGB or palette image whose rows its bytes could hold (at most 2^30 pixels) before
// the image is allocated and decoded. Fails with kFailed when it cannot be read or decoded
// as one ("cannot be read as a PNG image", "is not an 8-bit colour image", "claims W x H
// pixels, more than its N bytes can hold").
Status ReadColourImage(const std::string& path, cv::Mat* colour);

#endif
