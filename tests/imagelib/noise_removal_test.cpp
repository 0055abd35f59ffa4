// Removal of isolated bright samples and of small blobs ringed by dark tiles.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <string>
#include <vector>

#include "imagelib/imagelib.h"
#include "tests/imagelib/test_images.h"
#include "tests/support/with_threads.h"

namespace {

// An image of `fill` with the given samples set: {x, y, value}.
struct Set {
    int x, y;
    unsigned short v;
};
Image Field(int width, int height, unsigned short fill, std::initializer_list<Set> set) {
    Image image(static_cast<std::size_t>(width) * height, fill);
    for (const Set& s : set)
        image[static_cast<std::size_t>(s.y) * width + s.x] = s.v;
    return image;
}

TEST(NRImage, WorkedCases) {
    struct Case {
        const char* what;
        Image before, after;
    };
    // 5 x 4 fields of 0, threshold 50.
    const Case cases[] = {
        {"inner single 100 takes its left neighbour", Field(5, 4, 0, {{2, 1, 100}}),
         Field(5, 4, 0, {})},
        {"copies the left neighbour, not 0", Field(5, 4, 0, {{2, 2, 100}, {1, 2, 7}}),
         Field(5, 4, 0, {{2, 2, 7}, {1, 2, 7}})},
        {"first row", Field(5, 4, 0, {{2, 0, 100}}), Field(5, 4, 0, {{2, 0, 100}})},
        {"last row", Field(5, 4, 0, {{2, 3, 100}}), Field(5, 4, 0, {{2, 3, 100}})},
        {"first column", Field(5, 4, 0, {{0, 1, 100}}), Field(5, 4, 0, {{0, 1, 100}})},
        {"last column", Field(5, 4, 0, {{4, 2, 100}}), Field(5, 4, 0, {{4, 2, 100}})},
        {"two side by side", Field(5, 4, 0, {{1, 1, 100}, {2, 1, 100}}),
         Field(5, 4, 0, {{1, 1, 100}, {2, 1, 100}})},
        {"two one above the other", Field(5, 4, 0, {{2, 1, 100}, {2, 2, 100}}),
         Field(5, 4, 0, {{2, 1, 100}, {2, 2, 100}})},
        {"right neighbour at the threshold", Field(5, 4, 0, {{2, 1, 100}, {3, 1, 50}}),
         Field(5, 4, 0, {{2, 1, 100}, {3, 1, 50}})},
        {"lower neighbour at the threshold", Field(5, 4, 0, {{2, 1, 100}, {2, 2, 50}}),
         Field(5, 4, 0, {{2, 1, 100}, {2, 2, 50}})},
        {"a sample at the threshold is not bright", Field(5, 4, 0, {{2, 1, 50}}),
         Field(5, 4, 0, {{2, 1, 50}})},
        {"only diagonal neighbours bright", Field(5, 4, 0, {{2, 1, 100}, {1, 0, 100}, {3, 0, 100}}),
         Field(5, 4, 0, {{1, 0, 100}, {3, 0, 100}})},
        {"in a bright field nothing changes", Field(5, 4, 100, {{2, 1, 200}}),
         Field(5, 4, 100, {{2, 1, 200}})},
    };
    for (const Case& c : cases) {
        Image image = c.before;
        NRImage(image.data(), 50, 5, 4);
        EXPECT_EQ(image, c.after) << c.what;
    }
}

TEST(NRImage, NarrowImagesChangeNothing) {
    const int shapes[][2] = {{2, 5}, {5, 2}, {0, 5}, {5, -1}, {INT_MIN, INT_MIN}, {1, 1}};
    for (const auto& s : shapes) {
        // Every sample bright among dark neighbours in a chequerboard, where any inner one would
        // be replaced.
        Image image(10);
        for (std::size_t i = 0; i < image.size(); ++i)
            image[i] = i % 2 ? 100 : 0;
        const Image before = image;
        NRImage(image.data(), 50, s[0], s[1]);
        EXPECT_EQ(image, before) << s[0] << "x" << s[1];
    }
}

TEST(BNRImage, WorkedCases) {
    struct Case {
        const char* what;
        int width, height, size;
        unsigned short threshold;
        Image before, after;
    };
    Image ringed7 = Field(7, 7, 0, {{2, 2, 100}, {3, 2, 100}, {2, 3, 100}, {3, 3, 100}});
    // The tiles at (1, 1), (2, 1), (3, 1) and (1, 2) fail on the 100; (2, 2) passes and clears
    // (3, 3), after which (3, 2) and every tile of row 3 pass as well.
    Image spot20 = Field(7, 7, 20, {{3, 3, 100}});
    Image spot20After(49, 20);
    for (int y = 1; y <= 4; ++y)
        for (int x = 1; x <= 4; ++x)
            spot20After[static_cast<std::size_t>(y) * 7 + x] = 0;
    for (const auto& kept : {std::pair<int, int>{2, 2}, {3, 2}, {4, 2}, {2, 3}})
        spot20After[static_cast<std::size_t>(kept.second) * 7 + kept.first] = 20;
    const Case cases[] = {
        {"5x5 of 10 at threshold 10", 5, 5, 3, 10, Image(25, 10),
         Field(5, 5, 10, {{1, 1, 0}, {2, 1, 0}, {1, 2, 0}, {2, 2, 0}})},
        {"2x2 blob with size 3", 7, 7, 3, 50, ringed7, ringed7},
        {"2x2 blob with size 4", 7, 7, 4, 50, ringed7, Image(49, 0)},
        {"spot in 20s", 7, 7, 3, 50, spot20, spot20After},
        {"size 2", 7, 7, 2, 50, spot20, spot20},
        {"size 0", 7, 7, 0, 50, spot20, spot20},
        {"size -5", 7, 7, -5, 50, spot20, spot20},
        {"width equal to size", 3, 5, 3, 50, Image(15, 0), Image(15, 0)},
        {"height equal to size", 5, 4, 4, 50, Image(20, 0), Image(20, 0)},
        {"size larger than the image", 5, 5, 9, 50, Image(25, 0), Image(25, 0)},
    };
    for (const Case& c : cases) {
        for (const Team& team : kTeams) {
            Image image = c.before;
            WithThreads(team.threads, team.levels,
                        [&] { BNRImage(image.data(), c.threshold, c.width, c.height, c.size); });
            EXPECT_EQ(image, c.after) << c.what << ", " << Describe(team);
        }
    }
}

struct Area {
    int x0, y0, x1, y1;
};

TEST(BNRImageArea, WorkedCases) {
    // 10 x 10 of 10s at threshold 10: every tile passes, so the cleared samples are the union
    // of the interiors of the visited tiles.
    struct Case {
        const char* what;
        Area area;
        int size;
        int cx0, cy0, cx1, cy1;  // inclusive rectangle cleared, or cx1 < cx0 for none
    };
    const Case cases[] = {
        {"fits one interior", {3, 3, 3, 3}, 3, 0, 0, -1, -1},
        {"fits a size-5 interior", {3, 3, 5, 5}, 5, 0, 0, -1, -1},
        // Origins x 2 .. 4, y 2 .. 3.
        {"one column too wide", {3, 3, 4, 3}, 3, 3, 3, 5, 4},
        // Origins x 0 .. 1, y 0: not widened at the left and top edges.
        {"at the corner", {0, 0, 1, 0}, 3, 1, 1, 2, 1},
        // Origins x 5 .. 7 (tile to column 9), y 6 .. 7; x 8 .. 9 and y 8 .. 10 would leave.
        {"at the far edges", {6, 7, 9, 9}, 3, 6, 7, 8, 8},
        {"size 2", {0, 0, 9, 9}, 2, 0, 0, -1, -1},
        {"wholly outside", {20, 20, 30, 30}, 3, 0, 0, -1, -1},
        // Origins x from -4 and y from -3 are skipped up to 0.
        {"negative corner", {-4, -3, 1, 1}, 3, 1, 1, 2, 2},
        {"extreme bounds", {INT_MIN, INT_MIN, INT_MAX, INT_MAX}, 4, 1, 1, 8, 8},
    };
    for (const Case& c : cases) {
        Image expected(100, 10);
        for (int y = c.cy0; y <= c.cy1; ++y)
            for (int x = c.cx0; x <= c.cx1; ++x)
                expected[static_cast<std::size_t>(y) * 10 + x] = 0;
        for (const Team& team : kTeams) {
            Image image(100, 10);
            Area a = c.area;
            WithThreads(team.threads, team.levels, [&] {
                BNRImageArea(image.data(), 10, 10, 10, c.size, &a.x0, &a.y0, &a.x1, &a.y1);
            });
            EXPECT_EQ(image, expected) << c.what << ", " << Describe(team);
            EXPECT_EQ(a.x0, c.area.x0);
            EXPECT_EQ(a.y0, c.area.y0);
            EXPECT_EQ(a.x1, c.area.x1);
            EXPECT_EQ(a.y1, c.area.y1);
        }
    }
}

// The tile visit, one tile after another in row order, as plainly as it can be written.
void VisitTile(Image& image, unsigned short threshold, int width, int size, int x, int y) {
    auto at = [&](int cx, int cy) -> unsigned short& {
        return image[static_cast<std::size_t>(cy) * width + cx];
    };
    for (int cy = y; cy < y + size; ++cy)
        for (int cx = x; cx < x + size; ++cx) {
            const bool border = cy == y || cy == y + size - 1 || cx == x || cx == x + size - 1;
            if (border && at(cx, cy) > threshold) return;
        }
    for (int cy = y + 1; cy < y + size - 1; ++cy)
        for (int cx = x + 1; cx < x + size - 1; ++cx)
            at(cx, cy) = 0;
}

void ReferenceBNR(Image& image, unsigned short threshold, int width, int height, int size) {
    if (size <= 2) return;
    for (int y = 0; y < height - size; ++y)
        for (int x = 0; x < width - size; ++x)
            VisitTile(image, threshold, width, size, x, y);
}

void ReferenceBNRArea(Image& image, unsigned short threshold, int width, int height, int size,
                      Area a) {
    if (size <= 2) return;
    if (a.x1 - a.x0 + 2 < size && a.y1 - a.y0 + 2 < size) return;
    const int left = a.x0 > 0 ? a.x0 - 1 : a.x0;
    const int top = a.y0 > 0 ? a.y0 - 1 : a.y0;
    const int right = a.x1 < width ? a.x1 + 1 : a.x1;
    const int bottom = a.y1 < height ? a.y1 + 1 : a.y1;
    for (int y = top; y < bottom; ++y)
        for (int x = left; x < right; ++x)
            if (x >= 0 && y >= 0 && x + size <= width && y + size <= height)
                VisitTile(image, threshold, width, size, x, y);
}

void ReferenceNR(Image& image, unsigned short threshold, int width, int height) {
    const Image entry = image;
    auto v = [&](int x, int y) { return entry[static_cast<std::size_t>(y) * width + x]; };
    for (int y = 1; y < height - 1; ++y)
        for (int x = 1; x < width - 1; ++x)
            if (v(x, y) > threshold && v(x - 1, y) < threshold && v(x + 1, y) < threshold &&
                v(x, y - 1) < threshold && v(x, y + 1) < threshold)
                image[static_cast<std::size_t>(y) * width + x] = v(x - 1, y);
}

// Sparse bright specks, some touching the threshold, on a dark field: tiles pass and fail in
// every pattern, and clearings open later tiles in chains that run down and to the left, so
// a parallel visit that broke the row order would show. Widths past 64 tiles give the
// wavefront several strips a row.
TEST(NoiseRemoval, MatchSequentialReferenceAtEveryThreadCount) {
    struct Shape {
        int width, height, size;
        double rate;
    };
    const Shape shapes[] = {
        {7, 7, 3, 0.1},     {40, 1, 3, 0.1},        {1, 40, 3, 0.1},
        {33, 21, 4, 0.05},  {300, 40, 3, 0.08},     {300, 40, 5, 0.03},
        {211, 90, 8, 0.01}, {150, 140, 70, 0.0001}, {640, 120, 4, 0.04},
    };
    unsigned seed = 90;
    for (const Shape& s : shapes) {
        Image before = RandomImage(s.width, s.height, s.rate, 51, 200, ++seed);
        for (std::size_t i = 0; i < before.size(); i += 97)
            before[i] = 50;  // at the threshold: passes a border, is never replaced
        Image nr = before;
        ReferenceNR(nr, 50, s.width, s.height);
        Image bnr = before;
        ReferenceBNR(bnr, 50, s.width, s.height, s.size);
        const Area areas[] = {{s.width / 3, s.height / 3, s.width / 2, s.height / 2},
                              {-3, s.height / 4, s.width + 4, s.height - 3},
                              {s.width - 3, s.height - 2, s.width + 1, s.height}};
        std::vector<Image> bnrArea;
        for (const Area& a : areas) {
            bnrArea.push_back(before);
            ReferenceBNRArea(bnrArea.back(), 50, s.width, s.height, s.size, a);
        }
        for (const Team& team : kTeams) {
            const std::string what = std::to_string(s.width) + "x" + std::to_string(s.height) +
                                     " size " + std::to_string(s.size) + ", " + Describe(team);
            WithThreads(team.threads, team.levels, [&] {
                Image image = before;
                NRImage(image.data(), 50, s.width, s.height);
                EXPECT_EQ(image, nr) << "NRImage " << what;
                image = before;
                BNRImage(image.data(), 50, s.width, s.height, s.size);
                EXPECT_EQ(image, bnr) << "BNRImage " << what;
                for (std::size_t k = 0; k < std::size(areas); ++k) {
                    Image copy = before;
                    Area a = areas[k];
                    BNRImageArea(copy.data(), 50, s.width, s.height, s.size, &a.x0, &a.y0, &a.x1,
                                 &a.y1);
                    EXPECT_EQ(copy, bnrArea[k]) << "BNRImageArea " << k << ", " << what;
                }
            });
        }
    }
}

}  // namespace
