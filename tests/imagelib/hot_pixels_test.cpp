// Hot pixels: the robust levels, the test, and the mending of a stack.
#include "imagelib/hot_pixels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

using Samples = std::vector<unsigned short>;

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

TEST(RobustLevel, WorkedSets) {
    struct Case {
        Samples values;
        std::int64_t median2, deviation4;
    };
    const Case cases[] = {
        {{5}, 10, 0},
        {{1, 2, 3}, 4, 4},
        {{1, 2, 3, 10}, 5, 4},  // median 2.5, deviations 1.5 0.5 0.5 7.5: median 1
        {{0, 65535}, 65535, 131070},
        {{4, 4, 4, 9000}, 8, 0},
    };
    for (const Case& c : cases) {
        const RobustLevel level = RobustLevelOf(c.values.data(), c.values.size());
        EXPECT_EQ(level.median2, c.median2);
        EXPECT_EQ(level.deviation4, c.deviation4);
    }
    const RobustLevel none = RobustLevelOf(nullptr, 0);
    EXPECT_EQ(none.median2, 0);
    EXPECT_EQ(none.deviation4, 0);
}

TEST(RobustLevel, MatchesSortedMedians) {
    std::mt19937 rng(3);
    for (int trial = 0; trial < 50; ++trial) {
        const std::size_t n = 1 + rng() % 500;
        Samples s(n);
        for (auto& v : s)
            v = static_cast<unsigned short>(trial % 2 ? rng() % 50 : rng());
        std::vector<double> values(s.begin(), s.end());
        const double median = Median(values);
        std::vector<double> deviations;
        for (double v : values)
            deviations.push_back(std::fabs(v - median));
        const RobustLevel level = RobustLevelOf(s.data(), n);
        EXPECT_EQ(static_cast<double>(level.median2), 2 * median);
        EXPECT_EQ(static_cast<double>(level.deviation4), 4 * Median(deviations));
    }
}

TEST(HotPixels, TheTestAtItsEdges) {
    // Median 100, deviation 2: above 120, and at least 5 % of 4095 (204.75).
    const RobustLevel level{200, 8};
    EXPECT_FALSE(IsHot(120, level, 255));
    EXPECT_TRUE(IsHot(121, level, 255));
    EXPECT_FALSE(IsHot(204, level, 4095));
    EXPECT_TRUE(IsHot(205, level, 4095));
    EXPECT_FALSE(IsHot(65535, {131070, 0}, 65535));
}

TEST(HotPixels, FoundInRowOrder) {
    Samples image(5 * 4, 10);
    image[3] = 900;
    image[2 * 5 + 0] = 901;
    image[3 * 5 + 4] = 902;
    image[7] = 11;
    const RobustLevel level = RobustLevelOf(image.data(), image.size());
    const auto hot = FindHotPixels(image.data(), 5, 4, level, 4095);
    ASSERT_EQ(hot.size(), 3u);
    EXPECT_EQ(hot[0].x, 3);
    EXPECT_EQ(hot[0].y, 0);
    EXPECT_EQ(hot[1].x, 0);
    EXPECT_EQ(hot[1].y, 2);
    EXPECT_EQ(hot[2].x, 4);
    EXPECT_EQ(hot[2].y, 3);
}

TEST(HotPixels, MendedWithTheMedianOfTheSameColour) {
    // A 5 x 5 mosaic; the middle sample's same-colour neighbours are two samples away.
    Samples image(25);
    for (int i = 0; i < 25; ++i)
        image[static_cast<std::size_t>(i)] = static_cast<unsigned short>(100 + i);
    image[12] = 60000;
    Samples mended = image;
    RepairHotPixels(mended.data(), 5, 5, 2, {{2, 2}});
    // Neighbours 100 102 104 110 114 120 122 124: middle two 110 and 114.
    EXPECT_EQ(mended[12], 112);
    // At a corner three are left: 102, 110, 112 (the hot one's, as it was).
    mended = image;
    RepairHotPixels(mended.data(), 5, 5, 2, {{0, 0}});
    EXPECT_EQ(mended[0], 110);
    // One sample away on a mono sensor; two listed neighbours use each other's old values.
    mended = image;
    RepairHotPixels(mended.data(), 5, 5, 1, {{2, 2}, {3, 2}});
    // (2, 2): 106 107 108 111 113(old 3,2) 116 117 118 -> 111 and 113.
    EXPECT_EQ(mended[12], 112);
    // (3, 2): 107 108 109 60000(old 2,2) 114 117 118 119 -> 114 and 117.
    EXPECT_EQ(mended[13], 115);
    EXPECT_EQ(mended[11], image[11]);
}

TEST(HotPixels, NothingToMendWith) {
    Samples one = {777};
    RepairHotPixels(one.data(), 1, 1, 1, {{0, 0}});
    EXPECT_EQ(one[0], 777);
    // A 2 x 2 mosaic has no sample of the same colour.
    Samples cell = {1, 2, 3, 4};
    RepairHotPixels(cell.data(), 2, 2, 2, {{1, 1}});
    EXPECT_EQ(cell, (Samples{1, 2, 3, 4}));
    // Positions outside are left out.
    RepairHotPixels(cell.data(), 2, 2, 1, {{2, 0}, {0, 2}, {-1, 0}});
    EXPECT_EQ(cell, (Samples{1, 2, 3, 4}));
    // A row of three: the middle one's neighbours are the two ends (mean of 10 and 31).
    Samples row = {10, 500, 31};
    RepairHotPixels(row.data(), 3, 1, 1, {{1, 0}});
    EXPECT_EQ(row, (Samples{10, 20, 31}));
}

}  // namespace
