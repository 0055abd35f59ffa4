// Bounding box, centroid and spread of the samples above a threshold.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "imagelib/imagelib.h"
#include "tests/imagelib/test_images.h"
#include "tests/support/with_threads.h"

namespace {

// Both corners are inclusive, so a single sample at (4, 7) has the box (4, 7, 4, 7). A box without
// samples is (width, height, 0, 0), for example (6, 10, 0, 0) in a 6 x 10 image. The same type
// also carries the search area passed to SDeviMaxImageArea.
struct Box {
    int minx, miny, maxx, maxy;
    bool operator==(const Box& o) const {
        return minx == o.minx && miny == o.miny && maxx == o.maxx && maxy == o.maxy;
    }
};

// GoogleTest finds this operator when it prints a failed comparison, and PrintToString uses it to
// name the area in a message.
std::ostream& operator<<(std::ostream& os, const Box& b) {
    return os << "(" << b.minx << ", " << b.miny << ", " << b.maxx << ", " << b.maxy << ")";
}

// The cases fill this by position, so the order of the fields matters: means, spreads, then the
// box. Without samples the four doubles are NaN.
struct Stats {
    double meanx, meany, sdevx, sdevy;
    Box box;
};

// NaN compares unequal even to itself, so the helpers test for it with std::isnan before they
// compare values.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Runs all four operations on the image and checks that they agree: MaxMinImage with the box
// and SDeviImage with the statistics of SDeviMaxImage, whose result is returned.
Stats Measure(Image& image, unsigned short threshold, int width, int height) {
    Stats s{};
    SDeviMaxImage(image.data(), threshold, width, height, &s.meanx, &s.meany, &s.sdevx, &s.sdevy,
                  &s.box.minx, &s.box.miny, &s.box.maxx, &s.box.maxy);
    // No expected box contains -7, so an output that MaxMinImage failed to write would differ from
    // `s.box`.
    Box box{-7, -7, -7, -7};
    MaxMinImage(image.data(), threshold, width, height, &box.minx, &box.miny, &box.maxx, &box.maxy);
    // Only EXPECT macros work here: the ASSERT ones return without a value, which a function
    // returning Stats does not allow.
    EXPECT_EQ(box, s.box) << "MaxMinImage";
    double m[4];
    SDeviImage(image.data(), threshold, width, height, &m[0], &m[1], &m[2], &m[3]);
    const double sm[4] = {s.meanx, s.meany, s.sdevx, s.sdevy};
    for (int i = 0; i < 4; ++i) {
        if (std::isnan(sm[i]))
            EXPECT_TRUE(std::isnan(m[i])) << "SDeviImage output " << i;
        else
            EXPECT_DOUBLE_EQ(m[i], sm[i]) << "SDeviImage output " << i;
    }
    return s;
}

// The four box pointers are both input and output: they bring in the area and come back holding
// the box of the samples found. Working on `s.box` leaves the caller's `area` as it was.
Stats MeasureArea(Image& image, unsigned short threshold, int width, int height, Box area) {
    Stats s{};
    s.box = area;
    SDeviMaxImageArea(image.data(), threshold, width, height, &s.meanx, &s.meany, &s.sdevx,
                      &s.sdevy, &s.box.minx, &s.box.miny, &s.box.maxx, &s.box.maxy);
    return s;
}

// The tolerance is absolute near zero and grows with the expected value: about 1e-12 for 0 and
// about 1e-9 for 999.5. Boxes are integers and must match exactly.
void ExpectStats(const Stats& got, const Stats& want, const std::string& what) {
    const double g[4] = {got.meanx, got.meany, got.sdevx, got.sdevy};
    const double w[4] = {want.meanx, want.meany, want.sdevx, want.sdevy};
    const char* names[4] = {"mean x", "mean y", "sdev x", "sdev y"};
    for (int i = 0; i < 4; ++i) {
        if (std::isnan(w[i]))
            EXPECT_TRUE(std::isnan(g[i])) << what << ": " << names[i] << " = " << g[i];
        else
            EXPECT_NEAR(g[i], w[i], 1e-12 * (1.0 + std::fabs(w[i]))) << what << ": " << names[i];
    }
    EXPECT_EQ(got.box, want.box) << what;
}

// A 6 x 10 image of 0 with samples of 100 at the given points.
Image Spots(std::initializer_list<std::pair<int, int>> points, unsigned short value = 100) {
    Image image(60, 0);
    for (const auto& p : points)
        image[static_cast<std::size_t>(p.second) * 6 + p.first] = value;
    return image;
}

TEST(SpotStatistics, WorkedCases) {
    struct Case {
        const char* what;
        Image image;
        unsigned short threshold;
        Stats want;
    };
    // Spreads are population values, divided by N and not N - 1. For the column, the rows 1, 2 and
    // 6 have mean 3 and squared deviations 4 + 1 + 9 = 14, hence sqrt(14 / 3). Samples equal to
    // the threshold do not count.
    const Case cases[] = {
        {"one sample", Spots({{4, 7}}), 50, {4, 7, 0, 0, {4, 7, 4, 7}}},
        {"two samples in row 0", Spots({{0, 0}, {2, 0}}), 50, {1, 0, 1, 0, {0, 0, 2, 0}}},
        {"four corners",
         Spots({{0, 0}, {5, 0}, {0, 9}, {5, 9}}),
         50,
         {2.5, 4.5, 2.5, 4.5, {0, 0, 5, 9}}},
        {"three in a column",
         Spots({{3, 1}, {3, 2}, {3, 6}}),
         50,
         {3, 3, 0, std::sqrt(14.0 / 3.0), {3, 1, 3, 6}}},
        {"equal to the threshold",
         Spots({{1, 1}, {2, 2}}),
         100,
         {kNaN, kNaN, kNaN, kNaN, {6, 10, 0, 0}}},
        {"threshold 65535", Spots({{1, 1}}, 65535), 65535, {kNaN, kNaN, kNaN, kNaN, {6, 10, 0, 0}}},
        {"dark image", Image(60, 49), 50, {kNaN, kNaN, kNaN, kNaN, {6, 10, 0, 0}}},
    };
    for (const Case& c : cases) {
        Image image = c.image;
        ExpectStats(Measure(image, c.threshold, 6, 10), c.want, c.what);
        EXPECT_EQ(image, c.image) << c.what << ": the image changed";
    }
}

// The empty box repeats the dimensions as they were passed, negative ones included: -3 x 4 gives
// (-3, 4, 0, 0).
TEST(SpotStatistics, EmptyImagesGiveNaNAndTheEmptyBox) {
    const int shapes[][2] = {{0, 10}, {6, 0}, {-3, 4}, {4, -3}, {INT_MIN, INT_MIN}};
    for (const auto& s : shapes) {
        // All four samples exceed the threshold 0, so counting even one would turn the NaN results
        // into numbers.
        Image image(4, 65535);
        ExpectStats(Measure(image, 0, s[0], s[1]), {kNaN, kNaN, kNaN, kNaN, {s[0], s[1], 0, 0}},
                    std::to_string(s[0]) + "x" + std::to_string(s[1]));
    }
}

TEST(SDeviMaxImageArea, CountsOnlyTheArea) {
    const Image image = Spots({{2, 3}, {3, 3}, {4, 3}, {1, 8}});
    struct Case {
        const char* what;
        Box area;
        Stats want;
    };
    // Results stay in image coordinates, and the box shrinks to the samples found. The area (0, 0,
    // 3, 9) leaves out (4, 3) and keeps (2, 3), (3, 3) and (1, 8): mean x is 6 / 3 = 2 and mean y
    // 14 / 3. The squared deviations sum to 2 in x and 150 / 9 in y, which gives variances of 2 /
    // 3 and 50 / 9.
    const Case cases[] = {
        {"single sample", {2, 3, 2, 3}, {2, 3, 0, 0, {2, 3, 2, 3}}},
        {"right bound inclusive",
         {0, 0, 3, 9},
         {2, 14.0 / 3.0, std::sqrt(2.0 / 3.0), std::sqrt(50.0 / 9.0), {1, 3, 3, 8}}},
        {"x1 < x0", {4, 0, 3, 9}, {kNaN, kNaN, kNaN, kNaN, {6, 10, 0, 0}}},
        {"y1 < y0", {0, 5, 5, 4}, {kNaN, kNaN, kNaN, kNaN, {6, 10, 0, 0}}},
        {"dark area", {0, 0, 5, 2}, {kNaN, kNaN, kNaN, kNaN, {6, 10, 0, 0}}},
        // Clipped to the image: the part outside holds nothing.
        {"reaching past every edge",
         {-5, -5, 100, 100},
         {2.5, 4.25, std::sqrt(1.25), std::sqrt(4.6875), {1, 3, 4, 8}}},
        {"left of the image", {-9, 0, -1, 9}, {kNaN, kNaN, kNaN, kNaN, {6, 10, 0, 0}}},
        {"below the image", {0, 10, 5, 20}, {kNaN, kNaN, kNaN, kNaN, {6, 10, 0, 0}}},
        {"extreme bounds",
         {INT_MIN, INT_MIN, INT_MAX, INT_MAX},
         {2.5, 4.25, std::sqrt(1.25), std::sqrt(4.6875), {1, 3, 4, 8}}},
        {"from the last column on",
         {5, 0, INT_MAX, INT_MAX},
         {kNaN, kNaN, kNaN, kNaN, {6, 10, 0, 0}}},
    };
    for (const Case& c : cases) {
        Image copy = image;
        ExpectStats(MeasureArea(copy, 50, 6, 10, c.area), c.want, c.what);
        EXPECT_EQ(copy, image) << c.what << ": the image changed";
    }
}

// This works because the returned box and the area follow the same inclusive convention, so
// passing the box back cuts off no counted sample.
TEST(SDeviMaxImageArea, TheBoxOfOneCallServesAsTheAreaOfTheNext) {
    Image image = RandomImage(40, 30, 0.0, 100, 0, 3);
    // The edges are staggered from row to row: row 8 runs from x 5 to 27 and row 9 from 6 to 29.
    // No single row therefore reaches both sides of the spot.
    for (int y = 8; y < 20; ++y)
        for (int x = 5 + y % 4; x < 30 - y % 3; ++x)
            image[static_cast<std::size_t>(y) * 40 + x] = static_cast<unsigned short>(200 + x);
    const Stats whole = Measure(image, 150, 40, 30);
    ExpectStats(MeasureArea(image, 150, 40, 30, whole.box), whole, "area from the box");
}

// Statistics gathered by a plain double loop over the samples of an inclusive area clipped
// to the image.
Stats Reference(const Image& image, unsigned short threshold, int width, int height, Box area) {
    std::int64_t n = 0, sx = 0, sy = 0;
    // Starts as the empty box, which is what remains if nothing is counted. Any sample lowers the
    // minima, since x < width and y < height.
    Box box{width, height, 0, 0};
    // The loops visit only image samples and the area bounds are merely compared, so clipping
    // needs no arithmetic and bounds far outside cannot overflow.
    auto inside = [&](int x, int y) {
        return x >= area.minx && x <= area.maxx && y >= area.miny && y <= area.maxy &&
               image[static_cast<std::size_t>(y) * width + x] > threshold;
    };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (inside(x, y)) {
                ++n;
                sx += x;
                sy += y;
                box = {std::min(box.minx, x), std::min(box.miny, y), std::max(box.maxx, x),
                       std::max(box.maxy, y)};
            }
    Stats s{};
    s.box = box;
    // With no samples this is 0.0 / 0.0, which yields the NaN expected for an empty result without
    // a separate branch.
    s.meanx = static_cast<double>(sx) / static_cast<double>(n);
    s.meany = static_cast<double>(sy) / static_cast<double>(n);
    // The deviations need the finished means, hence a second pass over the same samples.
    double qx = 0, qy = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (inside(x, y)) {
                qx += (x - s.meanx) * (x - s.meanx);
                qy += (y - s.meany) * (y - s.meany);
            }
    s.sdevx = std::sqrt(qx / static_cast<double>(n));
    s.sdevy = std::sqrt(qy / static_cast<double>(n));
    return s;
}

// Stricter than ExpectStats, which would let the means differ slightly. Sums that a double holds
// exactly have one correctly rounded quotient, however the samples were divided among threads.
void ExpectExactMeans(const Stats& got, const Stats& want, const std::string& what) {
    // The box and N, Sx, Sy are integers; the means are their exact quotients.
    EXPECT_EQ(got.box, want.box) << what;
    if (std::isnan(want.meanx)) {
        EXPECT_TRUE(std::isnan(got.meanx) && std::isnan(got.meany)) << what;
    } else {
        EXPECT_EQ(got.meanx, want.meanx) << what;
        EXPECT_EQ(got.meany, want.meany) << what;
    }
    // Adds the check of the spreads, which keep a tolerance because their rounding can depend on
    // the order of summation.
    ExpectStats(got, want, what);
}

TEST(SpotStatistics, MatchSequentialReferenceAtEveryThreadCount) {
    const int shapes[][2] = {{1, 1}, {61, 1}, {1, 19}, {64, 24}, {301, 11}};
    unsigned seed = 70;
    for (const auto& s : shapes) {
        const int width = s[0];
        const int height = s[1];
        for (const double rate : {0.0, 0.01, 0.3}) {
            Image image = RandomImage(width, height, rate, 500, 501, ++seed);
            const Box whole{0, 0, width - 1, height - 1};
            // The first area lies inside the larger images but is empty at width 1, where its
            // right bound is -1. The second reaches past the left and bottom edges and so tests
            // clipping.
            const Box areas[] = {{width / 3, height / 4, width - 2, height / 2 + 1},
                                 {-2, height / 2, width / 2, height + 5}};
            // Computed once, outside the team loop; each team must reproduce it.
            const Stats want = Reference(image, 500, width, height, whole);
            for (const Team& team : kTeams) {
                const std::string what = std::to_string(width) + "x" + std::to_string(height) +
                                         ", rate " + std::to_string(rate) + ", " + Describe(team);
                WithThreads(team.threads, team.levels, [&] {
                    ExpectExactMeans(Measure(image, 500, width, height), want, what);
                    for (const Box& area : areas)
                        ExpectExactMeans(MeasureArea(image, 500, width, height, area),
                                         Reference(image, 500, width, height, area),
                                         what + ", area " + ::testing::PrintToString(area));
                });
            }
        }
    }
}

// A spot that fills a 2000 x 2000 image sums 2000 * 2000 * 1999 / 2 = 3,998,000,000 columns,
// past the 32-bit range; the means must still be exact.
TEST(SpotStatistics, FullLargeSpotHasExactMeans) {
    const int side = 2000;
    // The cast makes the product a std::size_t. Every sample is 1 and the threshold below is 0, so
    // all 4,000,000 samples count.
    Image image(static_cast<std::size_t>(side) * side, 1);
    Stats s = Measure(image, 0, side, side);
    const double mid = (side - 1) / 2.0;
    // The population spread of 0 .. n - 1 is sqrt((n * n - 1) / 12).
    const double spread = std::sqrt((double{side} * side - 1.0) / 12.0);
    ExpectStats(s, {mid, mid, spread, spread, {0, 0, side - 1, side - 1}}, "full image");
    // ExpectStats would accept an error of about 1e-9 here. The mean 999.5 has an exact binary
    // form, so equality can be demanded.
    EXPECT_EQ(s.meanx, mid);
    EXPECT_EQ(s.meany, mid);
}

}  // namespace
