// The outputs of one stacked recording.
//
// After a recording's frames are folded into the accumulator BinImage2, it is white-balanced
// and rendered: an 8-bit copy (scaled by the conversion ratio x 0.0625) is demosaiced as a
// red-green/green-blue mosaic into a colour image, whose half-size preview is shown, which is
// written beside the recording as a PNG file and appended to the run video. The balanced
// 16-bit stack itself goes to a FITS file beside the recording. The order is fixed: preview,
// PNG, FITS, video frame.
#ifndef SERFOLD_RECORDING_OUTPUTS_H
#define SERFOLD_RECORDING_OUTPUTS_H

#include <opencv2/core.hpp>

// Overwrites the last three characters of `path` with the three characters of `ext` and a
// terminator, in place, and returns `path`. `path` must hold at least three characters.
char* ChangeExt(const char* ext, char* path);

// Writes the outputs of the recording at `path` from the accumulator (`width` x `height`
// samples of `depth` bits; `frameBytes` = width * height * 2) with the conversion `ratio`.
// Returns 0 when they were made. A PNG file that cannot be written, or a run video that is
// not open, costs only that output, with a warning line on standard error for the PNG file.
// A FITS file that cannot be written ends the process with status 1. An error raised inside
// OpenCV returns 1 after one line on standard error naming the recording; the outputs made
// before it stay.
int WriteRecordingOutputs(const char* path, int width, int height, int depth, int frameBytes,
                          float ratio);

// The run video's frame for `colour`: the image itself when it has the video's frame size,
// otherwise the image scaled to fit `frame` with its aspect ratio kept, centred on black.
cv::Mat FitVideoFrame(const cv::Mat& colour, cv::Size frame);

#endif
