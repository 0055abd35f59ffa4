// The measures of a frame for its selection and alignment: the cell luminance, the sharpness,
// Otsu's split and the weighted centroid.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "imagelib/bright_spot.h"
#include "imagelib/cell_luminance.h"
#include "tests/imagelib/test_images.h"

namespace {

Image Cells(const Image& frame, int width, int height, int shift) {
    const int cw = width / 2, ch = height / 2;
    Image cells(static_cast<std::size_t>(cw) * ch);
    for (int j = 0; j < ch; ++j)
        CellLuminanceRow(cells.data() + static_cast<std::size_t>(j) * cw,
                         frame.data() + static_cast<std::size_t>(2 * j) * width,
                         frame.data() + static_cast<std::size_t>(2 * j + 1) * width, cw, shift);
    return cells;
}

TEST(CellLuminance, SumsEachCellAndRoundsItsMean) {
    // Width 5, height 3: the odd last column and row belong to no cell.
    const Image frame = {1,  1,  7,  8,  99,  //
                         1,  0,  9,  10, 99,  //
                         99, 99, 99, 99, 99};
    EXPECT_EQ(Cells(frame, 5, 3, 0), (Image{3, 34}));
    EXPECT_EQ(Cells(frame, 5, 3, 2), (Image{1, 9}));  // 3/4 rounds up, 34/4 = 8.5 up
    const Image full(4, 65535);
    EXPECT_EQ(Cells(full, 2, 2, 2), (Image{65535}));
}

TEST(CellSharpness, TheMosaicAndAFlatFieldHaveNone) {
    // Every cell of a flat colour mosaic has the same sum: no detail at all.
    const int w = 40, h = 30;
    Image mosaic(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            mosaic[static_cast<std::size_t>(y) * w + x] =
                static_cast<unsigned short>(x % 2 == 0 ? (y % 2 == 0 ? 9000 : 3000) : 500);
    const Image cells = Cells(mosaic, w, h, 2);
    EXPECT_EQ(CellSharpness(cells.data(), w / 2, h / 2), 0.0);
    // Too few cells for a neighbourhood.
    EXPECT_EQ(CellSharpness(cells.data(), 2, 15), 0.0);
}

TEST(CellSharpness, IsTheMeanSquareLaplacianExactly) {
    // One bright cell inside a 5 x 5 image of cells: its own Laplacian is 4v, each of its four
    // neighbours' -v, over the 9 inner cells.
    Image cells(25, 0);
    cells[12] = 60000;
    const double v = 60000;
    EXPECT_EQ(CellSharpness(cells.data(), 5, 5), 20 * v * v / 9);
}

TEST(CellSharpness, FallsAsTheFrameBlurs) {
    const int w = 64, h = 48;
    Image sharp = RandomImage(w, h, 1.0, 0, 0, 5);
    for (auto& v : sharp)
        v = static_cast<unsigned short>(v / 4);
    Image blurred = sharp;
    double previous = 1e300;
    for (int pass = 0; pass < 3; ++pass) {
        const Image cells = Cells(blurred, w, h, 2);
        const double s = CellSharpness(cells.data(), w / 2, h / 2);
        EXPECT_LT(s, previous) << "pass " << pass;
        previous = s;
        // A 2-sample box along both axes within each colour plane.
        Image next = blurred;
        for (int y = 0; y + 2 < h; ++y)
            for (int x = 0; x + 2 < w; ++x) {
                const std::size_t i = static_cast<std::size_t>(y) * w + x;
                next[i] = static_cast<unsigned short>(
                    (blurred[i] + blurred[i + 2] + blurred[i + 2 * w] + blurred[i + 2 * w + 2]) /
                    4);
            }
        blurred = next;
    }
}

TEST(OtsuThreshold, SplitsAnObjectFromTheSky) {
    const int w = 50, h = 40;
    Image image(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool disc = (x - 25) * (x - 25) + (y - 20) * (y - 20) < 100;
            image[static_cast<std::size_t>(y) * w + x] =
                static_cast<unsigned short>(disc ? 30000 + (x * 7 + y) % 50 : 200 + (x + y) % 9);
        }
    const OtsuSplit s = OtsuThreshold(image.data(), w, h);
    EXPECT_GT(s.threshold, 208);
    EXPECT_LT(s.threshold, 30000);
    EXPECT_EQ(s.binWidth, 8);  // 30049 >> 3 is the first below 4096
    EXPECT_NEAR(s.belowMean, 200, 8);
    EXPECT_NEAR(s.aboveMean, 30000, 50);
    EXPECT_LT(s.belowVariance, 64);
}

TEST(OtsuThreshold, NoSplitOfOneLevel) {
    const Image flat(100, 1234);
    EXPECT_EQ(OtsuThreshold(flat.data(), 10, 10).threshold, 65535);
    EXPECT_EQ(OtsuThreshold(flat.data(), 0, 10).threshold, 65535);
}

TEST(WeightedCentroid, WeighsEachSampleByItsHeightAboveTheThreshold) {
    // Two samples above 100 on a row: 110 at x = 2 and 130 at x = 6 weigh 10 and 30.
    Image image(8 * 3, 100);
    image[8 + 2] = 110;
    image[8 + 6] = 130;
    const WeightedCentroid c = WeightedCentroidArea(image.data(), 100, 8, 3, 0, 0, 7, 2);
    EXPECT_EQ(c.count, 2);
    EXPECT_EQ(c.weight, 40u);
    EXPECT_EQ(c.x, 5.0);  // (2 * 10 + 6 * 30) / 40
    EXPECT_EQ(c.y, 1.0);
    // The area leaves out x = 6, and reaches past the image harmlessly.
    const WeightedCentroid left = WeightedCentroidArea(image.data(), 100, 8, 3, -5, -5, 4, 9);
    EXPECT_EQ(left.count, 1);
    EXPECT_EQ(left.x, 2.0);
    const WeightedCentroid none = WeightedCentroidArea(image.data(), 200, 8, 3, 0, 0, 7, 2);
    EXPECT_EQ(none.count, 0);
    EXPECT_TRUE(std::isnan(none.x));
}

TEST(WeightedCentroid, FindsASymmetricSpotBetweenSamples) {
    // A Gaussian spot centred at (20.37, 11.81): its weighted centroid is the centre to within
    // the spot's rounding, far closer than the whole samples that the plain centroid moves by.
    const int w = 41, h = 25;
    Image image(static_cast<std::size_t>(w) * h);
    const double cx = 20.37, cy = 11.81;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
            image[static_cast<std::size_t>(y) * w + x] =
                static_cast<unsigned short>(std::lround(100 + 50000 * std::exp(-d2 / 18)));
        }
    const WeightedCentroid c = WeightedCentroidArea(image.data(), 100, w, h, 0, 0, w - 1, h - 1);
    EXPECT_NEAR(c.x, cx, 0.01);
    EXPECT_NEAR(c.y, cy, 0.01);
}

}  // namespace
