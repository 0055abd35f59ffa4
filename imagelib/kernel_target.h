// The machine targets of imagelib's per-sample kernels (used only inside imagelib).
//
// A kernel marked SERFOLD_KERNEL is built for AVX2 and for the baseline, and the loader
// picks one for the machine. The rules are integer or exact, so both give the same samples.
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

#if (defined(__x86_64__) || defined(__i386__)) && !defined(SERFOLD_KERNEL_BASELINE_ONLY)
#define SERFOLD_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define SERFOLD_KERNEL
#endif

#endif
