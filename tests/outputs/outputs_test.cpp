// The pieces of a recording's outputs: output paths, the preview and video frame sizes.
#include <gtest/gtest.h>

#include <string>

#include <opencv2/core.hpp>

#include "outputs/output_paths.h"
#include "outputs/preview.h"
#include "outputs/run_video.h"

namespace {

TEST(ChangeExt, ReplacesTheLastThreeCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"dir/night.ser", "dir/night.png"},
        {"a.ser", "a.png"},
        {"ser", "png"},
        {"x/y.ser.ser", "x/y.ser.png"},
    };
    for (const auto& c : cases) {
        std::string path = c.first;
        EXPECT_EQ(ChangeExt("png", &path[0]), &path[0]);
        EXPECT_EQ(path, c.second);
    }
}

TEST(OutputPath, BesideTheRecordingOrInTheOutputDirectoryWithTheSuffix) {
    struct Case {
        const char* recording;
        const char* dir;
        const char* suffix;
        const char* path;
    };
    const Case cases[] = {
        {"dir/night.ser", "", "", "dir/night.png"},
        {"dir/night.ser", "out", "", "out/night.png"},
        {"dir/night.ser", "", "_sl", "dir/night_sl.png"},
        {"dir/night.ser", "out/x", "_avr", "out/x/night_avr.png"},
        {"night.ser", "", "_sd", "night_sd.png"},
        {"d.x/a.b.ser", "", "_my mode", "d.x/a.b_my mode.png"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OutputPath(c.recording, "png", c.dir, c.suffix), c.path) << c.path;
}

TEST(MakePreview, HalvesEachDimension) {
    const int sizes[][4] = {
        // width, height, preview width, preview height
        {1024, 768, 512, 384}, {7, 5, 4, 2}, {2, 2, 1, 1}, {1, 1, 1, 1}, {3, 1, 2, 1}, {1, 9, 1, 5},
    };
    for (const auto& s : sizes) {
        const cv::Mat colour(s[1], s[0], CV_8UC3, cv::Scalar(10, 20, 30));
        const cv::Mat preview = MakePreview(colour);
        EXPECT_EQ(preview.cols, s[2]) << s[0] << "x" << s[1];
        EXPECT_EQ(preview.rows, s[3]) << s[0] << "x" << s[1];
        EXPECT_EQ(preview.type(), CV_8UC3);
    }
}

TEST(FitVideoFrame, KeepsTheAspectRatioOnBlack) {
    const cv::Size frame(64, 48);
    const cv::Mat same(48, 64, CV_8UC3, cv::Scalar::all(200));
    EXPECT_EQ(FitVideoFrame(same, frame).data, same.data);  // handed on as it is

    struct Case {
        int width, height;
        cv::Rect inner;  // where the image lands in the frame
    };
    const Case cases[] = {
        {32, 24, {0, 0, 64, 48}},  {128, 96, {0, 0, 64, 48}}, {100, 20, {0, 17, 64, 13}},
        {10, 48, {27, 0, 10, 48}}, {1, 1, {8, 0, 48, 48}},    {640, 1, {0, 23, 64, 1}},
    };
    for (const Case& c : cases) {
        const cv::Mat colour(c.height, c.width, CV_8UC3, cv::Scalar::all(200));
        const cv::Mat out = FitVideoFrame(colour, frame);
        ASSERT_EQ(out.size(), frame) << c.width << "x" << c.height;
        ASSERT_EQ(out.type(), CV_8UC3);
        for (int y = 0; y < frame.height; ++y) {
            for (int x = 0; x < frame.width; ++x) {
                const int expected = c.inner.contains(cv::Point(x, y)) ? 200 : 0;
                ASSERT_EQ(out.at<cv::Vec3b>(y, x)[1], expected)
                    << c.width << "x" << c.height << " at " << x << "," << y;
            }
        }
    }
}

}  // namespace
