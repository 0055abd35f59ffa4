// The fixed Bayer white balance.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "imagelib/imagelib.h"
#include "tests/support/with_threads.h"

namespace {

using Image = std::vector<unsigned short>;

// Checks that WBImageRG halves, with truncation, each sample in an even row or an even column,
// counted from 0, and keeps those where both are odd. Small cases are worked by hand; random
// images are compared with a plain double loop under several team sizes and nesting depths. The
// operation works in place, so a second pass halves again.
struct WbCase {
    const char* name;
    int width;
    int height;
    Image before;
    Image after;
};

TEST(WBImageRG, HalvesRedAndGreenAndKeepsBlue) {
    // In the 2x2 cell only row 1, column 1 is kept: 9, 7, 5 become 4, 3, 2 and 3 stays. An image
    // of one row or one column has no such sample and is halved throughout.
    const WbCase cases[] = {
        {"2x2 cell", 2, 2, {9, 7, 5, 3}, {4, 3, 2, 3}},
        {"4x2 of 101", 4, 2, Image(8, 101), {50, 50, 50, 50, 50, 101, 50, 101}},
        {"extremes", 2, 2, {65535, 1, 0, 65535}, {32767, 0, 0, 65535}},
        {"one column", 1, 3, {10, 11, 12}, {5, 5, 6}},
        {"one row", 3, 1, {10, 11, 12}, {5, 5, 6}},
        {"3x3", 3, 3, {2, 4, 6, 8, 10, 12, 14, 16, 18}, {1, 2, 3, 4, 10, 6, 7, 8, 9}},
    };
    for (const WbCase& c : cases) {
        Image image = c.before;
        WBImageRG(image.data(), c.width, c.height);
        EXPECT_EQ(image, c.after) << c.name;
    }
}

TEST(WBImageRG, EmptyImageIsUntouched) {
    Image image = {1, 2, 3, 4};
    WBImageRG(image.data(), 0, 2);
    WBImageRG(image.data(), 2, 0);
    EXPECT_EQ(image, (Image{1, 2, 3, 4}));
}

TEST(WBImageRG, TwiceQuartersRedAndGreen) {
    Image image = {400, 400, 400, 400};
    WBImageRG(image.data(), 2, 2);
    WBImageRG(image.data(), 2, 2);
    EXPECT_EQ(image, (Image{100, 100, 100, 400}));
}

TEST(WBImageRG, MatchesScalarReferenceAtEveryThreadCount) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> sample(0, 65535);
    const int sizes[][2] = {{1, 1}, {37, 23}, {640, 7}, {5, 301}};
    for (const auto& size : sizes) {
        const int w = size[0];
        const int h = size[1];
        // One sample past the image on each side, to catch writes outside it.
        Image source(static_cast<std::size_t>(w) * h + 2);
        for (auto& v : source)
            v = static_cast<unsigned short>(sample(rng));
        Image expected = source;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                // The 1 skips the leading guard sample; both guards keep their source values in
                // `expected`.
                unsigned short& v = expected[1 + static_cast<std::size_t>(y) * w + x];
                if (x % 2 == 0 || y % 2 == 0) v = static_cast<unsigned short>(v / 2);
            }
        }
        for (int threads : {1, 3, 8}) {
            for (int levels : {1, 2}) {
                Image image = source;
                // The operation gets just the w * h samples, while the comparison below covers the
                // whole vector, guards included.
                WithThreads(threads, levels, [&] { WBImageRG(image.data() + 1, w, h); });
                EXPECT_EQ(image, expected)
                    << w << "x" << h << " threads " << threads << " levels " << levels;
            }
        }
    }
}

}  // namespace
