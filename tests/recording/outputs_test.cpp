// The pieces of a recording's outputs: output paths, the preview and video frame sizes, and
// replacing a file without leaving a partial one.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "recording/outputs.h"
#include "recording/preview.h"
#include "recording/replace_file.h"
#include "tests/support/test_support.h"

namespace {

// Names come back in readdir's order, which is unspecified, so a caller expecting several has to
// sort them first. A directory that cannot be opened gives an empty list.
std::vector<std::string> DirectoryEntries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

// The change goes by position and does not look for a dot: "ser" alone becomes "png", and in
// "x/y.ser.ser" just the final three characters change.
TEST(ChangeExt, ReplacesTheLastThreeCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"dir/night.ser", "dir/night.png"},
        {"a.ser", "a.png"},
        {"ser", "png"},
        {"x/y.ser.ser", "x/y.ser.png"},
    };
    for (const auto& c : cases) {
        std::string path = c.first;
        // The edit happens in the caller's buffer and the same pointer comes back. Old and new
        // extensions are equally long, so the string's size still fits afterwards.
        EXPECT_EQ(ChangeExt("png", &path[0]), &path[0]);
        EXPECT_EQ(path, c.second);
    }
}

// Odd sizes do not follow one rounding rule: a height of 5 gives 2 beside a width of 7, while a
// height of 9 gives 5 beside a width of 1. The table therefore pins pairs of dimensions, and no
// side may shrink to zero.
TEST(MakePreview, HalvesEachDimension) {
    const int sizes[][4] = {
        // width, height, preview width, preview height
        {1024, 768, 512, 384}, {7, 5, 4, 2}, {2, 2, 1, 1}, {1, 1, 1, 1}, {3, 1, 2, 1}, {1, 9, 1, 5},
    };
    for (const auto& s : sizes) {
        // cv::Mat takes rows before columns, so the height s[1] comes first.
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
    // Equal data pointers show that a frame already of the right size is passed through without
    // copying pixels.
    EXPECT_EQ(FitVideoFrame(same, frame).data, same.data);  // handed on as it is

    struct Case {
        int width, height;
        cv::Rect inner;  // where the image lands in the frame
    };
    // The smaller of the two scales decides, and the rest is split evenly. For 100 x 20 the scale
    // is 0.64, giving 64 x 12.8, rounded to 13 rows, with (48 - 13) / 2 = 17 black rows above. For
    // 640 x 1 the height would be 0.1 and is held at 1.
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

TEST(ReplaceFile, WritesAndReplacesWithTheUsualPermissions) {
    ScratchDir dir;
    const std::string path = dir / "night.png";
    std::string reason;
    ASSERT_TRUE(ReplaceFile(path, "first", 5, &reason)) << reason;
    ASSERT_TRUE(ReplaceFile(path, "second!", 7, &reason)) << reason;
    EXPECT_EQ(ReadFileBytes(path), "second!");
    EXPECT_EQ(DirectoryEntries(dir.path), std::vector<std::string>{"night.png"});
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // umask can only be read by setting it, so it is set to 0 and put back at once. With a mask of
    // 022 the file must have mode 0644.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(ReplaceFile, FailureKeepsTheEarlierFileAndLeavesNoTemporary) {
    ScratchDir dir;
    std::string reason;
    EXPECT_FALSE(ReplaceFile(dir / "missing/night.png", "x", 1, &reason));
    EXPECT_EQ(reason, "No such file or directory");

    // A directory in the way of the final name.
    ASSERT_EQ(mkdir((dir / "busy.png").c_str(), 0755), 0);
    EXPECT_FALSE(ReplaceFile(dir / "busy.png", "x", 1, &reason));
    EXPECT_EQ(reason, "Is a directory");

    // A write cut off half-way by the file size limit, in a child process.
    const std::string path = dir / "night.png";
    WriteFileBytes(path, "earlier");
    // The size limit holds for a whole process, and a lowered hard limit cannot normally be raised
    // again, so a child takes it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default SIGXFSZ kills the process. Ignored, it lets the write fail with EFBIG, whose
        // text is compared below.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        const std::string big(100000, 'x');
        std::string why;
        // The child leaves through _exit so that it neither goes on with the test nor removes the
        // scratch directory that the parent still needs.
        _exit(!ReplaceFile(path, big.data(), big.size(), &why) && why == "File too large" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ReadFileBytes(path), "earlier");
    // Neither failed replacement may leave a temporary behind, so just the two names made by the
    // test itself remain.
    std::vector<std::string> names = DirectoryEntries(dir.path);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"busy.png", "night.png"}));
}

}  // namespace
