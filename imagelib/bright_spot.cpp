/*
 * Finds the level that separates a bright object from its background, and the object's
 * brightness-weighted centre. OtsuThreshold scans the image twice, first for the largest sample,
 * which sets the bin width, then to fill the histogram, and tries each split in one running pass
 * over the bins. WeightedCentroidArea takes a threshold from its caller and shares no state with
 * it.
 */
#include "imagelib/bright_spot.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace {

constexpr int kBins = 4096;

}  // namespace

OtsuSplit OtsuThreshold(const unsigned short* image, int width, int height, int step) {
    OtsuSplit out;
    if (width <= 0 || height <= 0) return out;
    step = std::max(step, 1);
    const auto w = static_cast<std::size_t>(width);
    unsigned short largest = 0;
    for (int y = 0; y < height; y += step) {
        const unsigned short* row = image + static_cast<std::size_t>(y) * w;
        for (int x = 0; x < width; x += step)
            largest = std::max(largest, row[x]);
    }
    // The smallest shift that brings the largest sample below 4096: 4095 needs 0, 4096 needs 1 and
    // 65535 needs 4.
    int shift = 0;
    while ((largest >> shift) >= kBins)
        ++shift;
    out.binWidth = 1 << shift;
    std::uint64_t histogram[kBins] = {};
    // Counts the samples taken, which with a step above 1 are fewer than width * height.
    std::size_t n = 0;
    for (int y = 0; y < height; y += step) {
        const unsigned short* row = image + static_cast<std::size_t>(y) * w;
        for (int x = 0; x < width; x += step, ++n)
            ++histogram[row[x] >> shift];
    }
    std::uint64_t total = 0;
    for (int b = 0; b < kBins; ++b)
        total += histogram[b] * static_cast<std::uint64_t>(b);
    // Between-class variance of the split after bin b, up to a constant factor:
    // (N S0 - n0 S)^2 / (n0 (N - n0)), in double from exact counts and sums.
    const double all = static_cast<double>(n);
    const double sum = static_cast<double>(total);
    std::uint64_t below = 0;
    std::uint64_t belowSum = 0;
    unsigned __int128 belowSquares = 0;
    double best = -1.0;
    int split = -1;
    std::uint64_t splitCount = 0, splitSum = 0;
    unsigned __int128 splitSquares = 0;
    for (int b = 0; b + 1 < kBins; ++b) {
        below += histogram[b];
        belowSum += histogram[b] * static_cast<std::uint64_t>(b);
        belowSquares +=
            static_cast<unsigned __int128>(histogram[b]) * static_cast<std::uint64_t>(b * b);
        // With one side empty the divisor n0 * (N - n0) would be 0. Once all samples are below,
        // later bins cannot change that, so the loop ends.
        if (below == 0) continue;
        if (below == n) break;
        const double n0 = static_cast<double>(below);
        const double d = all * static_cast<double>(belowSum) - n0 * sum;
        const double between = d * d / (n0 * (all - n0));
        // A strict comparison keeps the lowest of equal splits, as when empty bins lie between the
        // two groups.
        if (between > best) {
            best = between;
            split = b;
            splitCount = below;
            splitSum = belowSum;
            splitSquares = belowSquares;
        }
    }
    // All samples fell in one bin: the default threshold and means stay, but binWidth is already
    // set.
    if (split < 0) return out;
    // The last sample value of the split bin: bin 9 with shift 4 holds 144 to 159, so the
    // threshold is 159.
    out.threshold = static_cast<unsigned short>(((split + 1) << shift) - 1);
    const double scale = static_cast<double>(1 << shift);
    const double n0 = static_cast<double>(splitCount);
    const double mean0 = static_cast<double>(splitSum) / n0;
    out.belowMean = mean0 * scale;
    // Computed in bin units, so the variance takes the scale squared where a mean takes it once.
    out.belowVariance = (static_cast<double>(splitSquares) / n0 - mean0 * mean0) * scale * scale;
    out.aboveMean = static_cast<double>(total - splitSum) / (all - n0) * scale;
    return out;
}

WeightedCentroid WeightedCentroidArea(const unsigned short* image, unsigned short threshold,
                                      int width, int height, int minx, int miny, int maxx,
                                      int maxy) {
    WeightedCentroid c;
    const int x0 = std::max(minx, 0);
    const int y0 = std::max(miny, 0);
    const int x1 = std::min(maxx, width - 1);
    const int y1 = std::min(maxy, height - 1);
    std::uint64_t sx = 0;
    std::uint64_t sy = 0;
    for (int y = y0; y <= y1; ++y) {
        const unsigned short* row = image + static_cast<std::size_t>(y) * width;
        std::uint64_t rowWeight = 0;
        std::uint64_t rowX = 0;
        std::int64_t rowCount = 0;
        for (int x = x0; x <= x1; ++x) {
            const std::uint32_t v = row[x];
            // The test comes first because the unsigned difference would wrap for a sample below
            // the threshold.
            const std::uint32_t w = v > threshold ? v - threshold : 0;
            rowWeight += w;
            rowX += static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(x);
            rowCount += w != 0;
        }
        c.weight += rowWeight;
        c.count += rowCount;
        sx += rowX;
        // y is the same along a row, so one product per row is enough.
        sy += rowWeight * static_cast<std::uint64_t>(y);
    }
    // Also reached when the clipped rectangle is empty. With threshold 100, samples 101 at column
    // 4 and 103 at column 5 weigh 1 and 3, giving x = 19 / 4 = 4.75.
    if (c.weight == 0) {
        c.x = c.y = std::numeric_limits<double>::quiet_NaN();
        return c;
    }
    c.x = static_cast<double>(sx) / static_cast<double>(c.weight);
    c.y = static_cast<double>(sy) / static_cast<double>(c.weight);
    return c;
}
