#include "recording/fold_frames.h"

#include <omp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "imagelib/imagelib.h"
#include "imagelib/parallel_rows.h"

namespace {

// A piece small enough to stay in a core's L2 cache beside the accumulator rows it meets.
constexpr std::size_t kPieceBytes = 128 * 1024;

// The kernels are built for AVX2 and for the baseline, and the loader picks one for the
// machine; the per-sample rules are integer or exact, so both give the same samples.
#define SERFOLD_KERNEL __attribute__((target_clones("avx2", "default")))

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

// a = (index * a + f) / (index + 1), truncated, as AvrImage computes it, without a division.
// The sum s = index * a + f is below 2^47, so it, the divisor d = index + 1 <= 2^31 and every
// product q * d and q * d + d below are exact doubles. s * (1 / d) carries a relative error of
// at most about 2^-52 on a quotient below 2^16, an absolute error far below 1, so its
// truncation q lies within one of floor(s / d). The two exact comparisons then step q onto
// the one integer with q * d <= s < q * d + d, which is the truncated quotient.
SERFOLD_KERNEL void FoldAverageWide(unsigned short* a, const unsigned short* f, std::size_t n,
                                    int index) {
    const double k = index;
    const double d = k + 1.0;
    const double r = 1.0 / d;
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i) {
        const double s = k * a[i] + f[i];
        const int q = static_cast<int>(s * r);
        const double p = q * d;
        a[i] = static_cast<unsigned short>(q - (p > s) + (p + d <= s));
    }
}

// The same quotient in twice as many lanes, for index <= kNarrowAverageLimit: then
// s <= 65535 * 32767 + 65535 < 2^31, and q * d + d with q <= 65536 and d <= 32767 stays below
// 2^31 too, so the integer products and comparisons are exact in signed 32 bits. The float
// product float(s) * float(1 / d) has a relative error below 3 * 2^-24, an absolute error
// below 65536 * 3 * 2^-24 < 0.012 on the quotient, so again the truncation is within one of
// floor(s / d) and the two comparisons make it exact.
constexpr int kNarrowAverageLimit = 32766;

SERFOLD_KERNEL void FoldAverageNarrow(unsigned short* a, const unsigned short* f, std::size_t n,
                                      int index) {
    const int d = index + 1;
    const float r = 1.0f / static_cast<float>(d);
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i) {
        const int s = index * a[i] + f[i];
        const int q = static_cast<int>(static_cast<float>(s) * r);
        const int p = q * d;
        a[i] = static_cast<unsigned short>(q - (p > s) + (p + d <= s));
    }
}

void FoldAverage(unsigned short* a, const unsigned short* f, std::size_t n, int index) {
    if (index <= kNarrowAverageLimit)
        FoldAverageNarrow(a, f, n, index);
    else
        FoldAverageWide(a, f, n, index);
}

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
                unsigned short* acc) {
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
                if (!ReadSamples(l, index, bandStart + offset, samples, frameBand + offset)) {
                    failed.store(true, std::memory_order_relaxed);
                    break;
                }
                unsigned short* a = accBand + offset;
                const unsigned short* f = frameBand + offset;
                if (rule == Rule::kMax)
                    FoldMax(a, f, samples);
                else if (rule == Rule::kMin)
                    FoldMin(a, f, samples);
                else
                    FoldAverage(a, f, samples, index);
            }
        }
    }
    return !failed.load();
}

}  // namespace

bool FoldFrames(const FrameLayout& l, StackOperator op, unsigned short init, unsigned short* frame,
                unsigned short* acc) {
    if (op == SLImage) return FoldByTeam(l, Rule::kMax, init, frame, acc);
    if (op == SDImage) return FoldByTeam(l, Rule::kMin, init, frame, acc);
    if (op == AvrImage) return FoldByTeam(l, Rule::kAverage, init, frame, acc);

    // An operator whose per-sample rule is not known here may look at the whole frame.
    const std::size_t samples = static_cast<std::size_t>(l.width) * l.height;
    InitImage(acc, l.width, l.height, init);
    for (std::int32_t index = 0; index < l.frameCount; ++index) {
        if (!ReadSamples(l, index, 0, samples, frame)) return false;
        op(acc, frame, l.width, l.height, index);
    }
    return true;
}
