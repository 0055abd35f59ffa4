// The sum, minimum and maximum of 16-bit samples gathered in vector lanes (used only inside
// imagelib): by AddSampleStatistics (sample_statistics.cpp) and by the average's kernel that
// measures a frame while it folds it (StackSpanIntoMeasured, stack_rules.cpp), so that both
// gather them by one rule on each vector unit (kernel_target.h).
//
// A kernel (marked SERFOLD_LANES) declares one StatisticsLanes, the empty set, gives it the
// samples with Add, kLanes of them a step (vector_lanes.h), and ends each run of at most
// kStatisticsRunSteps steps with EndRun, which widens the run's 32-bit lane sums into a
// 64-bit total: each 32-bit lane takes two samples a step, which such a run cannot overflow.
// MergeInto then adds everything to a SampleStatistics, given the count of samples taken.
#ifndef SERFOLD_IMAGELIB_STATISTICS_LANES_H
#define SERFOLD_IMAGELIB_STATISTICS_LANES_H

#include <cstddef>
#include <cstdint>

#include "imagelib/kernel_target.h"
#include "imagelib/sample_statistics.h"
#include "imagelib/vector_lanes.h"

// The most steps of one run of 32-bit lane sums.
constexpr std::size_t kStatisticsRunSteps = 32768;

#if SERFOLD_AVX2_KERNELS
// The sums add pairs of samples taken as signed (v - 32768), through madd, and MergeInto puts
// the 32768 of each sample back.
struct StatisticsLanes {
    SERFOLD_AVX2 StatisticsLanes()
        : lo(_mm256_set1_epi16(-1)), hi(_mm256_setzero_si256()), run(_mm256_setzero_si256()) {}

    SERFOLD_AVX2 void Add(Lanes v) {
        lo = _mm256_min_epu16(lo, v);
        hi = _mm256_max_epu16(hi, v);
        const __m256i signedPairs =
            _mm256_madd_epi16(_mm256_xor_si256(v, _mm256_set1_epi16(static_cast<short>(0x8000))),
                              _mm256_set1_epi16(1));
        run = _mm256_add_epi32(run, signedPairs);
    }

    SERFOLD_AVX2 void EndRun() {
        alignas(32) std::int32_t lanes[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), run);
        for (const std::int32_t lane : lanes)
            total += lane;
        run = _mm256_setzero_si256();
    }

    // `samples` is the number of samples taken.
    SERFOLD_AVX2 void MergeInto(std::size_t samples, SampleStatistics* stats) const {
        stats->sum +=
            static_cast<std::uint64_t>(total + 32768 * static_cast<std::int64_t>(samples));
        if (samples == 0) return;
        // The least of 8 lanes with minpos; the greatest as the least of the complements.
        const __m128i lo8 =
            _mm_min_epu16(_mm256_castsi256_si128(lo), _mm256_extracti128_si256(lo, 1));
        const __m128i hi8 =
            _mm_max_epu16(_mm256_castsi256_si128(hi), _mm256_extracti128_si256(hi, 1));
        const auto least = static_cast<unsigned short>(_mm_extract_epi16(_mm_minpos_epu16(lo8), 0));
        const auto most = static_cast<unsigned short>(
            0xffff -
            _mm_extract_epi16(_mm_minpos_epu16(_mm_xor_si128(hi8, _mm_set1_epi16(-1))), 0));
        if (least < stats->min) stats->min = least;
        if (most > stats->max) stats->max = most;
    }

    Lanes lo;
    Lanes hi;
    __m256i run;
    std::int64_t total = 0;
};
#endif

#if SERFOLD_NEON_KERNELS
// Each 32-bit lane adds a pair of samples with one widening pairwise
// add (uadalp).
struct StatisticsLanes {
    void Add(Lanes v) {
        lo = vminq_u16(lo, v);
        hi = vmaxq_u16(hi, v);
        run = vpadalq_u16(run, v);
    }

    void EndRun() {
        total += vaddlvq_u32(run);
        run = vdupq_n_u32(0);
    }

    // `samples` is the number of samples taken.
    void MergeInto(std::size_t samples, SampleStatistics* stats) const {
        stats->sum += total;
        if (samples == 0) return;
        const unsigned short least = vminvq_u16(lo);
        const unsigned short most = vmaxvq_u16(hi);
        if (least < stats->min) stats->min = least;
        if (most > stats->max) stats->max = most;
    }

    Lanes lo = vdupq_n_u16(0xffff);
    Lanes hi = vdupq_n_u16(0);
    uint32x4_t run = vdupq_n_u32(0);
    std::uint64_t total = 0;
};
#endif

#endif
