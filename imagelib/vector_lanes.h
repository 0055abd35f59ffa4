// The 16-bit lanes of the machine's vector unit, for the kernels that imagelib writes once for
// AVX2 and NEON alike (used only inside imagelib; kernel_target.h says which unit runs).
//
// Where SERFOLD_LANES_KERNELS is 1, a kernel marked SERFOLD_LANES takes its samples as Lanes,
// kLanes at a time (sixteen in an AVX2 register, eight in a NEON one), through the few
// operations below, and is built for the one unit of the target. What differs between the
// units beyond these (the sums of statistics_lanes.h, the average's division in
// stack_rules.cpp) is written once for each.
#ifndef SERFOLD_IMAGELIB_VECTOR_LANES_H
#define SERFOLD_IMAGELIB_VECTOR_LANES_H

#include <cstddef>

#include "imagelib/kernel_target.h"

#if SERFOLD_AVX2_KERNELS
#include <immintrin.h>

using Lanes = __m256i;
constexpr std::size_t kLanes = 16;

SERFOLD_AVX2 inline Lanes LoadLanes(const unsigned short* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
SERFOLD_AVX2 inline void StoreLanes(unsigned short* p, Lanes v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}
// a - b where that is positive, else 0, in each lane.
SERFOLD_AVX2 inline Lanes SaturatingDifference(Lanes a, Lanes b) {
    return _mm256_subs_epu16(a, b);
}
#endif

#if SERFOLD_NEON_KERNELS
#include <arm_neon.h>

using Lanes = uint16x8_t;
constexpr std::size_t kLanes = 8;

inline Lanes LoadLanes(const unsigned short* p) {
    return vld1q_u16(p);
}
inline void StoreLanes(unsigned short* p, Lanes v) {
    vst1q_u16(p, v);
}
// a - b where that is positive, else 0, in each lane.
inline Lanes SaturatingDifference(Lanes a, Lanes b) {
    return vqsubq_u16(a, b);
}
#endif

#endif
