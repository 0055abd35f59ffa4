// The levels of an image's samples, for stretching it: exact, from a histogram of the values.
#ifndef SERFOLD_IMAGELIB_LEVELS_H
#define SERFOLD_IMAGELIB_LEVELS_H

#include <cstddef>

// The value that `perMille` thousandths of the n samples do not exceed: the sample at rank
// ceil(n x perMille / 1000) - 1 (from 0) of the samples in ascending order, the nearest-rank
// percentile (999 gives the 99.9th percentile, 1000 the maximum). 0 for n = 0; perMille is
// taken as 1 to 1000. Counted by the OpenMP team; the same at every thread count.
unsigned short SampleQuantile(const unsigned short* samples, std::size_t n, int perMille);

#endif
