// The statistics of a frame as a fold reads it: the sum, minimum and maximum of its samples.
//
// A fold (recording/fold_frames.h) gathers them piece by piece, on the member that read the
// piece, and merges the members' shares; the sum is exact in 64 bits, so the merged result
// is the same for any split of the frame and at every thread count.
#ifndef SERFOLD_IMAGELIB_SAMPLE_STATISTICS_H
#define SERFOLD_IMAGELIB_SAMPLE_STATISTICS_H

#include <cstddef>
#include <cstdint>

// The sum, minimum and maximum of a set of samples; the empty set has sum 0, minimum 65535
// and maximum 0, so that merging it changes nothing.
struct SampleStatistics {
    std::uint64_t sum = 0;
    unsigned short min = 65535;
    unsigned short max = 0;
};

// Adds the n samples to `stats`, on the calling thread.
void AddSampleStatistics(const unsigned short* samples, std::size_t n, SampleStatistics* stats);

// Adds the samples counted in `from` to `into`.
inline void MergeSampleStatistics(SampleStatistics* into, const SampleStatistics& from) {
    into->sum += from.sum;
    if (from.min < into->min) into->min = from.min;
    if (from.max > into->max) into->max = from.max;
}

#endif
