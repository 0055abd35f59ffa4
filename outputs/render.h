// Rendering a white-balanced stack as an 8-bit colour image.
//
// The stack is scaled to 8 bits by the conversion ratio x 0.0625 (each sample v becomes
// v x alpha rounded to the nearest integer, limited to 0 to 255) and demosaiced as a Bayer
// mosaic whose top-left 2 x 2 cell is red, green over green, blue (OpenCV's BayerBG).
#ifndef SERFOLD_OUTPUTS_RENDER_H
#define SERFOLD_OUTPUTS_RENDER_H

#include <opencv2/core.hpp>

// Renders the width x height stack into `colour` (CV_8UC3, blue-green-red), with the scale
// ratio x 0.0625 computed in double precision, through the 8-bit copy `eight` (CV_8UC1).
// Both images keep their memory when they already have the size, so that a run of
// recordings of one size renders without allocating. The stack is not changed. Errors
// inside OpenCV come out as cv::Exception.
void RenderColour(const unsigned short* stack, int width, int height, float ratio, cv::Mat* eight,
                  cv::Mat* colour);

#endif
