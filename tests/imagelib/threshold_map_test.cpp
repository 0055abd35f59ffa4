// Two-level maps and counts of the samples above a threshold.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "imagelib/imagelib.h"
#include "tests/imagelib/test_images.h"
#include "tests/support/with_threads.h"

namespace {

using Fraction = float (*)(unsigned short*, unsigned short, int, int);

// Checks the two-level maps and the fraction of samples above a threshold. One table of worked
// cases serves both BinzImage, which overwrites the image with 0 and 65535 and returns the
// fraction, and CountImage, which returns the same fraction and must leave the image alone. For
// rectangles and for the runs at several thread counts, MapRect gives the expected image by a
// plain scan. The maps are made in place, so a check needs a fresh copy or has to run before the
// mapping.
struct MapCase {
    const char* what;
    int width, height;
    unsigned short threshold;
    Image before;
    Image map;
    float fraction;
};

// Above means strictly above: at threshold 50 the samples 51, 65535 and 100 count and the two 50s
// do not, so the fraction is 3 / 8 = 0.375. At threshold 65535 nothing can be above, and even
// 65535 maps to 0.
const MapCase kMapCases[] = {
    {"4x2, three above",
     4,
     2,
     50,
     {51, 50, 0, 65535, 100, 49, 50, 1},
     {65535, 0, 0, 65535, 65535, 0, 0, 0},
     0.375f},
    {"threshold 65535", 3, 1, 65535, {65535, 0, 65534}, {0, 0, 0}, 0.0f},
    {"threshold 0", 3, 2, 0, {0, 1, 65535, 0, 0, 2}, {0, 65535, 65535, 0, 0, 65535}, 0.5f},
    {"all above", 2, 2, 7, {8, 9, 10, 65535}, Image(4, 65535), 1.0f},
    {"one column", 1, 3, 5, {6, 5, 4}, {65535, 0, 0}, 1.0f / 3.0f},
};

TEST(BinzImage, MapsAndMeasuresTheWorkedCases) {
    for (const MapCase& c : kMapCases) {
        Image image = c.before;
        EXPECT_FLOAT_EQ(BinzImage(image.data(), c.threshold, c.width, c.height), c.fraction)
            << c.what;
        EXPECT_EQ(image, c.map) << c.what;
        // Once mapped, a second pass with a threshold below 65535 changes nothing.
        if (c.threshold < 65535) {
            // 0 is above no threshold and 65535 is above any lower one, so the mapped image gives
            // the same count again.
            EXPECT_FLOAT_EQ(BinzImage(image.data(), c.threshold, c.width, c.height), c.fraction)
                << c.what << ", second pass";
            EXPECT_EQ(image, c.map) << c.what << ", second pass";
        }
    }
}

TEST(CountImage, MeasuresWithoutChangingTheImage) {
    for (const MapCase& c : kMapCases) {
        Image image = c.before;
        EXPECT_FLOAT_EQ(CountImage(image.data(), c.threshold, c.width, c.height), c.fraction)
            << c.what;
        EXPECT_EQ(image, c.before) << c.what;
    }
}

TEST(BinzImage, EmptyImagesGiveNaNOrZero) {
    struct Case {
        int width, height;
        bool nan;
    };
    // The fraction behaves as count over width * height: a zero product gives 0 / 0, which is NaN,
    // while -2 x -3 has the product 6 and no samples, hence 0.
    const Case cases[] = {{0, 3, true}, {3, 0, true}, {0, 0, true}, {-2, -3, false}};
    for (const Fraction op : {BinzImage, CountImage}) {
        for (const Case& c : cases) {
            Image image = {100, 100};
            const float f = op(image.data(), 1, c.width, c.height);
            EXPECT_EQ(std::isnan(f), c.nan) << c.width << "x" << c.height;
            if (!c.nan) {
                EXPECT_EQ(f, 0.0f) << c.width << "x" << c.height;
            }
            EXPECT_EQ(image, Image(2, 100));
        }
    }
}

struct Rect {
    int x0, y0, x1, y1;  // end bounds exclusive
};

// Samples in [x0, x1) x [y0, y1) within the image are mapped, all others kept.
Image MapRect(const Image& image, int width, int height, unsigned short threshold, Rect r) {
    // Scans the whole image and only compares coordinates. No bound is subtracted, so INT_MIN and
    // INT_MAX cannot overflow, and a reversed rectangle selects nothing.
    Image out = image;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1) {
                unsigned short& v = out[static_cast<std::size_t>(y) * width + x];
                v = v > threshold ? 65535 : 0;
            }
    return out;
}

TEST(BinzImageArea, MapsOnlyTheRectangle) {
    // 4 x 3, every sample above 50 except one; only columns 1..2 of row 1 may change.
    const Image before = {60, 61, 62, 63, 64, 40, 66, 67, 68, 69, 70, 71};
    // Row 1 starts at index 4, so its columns 1..2 are samples 5 and 6: 40 becomes 0 and 66
    // becomes 65535.
    const Image inner = {60, 61, 62, 63, 64, 0, 65535, 67, 68, 69, 70, 71};
    struct Case {
        const char* what;
        Rect r;
        Image after;
    };
    const Case cases[] = {
        {"columns 1..2 of row 1", {1, 1, 3, 2}, inner},
        {"empty width", {2, 0, 2, 3}, before},
        {"empty height", {0, 1, 4, 1}, before},
        {"reversed", {3, 2, 1, 0}, before},
        {"whole image",
         {0, 0, 4, 3},
         {65535, 65535, 65535, 65535, 65535, 0, 65535, 65535, 65535, 65535, 65535, 65535}},
    };
    for (const Case& c : cases) {
        Image image = before;
        // A copy, since the bounds are passed by address; they must come back as they went in.
        Rect r = c.r;
        BinzImageArea(image.data(), 50, 4, 3, &r.x0, &r.y0, &r.x1, &r.y1);
        EXPECT_EQ(image, c.after) << c.what;
        EXPECT_EQ(r.x0, c.r.x0);
        EXPECT_EQ(r.y0, c.r.y0);
        EXPECT_EQ(r.x1, c.r.x1);
        EXPECT_EQ(r.y1, c.r.y1);
    }
}

// Rectangles reaching outside the image map their part inside it and touch nothing else; the
// buffer holds exactly the image, so any stray access shows under AddressSanitizer.
TEST(BinzImageArea, ClipsRectanglesToTheImage) {
    const int width = 9;
    const int height = 7;
    // Rate 1.0 takes the branch that does not divide by `dark`, which is why `dark` may be 0 here.
    const Image before = RandomImage(width, height, 1.0, 0, 0, 5);
    // Besides partial overlaps: a left edge equal to the width, a top edge equal to the height,
    // and the span from INT_MIN to INT_MAX, whose length does not fit an int.
    const Rect rects[] = {
        {-3, -2, 4, 3},
        {5, 4, 20, 30},
        {-5, 2, 100, 5},
        {-10, -10, -1, -1},
        {9, 0, 12, 7},
        {0, 7, 9, 9},
        {INT_MIN, INT_MIN, INT_MAX, INT_MAX},
        {INT_MAX - 1, 0, INT_MAX, 7},
        {0, INT_MIN, 9, INT_MIN + 3},
    };
    for (const Rect& rect : rects) {
        Image image = before;
        Rect r = rect;
        BinzImageArea(image.data(), 30000, width, height, &r.x0, &r.y0, &r.x1, &r.y1);
        EXPECT_EQ(image, MapRect(before, width, height, 30000, rect))
            << rect.x0 << ", " << rect.y0 << ", " << rect.x1 << ", " << rect.y1;
    }
}

TEST(ThresholdMaps, MatchSequentialReferenceAtEveryThreadCount) {
    const int shapes[][2] = {{1, 1}, {53, 1}, {1, 17}, {64, 24}, {257, 9}};
    unsigned seed = 40;
    for (const auto& s : shapes) {
        const int width = s[0];
        const int height = s[1];
        for (const double rate : {0.0, 0.1, 0.6}) {
            // Dark samples are 0 to 999 and bright ones 1001, so just the bright ones are above
            // the threshold of 1000.
            const Image before = RandomImage(width, height, rate, 1000, 1001, ++seed);
            std::int64_t count = 0;
            for (const unsigned short v : before)
                count += v > 1000;
            const Image map = MapRect(before, width, height, 1000, {0, 0, width, height});
            // For 64 x 24 this is columns 16..51 of rows 8..23; for 1 x 1 it is the whole image.
            const Rect rect = {width / 4, height / 3, width - width / 5, height};
            const Image partial = MapRect(before, width, height, 1000, rect);
            const float fraction =
                static_cast<float>(count) / static_cast<float>(std::int64_t{width} * height);
            for (const Team& team : kTeams) {
                WithThreads(team.threads, team.levels, [&] {
                    Image image = before;
                    // CountImage goes first because BinzImage overwrites the image. The fractions
                    // are compared exactly: counts up to 257 * 9 = 2313 are exact as floats, so
                    // one division gives the expected value.
                    EXPECT_EQ(CountImage(image.data(), 1000, width, height), fraction)
                        << width << "x" << height << ", " << Describe(team);
                    EXPECT_EQ(image, before);
                    EXPECT_EQ(BinzImage(image.data(), 1000, width, height), fraction)
                        << width << "x" << height << ", " << Describe(team);
                    EXPECT_EQ(image, map) << width << "x" << height << ", " << Describe(team);
                    image = before;
                    Rect r = rect;
                    BinzImageArea(image.data(), 1000, width, height, &r.x0, &r.y0, &r.x1, &r.y1);
                    EXPECT_EQ(image, partial) << width << "x" << height << ", " << Describe(team);
                });
            }
        }
    }
}

}  // namespace
