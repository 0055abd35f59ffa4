// Rendering a white-balanced stack as an 8-bit image.
//
// The stack is scaled to 8 bits (each sample v becomes v x scale rounded to the nearest
// integer, limited to 0 to 255), the scale the run's brightness gives: by default the
// conversion ratio x 0.0625. A colour stack is then
// demosaiced as the Bayer mosaic of its pattern (imagelib/bayer.h); the run's fixed pattern
// is RGGB, a top-left 2 x 2 cell of red, green over green, blue (OpenCV's BayerBG). OpenCV
// names its conversions after the second row's second and third samples, so RGGB is its
// BayerBG, GRBG its BayerGB, GBRG its BayerGR and BGGR its BayerRG. A mono stack stays grey.
#ifndef SERFOLD_OUTPUTS_RENDER_H
#define SERFOLD_OUTPUTS_RENDER_H

#include <cstddef>

#include <opencv2/core.hpp>

#include "imagelib/bayer.h"
#include "outputs/output_settings.h"

// The scale of the 16-to-8-bit conversion of a recording of `depth` bits whose balanced stack
// holds the n `samples`, as `settings` ask: the conversion ratio x 0.0625 (computed in double
// precision from the single-precision ratio); 255 / (2^depth - 1), so that the recording's
// full scale maps to 255; or 255 / the samples' 99.9th percentile (imagelib/levels.h; 1 when
// it is 0), so that all but the brightest thousandth of the samples fall below 255.
double RenderScale(const OutputSettings& settings, const unsigned short* samples, std::size_t n,
                   int depth);

// Renders the width x height stack, a mosaic of `pattern`, through the 8-bit copy `eight`
// (CV_8UC1, each sample v x scale rounded to the nearest integer) into `colour` (CV_8UC3,
// blue-green-red), and returns `colour`; for kMono it returns the grey `eight` itself and
// leaves `colour` alone. Both images keep their memory when they already have the size, so
// that a run of recordings of one size renders without allocating. The stack is not
// changed. Errors inside OpenCV come out as cv::Exception.
const cv::Mat& RenderStack(const unsigned short* stack, int width, int height, double scale,
                           BayerPattern pattern, cv::Mat* eight, cv::Mat* colour);

#endif
