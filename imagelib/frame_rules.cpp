#include "imagelib/frame_rules.h"

#include <cmath>

#include "imagelib/kernel_target.h"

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

}  // namespace

SERFOLD_KERNEL void AddSampleStatistics(const unsigned short* samples, std::size_t n,
                                        SampleStatistics* stats) {
    std::uint64_t sum = 0;
    unsigned short lo = stats->min;
    unsigned short hi = stats->max;
#pragma omp simd reduction(+ : sum) reduction(min : lo) reduction(max : hi)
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

SERFOLD_KERNEL void SigmaSumsSpan(std::uint64_t* sum, std::uint64_t* squares,
                                  const unsigned short* frame, std::size_t n) {
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i) {
        // 65535^2 fits in 32 bits, so the square is taken there and widened once.
        const std::uint32_t v = frame[i];
        sum[i] += v;
        squares[i] += static_cast<std::uint64_t>(v * v);
    }
}

void SigmaBoundsSpan(unsigned short* low, unsigned short* high, const std::uint64_t* sum,
                     const std::uint64_t* squares, std::size_t n, std::int64_t frames,
                     Kappa kappa) {
    const double k = static_cast<double>(kappa.numerator) / kappa.denominator;
    for (std::size_t i = 0; i < n; ++i) {
        const Wide spread = SpreadOf(sum[i], squares[i], frames);
        // The interval's ends in floating point lie within far less than one of the exact
        // ones; the exact test then settles each end among its neighbours.
        const double mean = static_cast<double>(sum[i]) / static_cast<double>(frames);
        const double half =
            k * std::sqrt(static_cast<double>(spread)) / static_cast<double>(frames);
        const auto clampValue = [](double v) -> std::int64_t {
            return v < 0 ? 0 : (v > 65535 ? 65535 : static_cast<std::int64_t>(v));
        };
        const std::int64_t lo0 = clampValue(std::ceil(mean - half));
        const std::int64_t hi0 = clampValue(std::floor(mean + half));
        std::int64_t lo = lo0 > 0 ? lo0 - 1 : 0;
        while (lo <= lo0 + 1 && lo <= 65535 && !Keeps(lo, sum[i], spread, frames, kappa))
            ++lo;
        std::int64_t hi = hi0 < 65535 ? hi0 + 1 : 65535;
        while (hi >= hi0 - 1 && hi >= 0 && !Keeps(hi, sum[i], spread, frames, kappa))
            --hi;
        const bool empty = lo > lo0 + 1 || lo > 65535 || hi < hi0 - 1 || hi < 0 || lo > hi;
        low[i] = empty ? 65535 : static_cast<unsigned short>(lo);
        high[i] = empty ? 0 : static_cast<unsigned short>(hi);
    }
}

SERFOLD_KERNEL void SigmaKeptSpan(std::uint64_t* keptSum, std::uint32_t* keptCount,
                                  const unsigned short* low, const unsigned short* high,
                                  const unsigned short* frame, std::size_t n) {
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t v = frame[i];
        const std::uint32_t in = (v >= low[i]) & (v <= high[i]);
        keptSum[i] += in * v;
        keptCount[i] += in;
    }
}

void SigmaAverageSpan(unsigned short* acc, const std::uint64_t* keptSum,
                      const std::uint32_t* keptCount, const std::uint64_t* sum, std::size_t n,
                      std::int64_t frames) {
    const auto all = static_cast<std::uint64_t>(frames);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t mean = keptCount[i] >= 2 ? keptSum[i] / keptCount[i] : sum[i] / all;
        acc[i] = static_cast<unsigned short>(mean);
    }
}

bool SigmaKeeps(unsigned v, std::uint64_t sum, std::uint64_t squares, std::int64_t frames,
                Kappa kappa) {
    return Keeps(v, sum, SpreadOf(sum, squares, frames), frames, kappa);
}
