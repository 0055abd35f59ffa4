#include "imagelib/sample_statistics.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "imagelib/kernel_target.h"
#include "imagelib/statistics_lanes.h"

namespace {

void AddSampleStatisticsScalar(const unsigned short* samples, std::size_t n,
                               SampleStatistics* stats) {
    std::uint64_t sum = 0;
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

#if SERFOLD_AVX2_KERNELS
SERFOLD_AVX2 void AddSampleStatisticsAvx2(const unsigned short* samples, std::size_t n,
                                          SampleStatistics* stats) {
    constexpr std::size_t kStep = StatisticsLanes::kStep;
    StatisticsLanes lanes;
    std::size_t i = 0;
    while (i + kStep <= n) {
        const std::size_t end = std::min(n - (n - i) % kStep, i + kStep * kStatisticsRunSteps);
        for (; i < end; i += kStep)
            lanes.Add(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + i)));
        lanes.EndRun();
    }
    lanes.MergeInto(i, stats);
    AddSampleStatisticsScalar(samples + i, n - i, stats);
}
#endif

#if SERFOLD_NEON_KERNELS
void AddSampleStatisticsNeon(const unsigned short* samples, std::size_t n,
                             SampleStatistics* stats) {
    constexpr std::size_t kStep = StatisticsLanes::kStep;
    StatisticsLanes lanes;
    std::size_t i = 0;
    while (i + kStep <= n) {
        const std::size_t end = std::min(n - (n - i) % kStep, i + kStep * kStatisticsRunSteps);
        for (; i < end; i += kStep)
            lanes.Add(vld1q_u16(samples + i));
        lanes.EndRun();
    }
    lanes.MergeInto(i, stats);
    AddSampleStatisticsScalar(samples + i, n - i, stats);
}
#endif

}  // namespace

void AddSampleStatistics(const unsigned short* samples, std::size_t n, SampleStatistics* stats) {
    SERFOLD_PICK_KERNEL(AddSampleStatisticsAvx2, AddSampleStatisticsNeon, AddSampleStatisticsScalar)
    (samples, n, stats);
}
