// What locating a bright object needs beyond the spot statistics of imagelib.h: the threshold
// that separates it from the sky, and a centroid weighted by brightness.
//
// The spot statistics count every sample above a threshold alike, so their centroid moves by
// whole samples as the rim's samples cross the threshold with the noise. Weighting each
// sample by how far it stands above the threshold makes the rim's samples count little and
// gives the object's position to a small fraction of a sample. Both are exact: integer
// histograms and sums, and one division each.
//
// These run on the calling thread. Rectangles are inclusive (min x, min y, max x, max y), as
// the bounding box of the spot statistics gives them, and clipped to the image.
#ifndef SERFOLD_IMAGELIB_BRIGHT_SPOT_H
#define SERFOLD_IMAGELIB_BRIGHT_SPOT_H

#include <cstdint>

// Otsu's split of an image into a bright object and the sky, with the two sides' levels.
struct OtsuSplit {
    // The sample value at the top of the split's lower bin: samples "above" it (in the sense
    // of imagelib.h) are those of the upper bins. 65535 when the image has fewer than two
    // distinct bins.
    unsigned short threshold = 65535;
    // The mean of the samples at or below it and its variance, and the mean of those above,
    // from the bins' lower values (exact sums of the histogram).
    double belowMean = 0;
    double belowVariance = 0;
    double aboveMean = 0;
    int binWidth = 1;  // the histogram's bins, in sample values
};

// Otsu's method on the width x height image: of a histogram of 4096 bins or fewer (the
// values divided by the power of two that keeps the largest below 4096), the split that
// maximises the variance between the samples below and above it. With `step` above 1 the
// histogram takes the samples of every step-th column of every step-th row only (a large
// image's levels are as clear from a quarter of its samples).
OtsuSplit OtsuThreshold(const unsigned short* image, int width, int height, int step = 1);

struct WeightedCentroid {
    std::int64_t count = 0;    // samples above the threshold
    std::uint64_t weight = 0;  // the sum of their value - threshold
    double x = 0;              // the weighted mean column and row; NaN when weight is 0
    double y = 0;
};

// The centroid of the samples above `threshold` in columns minx .. maxx of rows miny .. maxy,
// each weighted by its value - threshold.
WeightedCentroid WeightedCentroidArea(const unsigned short* image, unsigned short threshold,
                                      int width, int height, int minx, int miny, int maxx,
                                      int maxy);

#endif
