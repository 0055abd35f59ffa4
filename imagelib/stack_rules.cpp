#include "imagelib/stack_rules.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "imagelib/imagelib.h"
#include "imagelib/kernel_target.h"
#include "imagelib/sample_rules.h"
#include "imagelib/sample_statistics.h"
#include "imagelib/statistics_lanes.h"
#include "imagelib/vector_lanes.h"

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

SERFOLD_KERNEL void SubtractSpan(unsigned short* frame, const unsigned short* dark, std::size_t n) {
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i)
        frame[i] = SaturatingDifference(frame[i], dark[i]);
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
// 16-bit lanes: sixteen samples to an AVX2 register, eight to a NEON one.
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

#if SERFOLD_AVX2_KERNELS
// The average of sixteen samples at once: av + floor((fv - av) / d) as above.
class AverageLanes {
public:
    SERFOLD_AVX2 explicit AverageLanes(Divisor q)
        : m_(_mm256_set1_epi16(static_cast<short>(q.m))),
          shift1_(_mm_cvtsi32_si128(q.shift1)),
          shift2_(_mm_cvtsi32_si128(q.shift2)) {}

    SERFOLD_AVX2 Lanes Of(Lanes av, Lanes fv) const {
        // f < a exactly where max(f, a) differs from f.
        const __m256i up = _mm256_cmpeq_epi16(_mm256_max_epu16(fv, av), fv);
        const __m256i mask = _mm256_xor_si256(up, _mm256_set1_epi16(-1));
        const __m256i u = _mm256_xor_si256(_mm256_sub_epi16(fv, av), mask);
        const __m256i t = _mm256_mulhi_epu16(u, m_);
        const __m256i v = _mm256_srl_epi16(
            _mm256_add_epi16(t, _mm256_srl_epi16(_mm256_sub_epi16(u, t), shift1_)), shift2_);
        return _mm256_add_epi16(av, _mm256_xor_si256(v, mask));
    }

private:
    __m256i m_;
    __m128i shift1_;
    __m128i shift2_;
};
#endif

#if SERFOLD_NEON_KERNELS
// The average of eight samples at once: av + floor((fv - av) / d) as above. The high halves
// of the products m * u come from two widening multiplies (umull, umull2) and one unzip of
// their upper 16 bits (uzp2); the right shifts are shifts by the negated count (ushl).
class AverageLanes {
public:
    explicit AverageLanes(Divisor q)
        : m_(vdupq_n_u16(q.m)),
          shift1_(vdupq_n_s16(static_cast<std::int16_t>(-q.shift1))),
          shift2_(vdupq_n_s16(static_cast<std::int16_t>(-q.shift2))) {}

    Lanes Of(Lanes av, Lanes fv) const {
        const uint16x8_t mask = vcltq_u16(fv, av);
        const uint16x8_t u = veorq_u16(vsubq_u16(fv, av), mask);
        const uint32x4_t low = vmull_u16(vget_low_u16(u), vget_low_u16(m_));
        const uint32x4_t high = vmull_high_u16(u, m_);
        const uint16x8_t t = vuzp2q_u16(vreinterpretq_u16_u32(low), vreinterpretq_u16_u32(high));
        const uint16x8_t v = vshlq_u16(vaddq_u16(t, vshlq_u16(vsubq_u16(u, t), shift1_)), shift2_);
        return vaddq_u16(av, veorq_u16(v, mask));
    }

private:
    uint16x8_t m_;
    int16x8_t shift1_;
    int16x8_t shift2_;
};
#endif

#if SERFOLD_LANES_KERNELS
template <bool kDark>
SERFOLD_LANES void FoldAverageLanes(unsigned short* to, const unsigned short* a,
                                    const unsigned short* f, const unsigned short* d, std::size_t n,
                                    Divisor q) {
    const AverageLanes average(q);
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        Lanes fv = LoadLanes(f + i);
        if (kDark) fv = SaturatingDifference(fv, LoadLanes(d + i));
        StoreLanes(to + i, average.Of(LoadLanes(a + i), fv));
    }
    FoldAverageScalar<kDark>(to + i, a + i, f + i, kDark ? d + i : d, n - i, q);
}

// The same, with the statistics of the frame's samples as read (before the dark) gathered
// on the way as AddSampleStatistics gathers them: the frame is loaded once for both.
template <bool kDark>
SERFOLD_LANES void FoldAverageMeasuredLanes(unsigned short* to, const unsigned short* a,
                                            const unsigned short* f, const unsigned short* d,
                                            std::size_t n, Divisor q, SampleStatistics* stats) {
    const AverageLanes average(q);
    StatisticsLanes lanes;
    std::size_t i = 0;
    while (i + kLanes <= n) {
        const std::size_t end = std::min(n - (n - i) % kLanes, i + kLanes * kStatisticsRunSteps);
        for (; i < end; i += kLanes) {
            Lanes fv = LoadLanes(f + i);
            lanes.Add(fv);
            if (kDark) fv = SaturatingDifference(fv, LoadLanes(d + i));
            StoreLanes(to + i, average.Of(LoadLanes(a + i), fv));
        }
        lanes.EndRun();
    }
    lanes.MergeInto(i, stats);
    AddSampleStatistics(f + i, n - i, stats);
    FoldAverageScalar<kDark>(to + i, a + i, f + i, kDark ? d + i : d, n - i, q);
}
#endif

// The measured average's scalar form: the statistics, then the fold.
template <bool kDark>
void FoldAverageMeasuredScalar(unsigned short* to, const unsigned short* a, const unsigned short* f,
                               const unsigned short* d, std::size_t n, Divisor q,
                               SampleStatistics* stats) {
    AddSampleStatistics(f, n, stats);
    FoldAverageScalar<kDark>(to, a, f, d, n, q);
}

template <bool kDark>
void StackAverage(unsigned short* to, const unsigned short* acc, const unsigned short* frame,
                  const unsigned short* dark, std::size_t n, int index) {
    const Divisor q = DivisorOf(std::int64_t{index} + 1);
    SERFOLD_CALL_KERNEL(FoldAverageLanes<kDark>, FoldAverageLanes<kDark>, FoldAverageScalar<kDark>,
                        to, acc, frame, dark, n, q);
}

template <bool kDark>
void StackAverageMeasured(unsigned short* to, const unsigned short* acc,
                          const unsigned short* frame, const unsigned short* dark, std::size_t n,
                          int index, SampleStatistics* stats) {
    const Divisor q = DivisorOf(std::int64_t{index} + 1);
    SERFOLD_CALL_KERNEL(FoldAverageMeasuredLanes<kDark>, FoldAverageMeasuredLanes<kDark>,
                        FoldAverageMeasuredScalar<kDark>, to, acc, frame, dark, n, q, stats);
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

void SubtractDarkSpan(unsigned short* frame, const unsigned short* dark, std::size_t n) {
    SubtractSpan(frame, dark, n);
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
    if (mode != StackMode::kAverage) {
        AddSampleStatistics(frame, n, stats);
        StackSpanInto(mode, to, acc, frame, dark, n, index);
    } else if (dark) {
        StackAverageMeasured<true>(to, acc, frame, dark, n, index, stats);
    } else {
        StackAverageMeasured<false>(to, acc, frame, nullptr, n, index, stats);
    }
}
