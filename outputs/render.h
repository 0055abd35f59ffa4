// Rendering a white-balanced stack as an 8-bit image.
//
// The stack is scaled to 8 bits by the conversion ratio x 0.0625 (each sample v becomes
// v x alpha rounded to the nearest integer, limited to 0 to 255). A colour stack is then
// demosaiced as the Bayer mosaic of its pattern (imagelib/bayer.h); the run's fixed pattern
// is RGGB, a top-left 2 x 2 cell of red, green over green, blue (OpenCV's BayerBG). OpenCV
// names its conversions after the second row's second and third samples, so RGGB is its
// BayerBG, GRBG its BayerGB, GBRG its BayerGR and BGGR its BayerRG. A mono stack stays grey.
#ifndef SERFOLD_OUTPUTS_RENDER_H
#define SERFOLD_OUTPUTS_RENDER_H

#include <opencv2/core.hpp>

#include "imagelib/bayer.h"

// Renders the width x height stack, a mosaic of `pattern`, through the 8-bit copy `eight`
// (CV_8UC1, the scale ratio x 0.0625 computed in double precision) into `colour` (CV_8UC3,
// blue-green-red), and returns `colour`; for kMono it returns the grey `eight` itself and
// leaves `colour` alone. Both images keep their memory when they already have the size, so
// that a run of recordings of one size renders without allocating. The stack is not
// changed. Errors inside OpenCV come out as cv::Exception.
const cv::Mat& RenderStack(const unsigned short* stack, int width, int height, float ratio,
                           BayerPattern pattern, cv::Mat* eight, cv::Mat* colour);

#endif
