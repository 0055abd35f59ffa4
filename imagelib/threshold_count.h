// The count of samples above a threshold that BinzImage and CountImage gather, and the
// fraction they return. Used only inside imagelib.
#ifndef SERFOLD_IMAGELIB_THRESHOLD_COUNT_H
#define SERFOLD_IMAGELIB_THRESHOLD_COUNT_H

#include <cstdint>

// A thread's partial count; 64 bits because width * height may pass the 32-bit range.
struct AboveCount {
    std::int64_t n = 0;
};

inline void MergeInto(AboveCount& into, const AboveCount& from) {
    into.n += from.n;
}

// count / (width * height) in single precision: NaN for an empty product, -0 or 0 for the
// other images without samples.
inline float FractionAbove(const AboveCount& count, int width, int height) {
    return static_cast<float>(count.n) /
           static_cast<float>(static_cast<std::int64_t>(width) * height);
}

#endif
