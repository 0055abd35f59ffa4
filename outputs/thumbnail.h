// The small picture of a recording on the night report's page.
//
// It is made from the colour image that the recording's outputs rendered (or the PNG file
// read back for a resumed recording), shrunk by area averaging to at most kThumbnailWidth
// pixels wide with its aspect ratio kept, and stored as a JPEG file (quality 85, encoded
// with libjpeg): a page of a hundred recordings then loads a few megabytes, not the full
// PNG files.
#ifndef SERFOLD_OUTPUTS_THUMBNAIL_H
#define SERFOLD_OUTPUTS_THUMBNAIL_H

#include <string>

#include <opencv2/core.hpp>

#include "fileio/status.h"
#include "fileio/temporary_files.h"

constexpr int kThumbnailWidth = 320;

// `image` shrunk as a thumbnail is (or a copy of it, when it is small enough already): an image
// of its own, which later changes to `image` leave as it is. Fails as WriteThumbnail.
Status ShrinkForThumbnail(const cv::Mat& image, cv::Mat* small);

// Writes the thumbnail of `image` (8-bit, one or three channels, blue-green-red) at `path`
// as a JPEG file (fileio/atomic_file.h's policy) and sets `*size` to its size. An image at
// most kThumbnailWidth wide keeps its size. Fails with kWriteError and the reason (the
// system's, "JPEG error: ..." from the encoder, or "OpenCV error: ..." when the image cannot
// be shrunk), and for an empty image or one of another type.
Status WriteThumbnail(const cv::Mat& image, const std::string& path, cv::Size* size,
                      TemporaryFiles* temporaries = nullptr);

#endif
