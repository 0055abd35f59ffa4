#include "imagelib/levels.h"

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <vector>

unsigned short SampleQuantile(const unsigned short* samples, std::size_t n, int perMille) {
    if (n == 0) return 0;
    perMille = std::clamp(perMille, 1, 1000);
    constexpr std::size_t kValues = 65536;
    std::vector<std::uint64_t> histogram(kValues, 0);
#pragma omp parallel
    {
        // Each member counts its share into a histogram of its own; the sums are exact, so
        // the order in which they are added does not matter.
        std::vector<std::uint64_t> own(kValues, 0);
#pragma omp for schedule(static) nowait
        for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(n); ++i)
            ++own[samples[i]];
#pragma omp critical
        for (std::size_t v = 0; v < kValues; ++v)
            histogram[v] += own[v];
    }
    // ceil(n x perMille / 1000) samples must be at or below the value; n < 2^64 / 1000.
    const std::uint64_t needed = (static_cast<std::uint64_t>(n) * perMille + 999) / 1000;
    std::uint64_t seen = 0;
    for (std::size_t v = 0; v < kValues; ++v) {
        seen += histogram[v];
        if (seen >= needed) return static_cast<unsigned short>(v);
    }
    return 65535;
}
