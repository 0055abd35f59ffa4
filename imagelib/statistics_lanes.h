// The sum, minimum and maximum of 16-bit samples gathered in AVX2 lanes (used only inside
// imagelib): by AddSampleStatistics and by the fold's kernels that measure a frame while they
// fold it, so that both gather them by one rule.
//
// A kernel keeps `lo`, `hi` (from StatisticsLanesStart) and a run of 32-bit lane sums; each
// step adds sixteen samples with AddToStatistics, taken as signed (v - 32768) in pairs, which
// a run of up to 32768 steps cannot overflow. EndStatisticsRun widens a run into the 64-bit
// total, and MergeStatisticsLanes adds everything, with the 32768 of each sample back, to
// `stats` once the kernel has taken `steps` x 16 samples.
#ifndef SERFOLD_IMAGELIB_STATISTICS_LANES_H
#define SERFOLD_IMAGELIB_STATISTICS_LANES_H

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "imagelib/frame_rules.h"

// The most steps of one run of 32-bit lane sums.
constexpr std::size_t kStatisticsRunSteps = 32768;

__attribute__((target("avx2"))) inline void AddToStatistics(__m256i v, __m256i* lo, __m256i* hi,
                                                            __m256i* run) {
    *lo = _mm256_min_epu16(*lo, v);
    *hi = _mm256_max_epu16(*hi, v);
    const __m256i signedPairs = _mm256_madd_epi16(
        _mm256_xor_si256(v, _mm256_set1_epi16(static_cast<short>(0x8000))), _mm256_set1_epi16(1));
    *run = _mm256_add_epi32(*run, signedPairs);
}

__attribute__((target("avx2"))) inline void EndStatisticsRun(__m256i run, std::int64_t* total) {
    alignas(32) std::int32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), run);
    for (const std::int32_t lane : lanes)
        *total += lane;
}

// `samples` is the number of samples taken, `total` the sum of the runs.
__attribute__((target("avx2"))) inline void MergeStatisticsLanes(__m256i lo, __m256i hi,
                                                                 std::int64_t total,
                                                                 std::size_t samples,
                                                                 SampleStatistics* stats) {
    stats->sum += static_cast<std::uint64_t>(total + 32768 * static_cast<std::int64_t>(samples));
    if (samples == 0) return;
    // The least of 8 lanes with minpos; the greatest as the least of the complements.
    const __m128i lo8 = _mm_min_epu16(_mm256_castsi256_si128(lo), _mm256_extracti128_si256(lo, 1));
    const __m128i hi8 = _mm_max_epu16(_mm256_castsi256_si128(hi), _mm256_extracti128_si256(hi, 1));
    const auto least = static_cast<unsigned short>(_mm_extract_epi16(_mm_minpos_epu16(lo8), 0));
    const auto most = static_cast<unsigned short>(
        0xffff - _mm_extract_epi16(_mm_minpos_epu16(_mm_xor_si128(hi8, _mm_set1_epi16(-1))), 0));
    if (least < stats->min) stats->min = least;
    if (most > stats->max) stats->max = most;
}
#endif

#endif
