/*
 * Derives a median and deviation level from samples, lists the pixels that stand out against such
 * a level, and mends listed pixels from their neighbours. RobustLevelOf runs TwiceMedian on two
 * histograms, the second built from the first, and FindHotPixels applies a level the caller
 * supplies.
 */
#include "imagelib/hot_pixels.h"

#include <array>
#include <utility>

namespace {

// The sum of the values at ranks (n - 1) / 2 and n / 2 (from 0) of a histogram of n values:
// twice the median.
std::int64_t TwiceMedian(const std::vector<std::uint64_t>& histogram, std::uint64_t n) {
    // Needs n >= 1, as n - 1 would wrap at 0. An odd n makes both ranks equal.
    const std::uint64_t lowRank = (n - 1) / 2;
    const std::uint64_t highRank = n / 2;
    std::int64_t low = -1;
    std::uint64_t seen = 0;
    for (std::size_t v = 0; v < histogram.size(); ++v) {
        seen += histogram[v];
        if (low < 0 && seen > lowRank) low = static_cast<std::int64_t>(v);
        // For 3, 3, 7, 9 the ranks are 1 and 2: low becomes 3 at v = 3, seen reaches 3 at v = 7,
        // and the result is 10, twice the median 5.
        if (seen > highRank) return low + static_cast<std::int64_t>(v);
    }
    return 0;
}

}  // namespace

RobustLevel RobustLevelOf(const unsigned short* samples, std::size_t n) {
    RobustLevel level;
    if (n == 0) return level;
    std::vector<std::uint64_t> values(65536);
    for (std::size_t i = 0; i < n; ++i)
        ++values[samples[i]];
    level.median2 = TwiceMedian(values, n);
    // |2 v - median2| is twice each deviation; the median of those is twice the median
    // deviation, and so TwiceMedian of them is four times it.
    std::vector<std::uint64_t> deviations(2 * 65536);
    for (std::size_t v = 0; v < values.size(); ++v) {
        const std::int64_t d = 2 * static_cast<std::int64_t>(v) - level.median2;
        // Both terms of d lie in 0 to 131070, so the index stays below 131072. Adding values[v]
        // moves a whole bin at once, without rereading the samples.
        deviations[static_cast<std::size_t>(d < 0 ? -d : d)] += values[v];
    }
    level.deviation4 = TwiceMedian(deviations, n);
    return level;
}

std::vector<PixelPosition> FindHotPixels(const unsigned short* image, int width, int height,
                                         RobustLevel level, unsigned fullScale) {
    std::vector<PixelPosition> hot;
    for (int y = 0; y < height; ++y) {
        const unsigned short* row = image + static_cast<std::ptrdiff_t>(y) * width;
        for (int x = 0; x < width; ++x) {
            if (IsHot(row[x], level, fullScale)) hot.push_back({x, y});
        }
    }
    return hot;
}

void RepairHotPixels(unsigned short* image, int width, int height, int step,
                     const std::vector<PixelPosition>& pixels) {
    // Held back until every median is taken, so adjacent listed pixels still see each other's old
    // values.
    std::vector<std::pair<std::size_t, unsigned short>> mended;
    mended.reserve(pixels.size());
    for (const PixelPosition& p : pixels) {
        if (p.x < 0 || p.y < 0 || p.x >= width || p.y >= height) continue;
        std::array<unsigned short, 8> near{};
        std::size_t count = 0;
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                const int x = p.x + dx * step;
                const int y = p.y + dy * step;
                if ((dx == 0 && dy == 0) || x < 0 || y < 0 || x >= width || y >= height) continue;
                near[count++] = image[static_cast<std::size_t>(y) * width + x];
            }
        }
        // Happens when step reaches past every border; going on would wrap count - 1.
        if (count == 0) continue;
        // At most eight values: an insertion sort.
        for (std::size_t i = 1; i < count; ++i) {
            const unsigned short v = near[i];
            std::size_t j = i;
            for (; j > 0 && near[j - 1] > v; --j)
                near[j] = near[j - 1];
            near[j] = v;
        }
        // A corner has three neighbours, so both indices are 1; with eight they are 3 and 4, and
        // middle values 10 and 13 give 11.
        const unsigned median =
            (static_cast<unsigned>(near[(count - 1) / 2]) + near[count / 2]) / 2;
        mended.emplace_back(static_cast<std::size_t>(p.y) * width + p.x,
                            static_cast<unsigned short>(median));
    }
    for (const auto& [at, value] : mended)
        image[at] = value;
}
