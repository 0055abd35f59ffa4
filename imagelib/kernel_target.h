// The machine targets of imagelib's per-sample kernels (used only inside imagelib).
//
// A kernel marked SERFOLD_KERNEL is built for AVX2 and for the baseline, and the loader
// picks one for the machine. The rules are integer or exact, so both give the same samples.
#ifndef SERFOLD_IMAGELIB_KERNEL_TARGET_H
#define SERFOLD_IMAGELIB_KERNEL_TARGET_H

#if defined(__x86_64__) || defined(__i386__)
#define SERFOLD_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define SERFOLD_KERNEL
#endif

#endif
