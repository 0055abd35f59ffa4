/*
 * Adds a piece's samples to running statistics, in vector lanes where the machine has them and one
 * by one elsewhere. The lanes form leaves its tail, fewer than kLanes samples, to the scalar form.
 */
#include "imagelib/sample_statistics.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "imagelib/kernel_target.h"
#include "imagelib/statistics_lanes.h"
#include "imagelib/vector_lanes.h"

namespace {

void AddSampleStatisticsScalar(const unsigned short* samples, std::size_t n,
                               SampleStatistics* stats) {
    std::uint64_t sum = 0;
    // Starting from the extremes already in stats keeps those of earlier pieces; n = 0 changes
    // nothing.
    unsigned short lo = stats->min;
    unsigned short hi = stats->max;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned short v = samples[i];
        sum += v;
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
    }
    stats->sum += sum;
    stats->min = lo;
    stats->max = hi;
}

#if SERFOLD_LANES_KERNELS
SERFOLD_LANES void AddSampleStatisticsLanes(const unsigned short* samples, std::size_t n,
                                            SampleStatistics* stats) {
    StatisticsLanes lanes;
    std::size_t i = 0;
    while (i + kLanes <= n) {
        // A run stops at its step limit or at the last whole register: with 16 lanes, n = 100 and
        // i = 0, no later than 96.
        const std::size_t end = std::min(n - (n - i) % kLanes, i + kLanes * kStatisticsRunSteps);
        for (; i < end; i += kLanes)
            lanes.Add(LoadLanes(samples + i));
        lanes.EndRun();
    }
    lanes.MergeInto(i, stats);
    AddSampleStatisticsScalar(samples + i, n - i, stats);
}
#endif

}  // namespace

void AddSampleStatistics(const unsigned short* samples, std::size_t n, SampleStatistics* stats) {
    SERFOLD_CALL_KERNEL(AddSampleStatisticsLanes, AddSampleStatisticsLanes,
                        AddSampleStatisticsScalar, samples, n, stats);
}
