// The white balance at each Bayer pattern.
#include "imagelib/bayer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "imagelib/imagelib.h"
#include "tests/imagelib/test_images.h"
#include "tests/support/with_threads.h"

namespace {

// The mosaic patterns only: the per-sample check looks for a B in the pattern's name, and "MONO"
// has none, so kMono is tested apart.
const BayerPattern kPatterns[] = {BayerPattern::kRGGB, BayerPattern::kGRBG, BayerPattern::kGBRG,
                                  BayerPattern::kBGGR};

TEST(BayerPattern, NamesAndBlueSites) {
    struct Case {
        BayerPattern pattern;
        const char* name;
        int column, row;
    };
    const Case cases[] = {{BayerPattern::kRGGB, "RGGB", 1, 1},
                          {BayerPattern::kGRBG, "GRBG", 0, 1},
                          {BayerPattern::kGBRG, "GBRG", 1, 0},
                          {BayerPattern::kBGGR, "BGGR", 0, 0}};
    for (const Case& c : cases) {
        EXPECT_STREQ(BayerPatternName(c.pattern), c.name);
        // No site has a coordinate of -1, so one that BlueSiteOf leaves unset fails the
        // comparisons below.
        int column = -1;
        int row = -1;
        BlueSiteOf(c.pattern, &column, &row);
        EXPECT_EQ(column, c.column) << c.name;
        EXPECT_EQ(row, c.row) << c.name;
        // The blue site is where the name has its B.
        EXPECT_EQ(c.name[row * 2 + column], 'B') << c.name;
        EXPECT_TRUE(IsMosaic(c.pattern));
    }
    EXPECT_STREQ(BayerPatternName(BayerPattern::kMono), "MONO");
    EXPECT_FALSE(IsMosaic(BayerPattern::kMono));
}

TEST(WBImageBayer, HalvesAllButBlueWhereverItIs) {
    // 1 x 1 holds a blue sample only under BGGR; the single rows and columns and the odd sizes end
    // in the middle of a 2 x 2 cell.
    const int sizes[][2] = {{1, 1}, {3, 1}, {1, 3}, {3, 5}, {8, 6}, {37, 21}};
    for (const BayerPattern pattern : kPatterns) {
        const char* name = BayerPatternName(pattern);
        for (const auto& size : sizes) {
            const int w = size[0];
            const int h = size[1];
            const Image before = RandomImage(w, h, 1.0, 0, 0, 3);
            for (const Team& team : kTeams) {
                // The balance works in place, so each team starts from a fresh copy; a reused
                // image would be halved twice.
                Image image = before;
                WithThreads(team.threads, team.levels,
                            [&] { WBImageBayer(image.data(), w, h, pattern); });
                for (int y = 0; y < h; ++y) {
                    for (int x = 0; x < w; ++x) {
                        const std::size_t i = static_cast<std::size_t>(y) * w + x;
                        // The name is the 2 x 2 cell read row by row. For GBRG, x = 3, y = 0 gives
                        // index 1, B, which is kept; x = 2, y = 1 gives index 2, R, which is
                        // halved, an odd 7 becoming 3.
                        const bool blue = name[(y % 2) * 2 + x % 2] == 'B';
                        ASSERT_EQ(image[i], blue ? before[i] : before[i] >> 1)
                            << name << " " << w << " x " << h << " at " << x << ", " << y << ", "
                            << Describe(team);
                    }
                }
            }
        }
    }
}

TEST(WBImageBayer, RggbIsTheFixedBalanceAndMonoHasNone) {
    const Image before = RandomImage(33, 17, 1.0, 0, 0, 9);
    Image fixed = before;
    // WBImageRG takes no pattern, so its result is the reference that kRGGB must equal sample for
    // sample.
    WBImageRG(fixed.data(), 33, 17);
    Image rggb = before;
    WBImageBayer(rggb.data(), 33, 17, BayerPattern::kRGGB);
    EXPECT_EQ(rggb, fixed);
    Image mono = before;
    WBImageBayer(mono.data(), 33, 17, BayerPattern::kMono);
    EXPECT_EQ(mono, before);
}

}  // namespace
