#include "recording/fold_frames.h"

#include <omp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "imagelib/imagelib.h"
#include "imagelib/parallel_rows.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

// A piece small enough to stay in a core's L2 cache beside the accumulator rows it meets.
constexpr std::size_t kPieceBytes = 128 * 1024;

// The kernels are built for AVX2 and for the baseline, and the loader picks one for the
// machine; the per-sample rules are integer or exact, so both give the same samples.
#if defined(__x86_64__) || defined(__i386__)
#define SERFOLD_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define SERFOLD_KERNEL
#endif

SERFOLD_KERNEL void FoldMax(unsigned short* a, const unsigned short* f, std::size_t n) {
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i)
        a[i] = f[i] > a[i] ? f[i] : a[i];
}

SERFOLD_KERNEL void FoldMin(unsigned short* a, const unsigned short* f, std::size_t n) {
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i)
        a[i] = f[i] < a[i] ? f[i] : a[i];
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

void FoldAverageScalar(unsigned short* a, const unsigned short* f, std::size_t n, Divisor q) {
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned mask = f[i] < a[i] ? 0xffffu : 0u;
        const unsigned u = (static_cast<unsigned>(f[i] - a[i]) ^ mask) & 0xffffu;
        const unsigned t = (u * q.m) >> 16;
        const unsigned v = (t + ((u - t) >> q.shift1)) >> q.shift2;
        a[i] = static_cast<unsigned short>(a[i] + (v ^ mask));
    }
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void FoldAverageAvx2(unsigned short* a, const unsigned short* f,
                                                     std::size_t n, Divisor q) {
    const __m256i m = _mm256_set1_epi16(static_cast<short>(q.m));
    const __m128i shift1 = _mm_cvtsi32_si128(q.shift1);
    const __m128i shift2 = _mm_cvtsi32_si128(q.shift2);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i av = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
        const __m256i fv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f + i));
        // f < a exactly where max(f, a) differs from f.
        const __m256i up = _mm256_cmpeq_epi16(_mm256_max_epu16(fv, av), fv);
        const __m256i mask = _mm256_xor_si256(up, _mm256_set1_epi16(-1));
        const __m256i u = _mm256_xor_si256(_mm256_sub_epi16(fv, av), mask);
        const __m256i t = _mm256_mulhi_epu16(u, m);
        const __m256i v = _mm256_srl_epi16(
            _mm256_add_epi16(t, _mm256_srl_epi16(_mm256_sub_epi16(u, t), shift1)), shift2);
        const __m256i r = _mm256_add_epi16(av, _mm256_xor_si256(v, mask));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + i), r);
    }
    FoldAverageScalar(a + i, f + i, n - i, q);
}
#endif

// Widens n one-byte samples that lie at the start of dst's memory into dst, in place.
// Working from the end backwards, a block's bytes are copied aside before its 16-bit samples
// overwrite them, and the bytes still to come lie below every byte written so far.
void WidenInPlace(unsigned short* dst, std::size_t n) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(dst);
    for (std::size_t end = n; end > 0;) {
        const std::size_t begin = end > 64 ? end - 64 : 0;
        unsigned char block[64];
        std::memcpy(block, bytes + begin, end - begin);
        for (std::size_t i = begin; i < end; ++i)
            dst[i] = block[i - begin];
        end = begin;
    }
}

// Reads n bytes at offset into buf; false when the file ends first or a read fails.
bool ReadAt(int fd, void* buf, std::size_t n, off_t offset) {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        const ssize_t got = pread(fd, p, n, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
        offset += got;
    }
    return true;
}

// Reads `samples` samples that start `sampleOffset` samples into frame `index` into dst as
// host-order 16-bit samples.
bool ReadSamples(const FrameLayout& l, std::int64_t index, std::size_t sampleOffset,
                 std::size_t samples, unsigned short* dst) {
    const std::int64_t bytesPerSample = l.oneByte ? 1 : 2;
    const std::int64_t frameBytes = static_cast<std::int64_t>(l.width) * l.height * bytesPerSample;
    const off_t at = l.firstFrame + static_cast<off_t>(index * frameBytes) +
                     static_cast<off_t>(sampleOffset) * bytesPerSample;
    if (!ReadAt(l.fd, dst, samples * static_cast<std::size_t>(bytesPerSample), at)) return false;
    if (l.oneByte) {
        WidenInPlace(dst, samples);
        return true;
    }
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    for (std::size_t i = 0; i < samples; ++i)
        dst[i] = static_cast<unsigned short>(dst[i] << 8 | dst[i] >> 8);
#endif
    return true;
}

enum class Rule { kMax, kMin, kAverage };

bool FoldByTeam(const FrameLayout& l, Rule rule, unsigned short init, unsigned short* frame,
                unsigned short* acc, void (*progress)(std::int64_t)) {
    const auto width = static_cast<std::size_t>(l.width);
    const std::size_t rowBytes = width * 2;
    const int pieceRows = rowBytes >= kPieceBytes ? 1 : static_cast<int>(kPieceBytes / rowBytes);
    std::atomic<bool> failed{false};
#pragma omp parallel
    {
        int first = 0;
        int rows = 0;
        BlockOf(l.height, omp_get_num_threads(), omp_get_thread_num(), &first, &rows);
        const std::size_t bandStart = static_cast<std::size_t>(first) * width;
        unsigned short* accBand = acc + bandStart;
        unsigned short* frameBand = frame + bandStart;
        const std::size_t bandSamples = static_cast<std::size_t>(rows) * width;
        for (std::size_t i = 0; i < bandSamples; ++i)
            accBand[i] = init;
        for (std::int32_t index = 0; index < l.frameCount && rows > 0; ++index) {
            if (failed.load(std::memory_order_relaxed)) break;
            for (int done = 0; done < rows; done += pieceRows) {
                const int pieceLen = rows - done < pieceRows ? rows - done : pieceRows;
                const std::size_t offset = static_cast<std::size_t>(done) * width;
                const std::size_t samples = static_cast<std::size_t>(pieceLen) * width;
                // Every piece lands in the first rows of the band, which stay in the core's
                // cache, instead of streaming the band's whole share of the frame buffer
                // through memory as well.
                if (!ReadSamples(l, index, bandStart + offset, samples, frameBand)) {
                    failed.store(true, std::memory_order_relaxed);
                    break;
                }
                unsigned short* a = accBand + offset;
                const unsigned short* f = frameBand;
                if (rule == Rule::kMax)
                    FoldMax(a, f, samples);
                else if (rule == Rule::kMin)
                    FoldMin(a, f, samples);
                else
                    FoldAverageSamples(a, f, samples, index);
            }
            // The team's member 0 is the calling thread.
            if (progress && omp_get_thread_num() == 0) progress(index + 1);
        }
    }
    return !failed.load();
}

}  // namespace

void FoldAverageSamples(unsigned short* acc, const unsigned short* frame, std::size_t n,
                        int index) {
    const Divisor d = DivisorOf(std::int64_t{index} + 1);
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("avx2")) {
        FoldAverageAvx2(acc, frame, n, d);
        return;
    }
#endif
    FoldAverageScalar(acc, frame, n, d);
}

bool FoldFrames(const FrameLayout& l, StackOperator op, unsigned short init, unsigned short* frame,
                unsigned short* acc, void (*progress)(std::int64_t)) {
    if (op == SLImage) return FoldByTeam(l, Rule::kMax, init, frame, acc, progress);
    if (op == SDImage) return FoldByTeam(l, Rule::kMin, init, frame, acc, progress);
    if (op == AvrImage) return FoldByTeam(l, Rule::kAverage, init, frame, acc, progress);

    // An operator whose per-sample rule is not known here may look at the whole frame.
    const std::size_t samples = static_cast<std::size_t>(l.width) * l.height;
    InitImage(acc, l.width, l.height, init);
    for (std::int32_t index = 0; index < l.frameCount; ++index) {
        if (!ReadSamples(l, index, 0, samples, frame)) return false;
        op(acc, frame, l.width, l.height, index);
        if (progress) progress(index + 1);
    }
    return true;
}
