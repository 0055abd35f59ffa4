#include <algorithm>
#include <cstdint>

#include "imagelib/frame_rules.h"
#include "imagelib/imagelib.h"
#include "imagelib/kernel_target.h"
#include "imagelib/sample_rules.h"
#include "imagelib/statistics_lanes.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

// Each kernel reads the accumulator at `a` and writes it at `to`, which is `a` itself for a
// fold in place or another buffer of the same size (a fold that may still be undone keeps
// the accumulator as it was). Sample i is read before it is written, so both may be one.
SERFOLD_KERNEL void FoldMax(unsigned short* to, const unsigned short* a, const unsigned short* f,
                            std::size_t n) {
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i)
        to[i] = f[i] > a[i] ? f[i] : a[i];
}

SERFOLD_KERNEL void FoldMin(unsigned short* to, const unsigned short* a, const unsigned short* f,
                            std::size_t n) {
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i)
        to[i] = f[i] < a[i] ? f[i] : a[i];
}

// The same rules on the frame's samples with a dark subtracted, in the same pass.
SERFOLD_KERNEL void FoldMaxDark(unsigned short* to, const unsigned short* a,
                                const unsigned short* f, const unsigned short* d, std::size_t n) {
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned short v = SaturatingDifference(f[i], d[i]);
        to[i] = v > a[i] ? v : a[i];
    }
}

SERFOLD_KERNEL void FoldMinDark(unsigned short* to, const unsigned short* a,
                                const unsigned short* f, const unsigned short* d, std::size_t n) {
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned short v = SaturatingDifference(f[i], d[i]);
        to[i] = v < a[i] ? v : a[i];
    }
}

// The average's quotient (index * a + f) / (index + 1), truncated, is a + floor((f - a) / d)
// with d = index + 1. When f < a, floor((f - a) / d) = -1 - floor((a - f - 1) / d), and
// a - f - 1 is the complement of f - a in 16 bits. With mask = 0xffff when f < a, else 0,
// and u = (f - a) ^ mask, the result is therefore a + (floor(u / d) ^ mask) in 16-bit
// arithmetic, and it needs only the unsigned division of a 16-bit u by the frame's d. That
// is the multiplication method of Granlund and Montgomery (1994, figure 4.1), exact for every
// 16-bit u and 1 <= d < 2^16: l = ceil(log2 d), m = floor(2^16 * (2^l - d) / d) + 1,
// t = (m * u) >> 16 and floor(u / d) = (t + ((u - t) >> min(l, 1))) >> max(l - 1, 0). For
// d >= 2^16 the quotient is 0, which m = 0 with shifts 0 and 16 give. All of it runs in
// 16-bit lanes, sixteen samples to an AVX2 register.
struct Divisor {
    std::uint16_t m;
    int shift1;
    int shift2;
};

Divisor DivisorOf(std::int64_t d) {
    if (d >= 65536) return {0, 0, 16};
    int l = 0;
    while ((std::int64_t{1} << l) < d)
        ++l;
    const auto m =
        static_cast<std::uint16_t>((std::int64_t{65536} * ((std::int64_t{1} << l) - d)) / d + 1);
    return {m, l < 1 ? l : 1, l > 1 ? l - 1 : 0};
}

// One sample of the average: a + floor((f - a) / d) as above.
inline unsigned short AverageOf(unsigned short a, unsigned short f, Divisor q) {
    const unsigned mask = f < a ? 0xffffu : 0u;
    const unsigned u = (static_cast<unsigned>(f - a) ^ mask) & 0xffffu;
    const unsigned t = (u * q.m) >> 16;
    const unsigned v = (t + ((u - t) >> q.shift1)) >> q.shift2;
    return static_cast<unsigned short>(a + (v ^ mask));
}

// With a dark (`kDark`), the frame's samples are taken with the dark subtracted.
template <bool kDark>
void FoldAverageScalar(unsigned short* to, const unsigned short* a, const unsigned short* f,
                       const unsigned short* d, std::size_t n, Divisor q) {
    for (std::size_t i = 0; i < n; ++i)
        to[i] = AverageOf(a[i], kDark ? SaturatingDifference(f[i], d[i]) : f[i], q);
}

#if defined(__x86_64__) || defined(__i386__)
// Sixteen samples of the average: av + floor((fv - av) / d) as above.
__attribute__((target("avx2"))) inline __m256i AverageStep(__m256i av, __m256i fv, __m256i m,
                                                           __m128i shift1, __m128i shift2) {
    // f < a exactly where max(f, a) differs from f.
    const __m256i up = _mm256_cmpeq_epi16(_mm256_max_epu16(fv, av), fv);
    const __m256i mask = _mm256_xor_si256(up, _mm256_set1_epi16(-1));
    const __m256i u = _mm256_xor_si256(_mm256_sub_epi16(fv, av), mask);
    const __m256i t = _mm256_mulhi_epu16(u, m);
    const __m256i v = _mm256_srl_epi16(
        _mm256_add_epi16(t, _mm256_srl_epi16(_mm256_sub_epi16(u, t), shift1)), shift2);
    return _mm256_add_epi16(av, _mm256_xor_si256(v, mask));
}

template <bool kDark>
__attribute__((target("avx2"))) void FoldAverageAvx2(unsigned short* to, const unsigned short* a,
                                                     const unsigned short* f,
                                                     const unsigned short* d, std::size_t n,
                                                     Divisor q) {
    const __m256i m = _mm256_set1_epi16(static_cast<short>(q.m));
    const __m128i shift1 = _mm_cvtsi32_si128(q.shift1);
    const __m128i shift2 = _mm_cvtsi32_si128(q.shift2);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i av = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
        __m256i fv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f + i));
        if (kDark) {
            fv = _mm256_subs_epu16(fv, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i)));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i),
                            AverageStep(av, fv, m, shift1, shift2));
    }
    FoldAverageScalar<kDark>(to + i, a + i, f + i, kDark ? d + i : d, n - i, q);
}

// The same, with the statistics of the frame's samples as read (before the dark) gathered
// on the way as AddSampleStatistics gathers them: the frame is loaded once for both.
template <bool kDark>
__attribute__((target("avx2"))) void FoldAverageMeasuredAvx2(unsigned short* to,
                                                             const unsigned short* a,
                                                             const unsigned short* f,
                                                             const unsigned short* d, std::size_t n,
                                                             Divisor q, SampleStatistics* stats) {
    const __m256i m = _mm256_set1_epi16(static_cast<short>(q.m));
    const __m128i shift1 = _mm_cvtsi32_si128(q.shift1);
    const __m128i shift2 = _mm_cvtsi32_si128(q.shift2);
    __m256i lo = _mm256_set1_epi16(-1);
    __m256i hi = _mm256_setzero_si256();
    std::int64_t sum = 0;
    std::size_t i = 0;
    while (i + 16 <= n) {
        __m256i run = _mm256_setzero_si256();
        const std::size_t end = std::min(n - (n - i) % 16, i + 16 * kStatisticsRunSteps);
        for (; i < end; i += 16) {
            const __m256i av = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
            __m256i fv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f + i));
            AddToStatistics(fv, &lo, &hi, &run);
            if (kDark) {
                fv = _mm256_subs_epu16(fv,
                                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i)));
            }
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i),
                                AverageStep(av, fv, m, shift1, shift2));
        }
        EndStatisticsRun(run, &sum);
    }
    MergeStatisticsLanes(lo, hi, sum, i, stats);
    AddSampleStatistics(f + i, n - i, stats);
    FoldAverageScalar<kDark>(to + i, a + i, f + i, kDark ? d + i : d, n - i, q);
}
#endif

template <bool kDark>
void StackAverage(unsigned short* to, const unsigned short* acc, const unsigned short* frame,
                  const unsigned short* dark, std::size_t n, int index) {
    const Divisor d = DivisorOf(std::int64_t{index} + 1);
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("avx2")) {
        FoldAverageAvx2<kDark>(to, acc, frame, dark, n, d);
        return;
    }
#endif
    FoldAverageScalar<kDark>(to, acc, frame, dark, n, d);
}

}  // namespace

void StackSpan(StackMode mode, unsigned short* acc, const unsigned short* frame, std::size_t n,
               int index) {
    switch (mode) {
        case StackMode::kMax:
            FoldMax(acc, acc, frame, n);
            return;
        case StackMode::kMin:
            FoldMin(acc, acc, frame, n);
            return;
        case StackMode::kAverage:
            StackAverage<false>(acc, acc, frame, nullptr, n, index);
            return;
    }
}

void StackSpanDark(StackMode mode, unsigned short* acc, const unsigned short* frame,
                   const unsigned short* dark, std::size_t n, int index) {
    StackSpanInto(mode, acc, acc, frame, dark, n, index);
}

void StackSpanInto(StackMode mode, unsigned short* to, const unsigned short* acc,
                   const unsigned short* frame, const unsigned short* dark, std::size_t n,
                   int index) {
    switch (mode) {
        case StackMode::kMax:
            if (dark) {
                FoldMaxDark(to, acc, frame, dark, n);
            } else {
                FoldMax(to, acc, frame, n);
            }
            return;
        case StackMode::kMin:
            if (dark) {
                FoldMinDark(to, acc, frame, dark, n);
            } else {
                FoldMin(to, acc, frame, n);
            }
            return;
        case StackMode::kAverage:
            if (dark) {
                StackAverage<true>(to, acc, frame, dark, n, index);
            } else {
                StackAverage<false>(to, acc, frame, nullptr, n, index);
            }
            return;
    }
}

void StackSpanIntoMeasured(StackMode mode, unsigned short* to, const unsigned short* acc,
                           const unsigned short* frame, const unsigned short* dark, std::size_t n,
                           int index, SampleStatistics* stats) {
#if defined(__x86_64__) || defined(__i386__)
    if (mode == StackMode::kAverage && __builtin_cpu_supports("avx2")) {
        const Divisor d = DivisorOf(std::int64_t{index} + 1);
        if (dark) {
            FoldAverageMeasuredAvx2<true>(to, acc, frame, dark, n, d, stats);
        } else {
            FoldAverageMeasuredAvx2<false>(to, acc, frame, nullptr, n, d, stats);
        }
        return;
    }
#endif
    AddSampleStatistics(frame, n, stats);
    StackSpanInto(mode, to, acc, frame, dark, n, index);
}
