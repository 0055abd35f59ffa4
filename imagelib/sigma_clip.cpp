#include "imagelib/sigma_clip.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "imagelib/kernel_target.h"

#if SERFOLD_AVX2_KERNELS
#include <immintrin.h>
#endif
#if SERFOLD_NEON_KERNELS
#include <arm_neon.h>
#endif

namespace {

using Wide = unsigned __int128;

// q^2 (N v - S)^2 <= p^2 (N Q - S^2), with every product exact: |N v - S| < 2^47, so its
// square times q^2 <= 10^10 stays below 2^128, and N Q - S^2 = N^2 times the variance
// (at most 2^92) times p^2 as well.
bool Keeps(std::int64_t v, std::uint64_t sum, Wide spread, std::int64_t frames, Kappa kappa) {
    const Wide nv = static_cast<Wide>(frames) * static_cast<Wide>(v);
    const Wide s = sum;
    const Wide d = nv > s ? nv - s : s - nv;
    const Wide q = kappa.denominator;
    const Wide p = kappa.numerator;
    return q * q * d * d <= p * p * spread;
}

Wide SpreadOf(std::uint64_t sum, std::uint64_t squares, std::int64_t frames) {
    // N Q >= S^2 for any values (Cauchy-Schwarz), so the difference never wraps.
    return static_cast<Wide>(frames) * squares - static_cast<Wide>(sum) * sum;
}

// A value v is kept exactly when d = |N v - S| <= D, D the largest distance with
// q^2 D^2 <= p^2 (N Q - S^2): so the values kept are those with S - D <= N v <= S + D, and
// two divisions give the interval. D comes from floating point, within a step or two of
// the exact one, which the exact test then settles. No |N v - S| reaches 2^47, so D is
// taken no further.
constexpr std::uint64_t kFarthest = std::uint64_t{1} << 47;

std::uint64_t ReachOf(Wide spread, Kappa kappa, double k) {
    const Wide q = kappa.denominator;
    const Wide pp = static_cast<Wide>(kappa.numerator) * kappa.numerator;
    const Wide bound = pp * spread;
    const auto fits = [&](std::uint64_t d) {
        const Wide qd = q * d;
        return qd * qd <= bound;
    };
    const double estimate = k * std::sqrt(static_cast<double>(spread));
    std::uint64_t d = estimate >= static_cast<double>(kFarthest)
                          ? kFarthest
                          : static_cast<std::uint64_t>(estimate);
    if (fits(d)) {
        while (d < kFarthest && fits(d + 1))
            ++d;
    } else {
        while (!fits(d))  // fits(0) always holds
            --d;
    }
    return d;
}

// The bounds of the narrow forms (frames <= kSigmaNarrowFrames). N Q - S^2 = N^2 times the
// variance stays below 2^62, so it is exact in 64 bits. D is floor(kappa sqrt(N Q - S^2)),
// whose floating value lies within 2^-50 of itself of the exact one: where no integer is
// that close, its integer part is D; else the exact test settles it. D is taken no further
// than 65535 N, which no |N v - S| passes.
void NarrowBoundsOf(unsigned short* low, unsigned short* high, const std::uint32_t* sum,
                    const std::uint64_t* squares, std::size_t n, std::int64_t frames, Kappa kappa) {
    const double k = static_cast<double>(kappa.numerator) / kappa.denominator;
    const auto all = static_cast<std::uint64_t>(frames);
    const std::uint64_t farthest = 65535 * all;
    const auto farthestReal = static_cast<double>(farthest);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t s = sum[i];
        const std::uint64_t spread = all * squares[i] - s * s;
        const double estimate = k * std::sqrt(static_cast<double>(spread));
        const double slack = estimate * 0x1p-40 + 0x1p-40;
        const double below = estimate - slack;
        const double above = estimate + slack;
        std::uint64_t d = 0;
        if (below >= 0 && above < farthestReal &&
            static_cast<std::uint64_t>(below) == static_cast<std::uint64_t>(above)) {
            d = static_cast<std::uint64_t>(below);
        } else {
            d = std::min(ReachOf(spread, kappa, k), farthest);
        }
        const std::uint64_t lo = s > d ? (s - d + all - 1) / all : 0;
        const std::uint64_t hi = std::min<std::uint64_t>((s + d) / all, 65535);
        const bool empty = lo > hi;
        low[i] = empty ? 65535 : static_cast<unsigned short>(lo);
        high[i] = empty ? 0 : static_cast<unsigned short>(hi);
    }
}

void BoundsOf(unsigned short* low, unsigned short* high, const std::uint64_t* sum,
              const std::uint64_t* squares, std::size_t n, std::int64_t frames, Kappa kappa) {
    const double k = static_cast<double>(kappa.numerator) / kappa.denominator;
    const auto all = static_cast<std::uint64_t>(frames);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t s = sum[i];
        const std::uint64_t d = ReachOf(SpreadOf(s, squares[i], frames), kappa, k);
        // ceil((S - D) / N) and floor((S + D) / N), within 0 .. 65535.
        const std::uint64_t lo = s > d ? (s - d + all - 1) / all : 0;
        const std::uint64_t hi = std::min<std::uint64_t>((s + d) / all, 65535);
        const bool empty = lo > hi;
        low[i] = empty ? 65535 : static_cast<unsigned short>(lo);
        high[i] = empty ? 0 : static_cast<unsigned short>(hi);
    }
}

template <typename Sum>
void SigmaSumsFrom(Sum* sum, std::uint64_t* squares, const unsigned short* const* frames, int count,
                   std::size_t from, std::size_t n) {
    for (std::size_t i = from; i < n; ++i) {
        Sum s = 0;
        std::uint64_t q = 0;
        for (int f = 0; f < count; ++f) {
            const std::uint32_t v = frames[f][i];
            s += v;
            q += static_cast<std::uint64_t>(v * v);
        }
        sum[i] += s;
        squares[i] += q;
    }
}

template <typename Sum, typename Count>
void SigmaKeptFrom(Sum* keptSum, Count* keptCount, const unsigned short* low,
                   const unsigned short* high, const unsigned short* const* frames, int count,
                   std::size_t from, std::size_t n) {
    for (std::size_t i = from; i < n; ++i) {
        Sum s = 0;
        std::uint32_t c = 0;
        for (int f = 0; f < count; ++f) {
            const std::uint32_t v = frames[f][i];
            const std::uint32_t in = (v >= low[i]) & (v <= high[i]);
            s += in * v;
            c += in;
        }
        keptSum[i] += s;
        keptCount[i] = static_cast<Count>(keptCount[i] + c);
    }
}

// The scalar forms of the passes, from the span's first sample.
template <typename Sum>
void SigmaSumsScalar(Sum* sum, std::uint64_t* squares, const unsigned short* const* frames,
                     int count, std::size_t n) {
    SigmaSumsFrom(sum, squares, frames, count, 0, n);
}

template <typename Sum, typename Count>
void SigmaKeptScalar(Sum* keptSum, Count* keptCount, const unsigned short* low,
                     const unsigned short* high, const unsigned short* const* frames, int count,
                     std::size_t n) {
    SigmaKeptFrom(keptSum, keptCount, low, high, frames, count, 0, n);
}

#if SERFOLD_AVX2_KERNELS
// The wide first pass, eight samples a step: the sum of a block of 16-bit values stays in
// 32-bit lanes (at most 65535 of them) and the squares, each below 2^32, are widened to 64
// bits as they are added.
SERFOLD_AVX2 void SigmaSumsAvx2(std::uint64_t* sum, std::uint64_t* squares,
                                const unsigned short* const* frames, int count, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256i s = _mm256_setzero_si256();
        __m256i q0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(squares + i));
        __m256i q1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(squares + i + 4));
        for (int f = 0; f < count; ++f) {
            const __m256i v = _mm256_cvtepu16_epi32(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(frames[f] + i)));
            s = _mm256_add_epi32(s, v);
            const __m256i v2 = _mm256_mullo_epi32(v, v);
            q0 = _mm256_add_epi64(q0, _mm256_cvtepu32_epi64(_mm256_castsi256_si128(v2)));
            q1 = _mm256_add_epi64(q1, _mm256_cvtepu32_epi64(_mm256_extracti128_si256(v2, 1)));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(squares + i), q0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(squares + i + 4), q1);
        const __m256i s0 =
            _mm256_add_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(sum + i)),
                             _mm256_cvtepu32_epi64(_mm256_castsi256_si128(s)));
        const __m256i s1 =
            _mm256_add_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(sum + i + 4)),
                             _mm256_cvtepu32_epi64(_mm256_extracti128_si256(s, 1)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sum + i), s0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sum + i + 4), s1);
    }
    SigmaSumsFrom(sum, squares, frames, count, i, n);
}

// One frame's sixteen values against their bounds: each value within [lo, hi] counts one in
// its 16-bit lane of `count` and adds itself, widened, to the 32-bit lanes of `low8` (values
// 0 to 7) or `high8` (8 to 15).
SERFOLD_AVX2 inline void KeepWithin(__m256i v, __m256i lo, __m256i hi, __m256i* count,
                                    __m256i* low8, __m256i* high8) {
    const __m256i in = _mm256_and_si256(_mm256_cmpeq_epi16(_mm256_max_epu16(v, lo), v),
                                        _mm256_cmpeq_epi16(_mm256_min_epu16(v, hi), v));
    *count = _mm256_sub_epi16(*count, in);
    const __m256i kept = _mm256_and_si256(v, in);
    *low8 = _mm256_add_epi32(*low8, _mm256_cvtepu16_epi32(_mm256_castsi256_si128(kept)));
    *high8 = _mm256_add_epi32(*high8, _mm256_cvtepu16_epi32(_mm256_extracti128_si256(kept, 1)));
}

// The sixteen samples from `i` of `count` frames against their bounds: the count kept in
// each 16-bit lane of `c`, the values kept in the 32-bit lanes of `k0` (samples 0 to 7) and
// `k1` (8 to 15), as KeepWithin adds them. Both passes over the kept values take it.
SERFOLD_AVX2 inline void KeepBlock(const unsigned short* low, const unsigned short* high,
                                   const unsigned short* const* frames, int count, std::size_t i,
                                   __m256i* c, __m256i* k0, __m256i* k1) {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(low + i));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(high + i));
    *c = _mm256_setzero_si256();
    *k0 = _mm256_setzero_si256();
    *k1 = _mm256_setzero_si256();
    for (int f = 0; f < count; ++f)
        KeepWithin(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(frames[f] + i)), lo, hi, c,
                   k0, k1);
}

// Adds the eight 32-bit lanes of `v` to the 64-bit sums at `to`.
SERFOLD_AVX2 inline void AddWidened(std::uint64_t* to, __m256i v) {
    auto* at = reinterpret_cast<__m256i*>(to);
    _mm256_storeu_si256(at, _mm256_add_epi64(_mm256_loadu_si256(at),
                                             _mm256_cvtepu32_epi64(_mm256_castsi256_si128(v))));
    _mm256_storeu_si256(at + 1,
                        _mm256_add_epi64(_mm256_loadu_si256(at + 1),
                                         _mm256_cvtepu32_epi64(_mm256_extracti128_si256(v, 1))));
}

SERFOLD_AVX2 void SigmaKeptAvx2(std::uint64_t* keptSum, std::uint32_t* keptCount,
                                const unsigned short* low, const unsigned short* high,
                                const unsigned short* const* frames, int count, std::size_t n) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m256i c;
        __m256i k0;
        __m256i k1;
        KeepBlock(low, high, frames, count, i, &c, &k0, &k1);
        auto* counts = reinterpret_cast<__m256i*>(keptCount + i);
        _mm256_storeu_si256(counts,
                            _mm256_add_epi32(_mm256_loadu_si256(counts),
                                             _mm256_cvtepu16_epi32(_mm256_castsi256_si128(c))));
        _mm256_storeu_si256(
            counts + 1, _mm256_add_epi32(_mm256_loadu_si256(counts + 1),
                                         _mm256_cvtepu16_epi32(_mm256_extracti128_si256(c, 1))));
        AddWidened(keptSum + i, k0);
        AddWidened(keptSum + i + 8, k1);
    }
    SigmaKeptFrom(keptSum, keptCount, low, high, frames, count, i, n);
}

// The narrow first pass takes the frames two at a time. With each value taken as signed,
// w = v - 32768, the 16-bit words of two frames interleaved give, through madd, each
// sample's w1 + w2 and w1^2 + w2^2 in a 32-bit lane; the latter is at most 2^31, exact
// read as unsigned, and is widened to 64 bits. At the end of the block, the sum of v is
// the sum of w plus 32768 a frame, and the sum of v^2 = w^2 + 65536 w + 2^30 that of w^2
// plus 65536 times the sum of w plus 2^30 a frame (all of it modulo 2^64, where the
// result is exact). The unpacking leaves the samples of a register in the order 0-3, 8-11
// (low words) and 4-7, 12-15 (high words), which the stores put back in place.
// kCount, when not 0, is the count known when the kernel is built, so that the frames of a
// block unroll.
template <int kCount>
SERFOLD_AVX2 void SigmaSumsNarrowBlockAvx2(std::uint32_t* sum, std::uint64_t* squares,
                                           const unsigned short* const* frames, int blockCount,
                                           std::size_t n) {
    const int count = kCount > 0 ? kCount : blockCount;
    const __m256i bias = _mm256_set1_epi16(static_cast<short>(0x8000));
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i frameTerm = _mm256_set1_epi64x((std::int64_t{1} << 30) * count);
    const __m256i biasSum = _mm256_set1_epi32(32768 * count);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m256i wLow = _mm256_setzero_si256();   // samples 0-3, 8-11
        __m256i wHigh = _mm256_setzero_si256();  // samples 4-7, 12-15
        __m256i q[4];
        for (int k = 0; k < 4; ++k)
            q[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(squares + i + 4 * k));
        for (int f = 0; f < count; f += 2) {
            const __m256i a = _mm256_xor_si256(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(frames[f] + i)), bias);
            // An odd frame out is paired with w = 0, which adds nothing.
            const __m256i b =
                f + 1 < count
                    ? _mm256_xor_si256(
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(frames[f + 1] + i)),
                          bias)
                    : _mm256_setzero_si256();
            const __m256i lo = _mm256_unpacklo_epi16(a, b);
            const __m256i hi = _mm256_unpackhi_epi16(a, b);
            wLow = _mm256_add_epi32(wLow, _mm256_madd_epi16(lo, ones));
            wHigh = _mm256_add_epi32(wHigh, _mm256_madd_epi16(hi, ones));
            const __m256i sqLow = _mm256_madd_epi16(lo, lo);
            const __m256i sqHigh = _mm256_madd_epi16(hi, hi);
            q[0] = _mm256_add_epi64(q[0], _mm256_cvtepu32_epi64(_mm256_castsi256_si128(sqLow)));
            q[2] =
                _mm256_add_epi64(q[2], _mm256_cvtepu32_epi64(_mm256_extracti128_si256(sqLow, 1)));
            q[1] = _mm256_add_epi64(q[1], _mm256_cvtepu32_epi64(_mm256_castsi256_si128(sqHigh)));
            q[3] =
                _mm256_add_epi64(q[3], _mm256_cvtepu32_epi64(_mm256_extracti128_si256(sqHigh, 1)));
        }
        const __m128i w[4] = {_mm256_castsi256_si128(wLow), _mm256_castsi256_si128(wHigh),
                              _mm256_extracti128_si256(wLow, 1),
                              _mm256_extracti128_si256(wHigh, 1)};
        for (int k = 0; k < 4; ++k) {
            const __m256i linear = _mm256_slli_epi64(_mm256_cvtepi32_epi64(w[k]), 16);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(squares + i + 4 * k),
                                _mm256_add_epi64(q[k], _mm256_add_epi64(linear, frameTerm)));
        }
        auto* at = reinterpret_cast<__m256i*>(sum + i);
        const __m256i first = _mm256_set_m128i(w[1], w[0]);
        const __m256i second = _mm256_set_m128i(w[3], w[2]);
        _mm256_storeu_si256(
            at, _mm256_add_epi32(_mm256_loadu_si256(at), _mm256_add_epi32(first, biasSum)));
        _mm256_storeu_si256(at + 1, _mm256_add_epi32(_mm256_loadu_si256(at + 1),
                                                     _mm256_add_epi32(second, biasSum)));
    }
    SigmaSumsFrom(sum, squares, frames, count, i, n);
}

// The narrow second pass: the counts of a block in 16-bit lanes, the kept values widened to
// 32-bit sums.
template <int kCount>
SERFOLD_AVX2 void SigmaKeptNarrowBlockAvx2(std::uint32_t* keptSum, std::uint16_t* keptCount,
                                           const unsigned short* low, const unsigned short* high,
                                           const unsigned short* const* frames, int blockCount,
                                           std::size_t n) {
    const int count = kCount > 0 ? kCount : blockCount;
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m256i c;
        __m256i k0;
        __m256i k1;
        KeepBlock(low, high, frames, count, i, &c, &k0, &k1);
        auto* counts = reinterpret_cast<__m256i*>(keptCount + i);
        _mm256_storeu_si256(counts, _mm256_add_epi16(_mm256_loadu_si256(counts), c));
        auto* sums = reinterpret_cast<__m256i*>(keptSum + i);
        _mm256_storeu_si256(sums, _mm256_add_epi32(_mm256_loadu_si256(sums), k0));
        _mm256_storeu_si256(sums + 1, _mm256_add_epi32(_mm256_loadu_si256(sums + 1), k1));
    }
    SigmaKeptFrom(keptSum, keptCount, low, high, frames, count, i, n);
}

// Blocks of four frames, as the fold takes them, with the frames unrolled; any other count
// as it comes.
SERFOLD_AVX2 void SigmaSumsNarrowAvx2(std::uint32_t* sum, std::uint64_t* squares,
                                      const unsigned short* const* frames, int count,
                                      std::size_t n) {
    if (count == 4) {
        SigmaSumsNarrowBlockAvx2<4>(sum, squares, frames, count, n);
    } else {
        SigmaSumsNarrowBlockAvx2<0>(sum, squares, frames, count, n);
    }
}

SERFOLD_AVX2 void SigmaKeptNarrowAvx2(std::uint32_t* keptSum, std::uint16_t* keptCount,
                                      const unsigned short* low, const unsigned short* high,
                                      const unsigned short* const* frames, int count,
                                      std::size_t n) {
    if (count == 4) {
        SigmaKeptNarrowBlockAvx2<4>(keptSum, keptCount, low, high, frames, count, n);
    } else {
        SigmaKeptNarrowBlockAvx2<0>(keptSum, keptCount, low, high, frames, count, n);
    }
}
#endif

#if SERFOLD_NEON_KERNELS
// The narrow first pass, eight samples a step: each value widened into its sample's 32-bit
// sum (uaddw), and its square (umull, below 2^32) widened into the 64-bit one (uaddw). The
// wide passes, beyond kSigmaNarrowFrames frames, keep their scalar forms here.
void SigmaSumsNarrowNeon(std::uint32_t* sum, std::uint64_t* squares,
                         const unsigned short* const* frames, int count, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint32x4_t s0 = vld1q_u32(sum + i);
        uint32x4_t s1 = vld1q_u32(sum + i + 4);
        uint64x2_t q[4];
        for (int k = 0; k < 4; ++k)
            q[k] = vld1q_u64(squares + i + 2 * static_cast<std::size_t>(k));
        for (int f = 0; f < count; ++f) {
            const uint16x8_t v = vld1q_u16(frames[f] + i);
            s0 = vaddw_u16(s0, vget_low_u16(v));
            s1 = vaddw_high_u16(s1, v);
            const uint32x4_t low = vmull_u16(vget_low_u16(v), vget_low_u16(v));
            const uint32x4_t high = vmull_high_u16(v, v);
            q[0] = vaddw_u32(q[0], vget_low_u32(low));
            q[1] = vaddw_high_u32(q[1], low);
            q[2] = vaddw_u32(q[2], vget_low_u32(high));
            q[3] = vaddw_high_u32(q[3], high);
        }
        vst1q_u32(sum + i, s0);
        vst1q_u32(sum + i + 4, s1);
        for (int k = 0; k < 4; ++k)
            vst1q_u64(squares + i + 2 * static_cast<std::size_t>(k), q[k]);
    }
    SigmaSumsFrom(sum, squares, frames, count, i, n);
}

// The narrow second pass: a value within [low, high] counts one in its 16-bit lane and adds
// itself, widened, to its 32-bit kept sum.
void SigmaKeptNarrowNeon(std::uint32_t* keptSum, std::uint16_t* keptCount,
                         const unsigned short* low, const unsigned short* high,
                         const unsigned short* const* frames, int count, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint16x8_t lo = vld1q_u16(low + i);
        const uint16x8_t hi = vld1q_u16(high + i);
        uint16x8_t c = vld1q_u16(keptCount + i);
        uint32x4_t k0 = vld1q_u32(keptSum + i);
        uint32x4_t k1 = vld1q_u32(keptSum + i + 4);
        for (int f = 0; f < count; ++f) {
            const uint16x8_t v = vld1q_u16(frames[f] + i);
            const uint16x8_t in = vandq_u16(vcgeq_u16(v, lo), vcleq_u16(v, hi));
            c = vsubq_u16(c, in);
            const uint16x8_t kept = vandq_u16(v, in);
            k0 = vaddw_u16(k0, vget_low_u16(kept));
            k1 = vaddw_high_u16(k1, kept);
        }
        vst1q_u16(keptCount + i, c);
        vst1q_u32(keptSum + i, k0);
        vst1q_u32(keptSum + i + 4, k1);
    }
    SigmaKeptFrom(keptSum, keptCount, low, high, frames, count, i, n);
}
#endif

}  // namespace

void SigmaSumsSpan(std::uint64_t* sum, std::uint64_t* squares, const unsigned short* const* frames,
                   int count, std::size_t n) {
    SERFOLD_CALL_KERNEL(SigmaSumsAvx2, SigmaSumsScalar<std::uint64_t>,
                        SigmaSumsScalar<std::uint64_t>, sum, squares, frames, count, n);
}

void SigmaKeptSpan(std::uint64_t* keptSum, std::uint32_t* keptCount, const unsigned short* low,
                   const unsigned short* high, const unsigned short* const* frames, int count,
                   std::size_t n) {
    SERFOLD_CALL_KERNEL(SigmaKeptAvx2, (SigmaKeptScalar<std::uint64_t, std::uint32_t>),
                        (SigmaKeptScalar<std::uint64_t, std::uint32_t>), keptSum, keptCount, low,
                        high, frames, count, n);
}

void SigmaSumsSpan(std::uint32_t* sum, std::uint64_t* squares, const unsigned short* const* frames,
                   int count, std::size_t n) {
    SERFOLD_CALL_KERNEL(SigmaSumsNarrowAvx2, SigmaSumsNarrowNeon, SigmaSumsScalar<std::uint32_t>,
                        sum, squares, frames, count, n);
}

void SigmaKeptSpan(std::uint32_t* keptSum, std::uint16_t* keptCount, const unsigned short* low,
                   const unsigned short* high, const unsigned short* const* frames, int count,
                   std::size_t n) {
    SERFOLD_CALL_KERNEL(SigmaKeptNarrowAvx2, SigmaKeptNarrowNeon,
                        (SigmaKeptScalar<std::uint32_t, std::uint16_t>), keptSum, keptCount, low,
                        high, frames, count, n);
}

namespace {

// The truncated mean of the values kept, or of all `frames` values where fewer than two are
// kept, for either width of sums.
template <typename Sum, typename Count>
void AverageOfKept(unsigned short* acc, const Sum* keptSum, const Count* keptCount, const Sum* sum,
                   std::size_t n, std::int64_t frames) {
    const auto all = static_cast<Sum>(frames);
    for (std::size_t i = 0; i < n; ++i) {
        const Sum mean = keptCount[i] >= 2 ? keptSum[i] / keptCount[i] : sum[i] / all;
        acc[i] = static_cast<unsigned short>(mean);
    }
}

}  // namespace

void SigmaBoundsSpan(unsigned short* low, unsigned short* high, const std::uint32_t* sum,
                     const std::uint64_t* squares, std::size_t n, std::int64_t frames,
                     Kappa kappa) {
    NarrowBoundsOf(low, high, sum, squares, n, frames, kappa);
}

void SigmaAverageSpan(unsigned short* acc, const std::uint32_t* keptSum,
                      const std::uint16_t* keptCount, const std::uint32_t* sum, std::size_t n,
                      std::int64_t frames) {
    AverageOfKept(acc, keptSum, keptCount, sum, n, frames);
}

void SigmaBoundsSpan(unsigned short* low, unsigned short* high, const std::uint64_t* sum,
                     const std::uint64_t* squares, std::size_t n, std::int64_t frames,
                     Kappa kappa) {
    BoundsOf(low, high, sum, squares, n, frames, kappa);
}

void SigmaAverageSpan(unsigned short* acc, const std::uint64_t* keptSum,
                      const std::uint32_t* keptCount, const std::uint64_t* sum, std::size_t n,
                      std::int64_t frames) {
    AverageOfKept(acc, keptSum, keptCount, sum, n, frames);
}

bool SigmaKeeps(unsigned v, std::uint64_t sum, std::uint64_t squares, std::int64_t frames,
                Kappa kappa) {
    return Keeps(v, sum, SpreadOf(sum, squares, frames), frames, kappa);
}
