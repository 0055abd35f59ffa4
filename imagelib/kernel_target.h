// How imagelib's per-sample kernels reach the machine's vector unit (used only inside
// imagelib). One mechanism for every kernel, in two forms:
//
// - A plain loop that the compiler vectorises by itself is marked SERFOLD_KERNEL (and
//   `#pragma omp simd`, which has GCC vectorise it at -O2 as well). On x86-64 it is built for
//   AVX2 and for the baseline, and the loader picks one for the machine (target_clones). On
//   arm64 it is built once: Advanced SIMD (NEON) is part of that baseline. Such a kernel lies
//   in an unnamed namespace: clang makes no callable symbol of a multi-versioned function
//   with external linkage. (Under ThreadSanitizer it keeps the baseline alone, below.)
// - A kernel that needs instructions the compiler does not find by itself (the high half of
//   16-bit products, pairwise widening sums) has a scalar form, which is also its reference,
//   and beside it a vector form, one of:
//   - written once for both units on the lanes of vector_lanes.h, marked SERFOLD_LANES and
//     compiled where SERFOLD_LANES_KERNELS is 1;
//   - written with AVX2 intrinsics, marked SERFOLD_AVX2 and compiled where
//     SERFOLD_AVX2_KERNELS is 1, or with NEON intrinsics, where SERFOLD_NEON_KERNELS is 1.
//   Its one caller calls it with SERFOLD_CALL_KERNEL(avx2, neon, scalar, arguments...),
//   which calls the AVX2 form where the machine has AVX2, the NEON form on arm64
//   (little-endian, as Debian's is) and the scalar form elsewhere, each directly; the names
//   of the other units are dropped before compiling, so a form exists only where it is
//   built. A kernel with no form for a unit names its scalar form there, and a lanes form
//   is named for both units.
//
// The rules are integer or exact, so every form gives the same samples.
#ifndef SERFOLD_IMAGELIB_KERNEL_TARGET_H
#define SERFOLD_IMAGELIB_KERNEL_TARGET_H

// Under ThreadSanitizer the loader's choice cannot run (the sanitizer instruments the choosing
// function, which the loader calls before the sanitizer is set up), so such a build keeps the
// baseline alone.
#if defined(__SANITIZE_THREAD__)
#define SERFOLD_KERNEL_BASELINE_ONLY 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SERFOLD_KERNEL_BASELINE_ONLY 1
#endif
#endif

#if defined(__x86_64__) || defined(__i386__)
#define SERFOLD_AVX2_KERNELS 1
#define SERFOLD_NEON_KERNELS 0
#if defined(SERFOLD_KERNEL_BASELINE_ONLY)
#define SERFOLD_KERNEL
#else
#define SERFOLD_KERNEL __attribute__((target_clones("avx2", "default")))
#endif
#define SERFOLD_AVX2 __attribute__((target("avx2")))
#define SERFOLD_LANES SERFOLD_AVX2
#define SERFOLD_CALL_KERNEL(avx2, neon, scalar, ...) \
    (__builtin_cpu_supports("avx2") ? avx2(__VA_ARGS__) : scalar(__VA_ARGS__))
#elif defined(__aarch64__) && defined(__ARM_NEON) && !defined(__ARM_BIG_ENDIAN)
#define SERFOLD_AVX2_KERNELS 0
#define SERFOLD_NEON_KERNELS 1
#define SERFOLD_KERNEL
#define SERFOLD_LANES
#define SERFOLD_CALL_KERNEL(avx2, neon, scalar, ...) neon(__VA_ARGS__)
#else
#define SERFOLD_AVX2_KERNELS 0
#define SERFOLD_NEON_KERNELS 0
#define SERFOLD_KERNEL
#define SERFOLD_CALL_KERNEL(avx2, neon, scalar, ...) scalar(__VA_ARGS__)
#endif

#define SERFOLD_LANES_KERNELS (SERFOLD_AVX2_KERNELS || SERFOLD_NEON_KERNELS)

#endif
