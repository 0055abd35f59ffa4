// The pieces of a recording's outputs: output paths, the preview and video frame sizes, and
// the run video's file read back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "fileio/unique_fd.h"
#include "outputs/mp4_fragments.h"
#include "outputs/output_paths.h"
#include "outputs/preview.h"
#include "outputs/run_video.h"
#include "tests/support/test_support.h"

namespace {

// Checks, against small tables of worked cases, how output names are formed and how images are
// resized, then follows tagged video frames from pixels to file. Most tests run a table through
// one function. The layout test builds an MP4 file in memory with AddBox and FrameTagBox, writes
// it to a scratch directory and has ReadMp4Layout recover the header's end, the frame ends and
// their tags. FrameTag, which derives a tag from an image, is checked separately; the layout test
// uses fixed tags instead.
TEST(ChangeExt, ReplacesTheLastThreeCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"dir/night.ser", "dir/night.png"},
        {"a.ser", "a.png"},
        {"ser", "png"},
        {"x/y.ser.ser", "x/y.ser.png"},
    };
    for (const auto& c : cases) {
        std::string path = c.first;
        // The edit happens in the caller's buffer, whose length stays the same, and the same
        // pointer comes back. No dot is looked for: "ser" alone becomes "png".
        EXPECT_EQ(ChangeExt("png", &path[0]), &path[0]);
        EXPECT_EQ(path, c.second);
    }
}

// A given directory replaces the recording's own, and the suffix goes between the stem and the
// last dot. Earlier dots stay, so "d.x/a.b.ser" keeps both "d.x" and "a.b".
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

// Halves are rounded to a whole pixel and never reach 0. At 7x5 ties go to the even number, 3.5 to
// 4 and 2.5 to 2; where a side is 1, odd sides round up instead, so 1x9 gives 1x5.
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
    // Equal data pointers show that a frame already of the right size shares its pixels with the
    // result, with no copy made.
    EXPECT_EQ(FitVideoFrame(same, frame).data, same.data);  // handed on as it is

    struct Case {
        int width, height;
        cv::Rect inner;  // where the image lands in the frame
    };
    // The smaller of the two scales applies and the rest is split evenly, an odd pixel going below
    // or to the right. For 100x20 the scale is 0.64, so the height is 12.8, rounded to 13, and the
    // top is (48 - 13) / 2 = 17. For 640x1 the height would round to 0 and is held at 1.
    const Case cases[] = {
        {32, 24, {0, 0, 64, 48}},  {128, 96, {0, 0, 64, 48}}, {100, 20, {0, 17, 64, 13}},
        {10, 48, {27, 0, 10, 48}}, {1, 1, {8, 0, 48, 48}},    {640, 1, {0, 23, 64, 1}},
    };
    for (const Case& c : cases) {
        const cv::Mat colour(c.height, c.width, CV_8UC3, cv::Scalar::all(200));
        const cv::Mat out = FitVideoFrame(colour, frame);
        // Size and type must hold before the loop, since at<cv::Vec3b> relies on both to find a
        // pixel.
        ASSERT_EQ(out.size(), frame) << c.width << "x" << c.height;
        ASSERT_EQ(out.type(), CV_8UC3);
        for (int y = 0; y < frame.height; ++y) {
            for (int x = 0; x < frame.width; ++x) {
                const int expected = c.inner.contains(cv::Point(x, y)) ? 200 : 0;
                // A flat image stays at 200 however it is interpolated, so the border can be
                // checked exactly. One channel is enough to tell image from black, as all three
                // are equal.
                ASSERT_EQ(out.at<cv::Vec3b>(y, x)[1], expected)
                    << c.width << "x" << c.height << " at " << x << "," << y;
            }
        }
    }
}

// Both codecs need even sides: kMp4v rounds down and kH264 up. An empty size means that nothing
// can be encoded, as when a side of 1 rounds down to 0 or a side passes the codec's limit.
TEST(VideoFrameSize, EachCodecsRounding) {
    struct Case {
        VideoCodec codec;
        cv::Size requested, encoded;
    };
    const Case cases[] = {
        {VideoCodec::kMp4v, {640, 480}, {640, 480}},
        {VideoCodec::kMp4v, {641, 481}, {640, 480}},
        {VideoCodec::kMp4v, {3, 2}, {2, 2}},
        {VideoCodec::kMp4v, {1, 8}, {}},
        {VideoCodec::kMp4v, {8191, 8191}, {8190, 8190}},
        {VideoCodec::kMp4v, {8192, 16}, {}},
        {VideoCodec::kH264, {641, 481}, {642, 482}},
        {VideoCodec::kH264, {1, 1}, {2, 2}},
        {VideoCodec::kH264, {16383, 16}, {16384, 16}},
        {VideoCodec::kH264, {16385, 16}, {}},
        // FFmpeg's limit on the area.
        {VideoCodec::kH264, {16000, 16000}, {16000, 16000}},
        {VideoCodec::kH264, {16384, 16384}, {}},
        {VideoCodec::kNone, {640, 480}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VideoFrameSize(c.codec, c.requested), c.encoded)
            << VideoCodecName(c.codec) << " " << c.requested;
    }
}

// A box of `type` with `payload` bytes of `fill`.
void AddBox(std::vector<unsigned char>* file, const char* type, std::size_t payload,
            unsigned char fill = 0) {
    // A box's size counts its own 8 header bytes, so a payload of 20 gives 28. It is stored with
    // the highest byte first.
    const std::uint32_t size = static_cast<std::uint32_t>(payload + 8);
    for (int shift = 24; shift >= 0; shift -= 8)
        file->push_back(static_cast<unsigned char>(size >> shift));
    file->insert(file->end(), type, type + 4);
    file->insert(file->end(), payload, fill);
}

TEST(Mp4Layout, FindsEveryWholeFrameAtEveryCut) {
    std::vector<unsigned char> file;
    AddBox(&file, "ftyp", 20);
    AddBox(&file, "moov", 700);
    // The two header boxes take 28 + 708 = 736 bytes.
    const std::uint64_t header = file.size();
    std::vector<std::uint64_t> ends;
    // The first tag has eight different bytes, so reading them in another order than they were
    // written would show; the last has every bit set.
    const std::uint64_t tags[] = {0x0123456789abcdefULL, 7, 0xffffffffffffffffULL};
    for (std::uint64_t tag : tags) {
        AddBox(&file, "moof", 92);
        AddBox(&file, "mdat", 3000, 0x5a);
        unsigned char box[kFrameTagBytes];
        FrameTagBox(tag, box);
        file.insert(file.end(), box, box + sizeof box);
        ends.push_back(file.size());
    }
    ScratchDir dir;
    const std::string path = dir / "video.mp4";
    {
        UniqueFd out(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        ASSERT_TRUE(out);
        ASSERT_EQ(write(out.get(), file.data(), file.size()), static_cast<ssize_t>(file.size()));
    }
    UniqueFd in(open(path.c_str(), O_RDONLY));
    ASSERT_TRUE(in);
    // The file as a kill may have left it, cut after any byte.
    for (std::uint64_t cut = 0; cut <= file.size(); ++cut) {
        Mp4Layout layout;
        ASSERT_TRUE(ReadMp4Layout(in.get(), cut, &layout).ok());
        // The header counts only once moov is complete: a cut at 735 gives 0, one at 736 gives
        // 736.
        ASSERT_EQ(layout.headerEnd, cut >= header ? header : 0) << cut;
        std::size_t whole = 0;
        // A frame ends after its tag box, so a cut that leaves moof and mdat whole but the tag one
        // byte short does not count it.
        while (whole < ends.size() && ends[whole] <= cut)
            ++whole;
        ASSERT_EQ(layout.frames.size(), whole) << cut;
        for (std::size_t i = 0; i < whole; ++i) {
            EXPECT_EQ(layout.frames[i].tag, tags[i]);
            EXPECT_EQ(layout.frames[i].end, ends[i]);
        }
    }
    // A box where a fragment's should be ends the frames; so does a tag that is not ours.
    file[ends[0] + 4] = 'x';
    Mp4Layout layout;
    {
        // Opened without O_TRUNC and overwritten at the same length, so the descriptor already
        // open for reading sees the new bytes.
        UniqueFd out(open(path.c_str(), O_WRONLY));
        ASSERT_EQ(pwrite(out.get(), file.data(), file.size(), 0),
                  static_cast<ssize_t>(file.size()));
    }
    ASSERT_TRUE(ReadMp4Layout(in.get(), file.size(), &layout).ok());
    // The third fragment is intact but lies behind the broken one, so it is not found either.
    EXPECT_EQ(layout.frames.size(), 1u);
    file[ends[0] + 4] = 'm';
    file[ends[0] - 10] ^= 1;  // inside the first tag's magic
    {
        UniqueFd out(open(path.c_str(), O_WRONLY));
        ASSERT_EQ(pwrite(out.get(), file.data(), file.size(), 0),
                  static_cast<ssize_t>(file.size()));
    }
    ASSERT_TRUE(ReadMp4Layout(in.get(), file.size(), &layout).ok());
    // A bad first tag drops all the frames, the later good ones included, but leaves the header's
    // end as it was.
    EXPECT_EQ(layout.headerEnd, header);
    EXPECT_EQ(layout.frames.size(), 0u);
}

// The tag depends on pixels and shape, not on the row step: the view into the wider image has 240
// bytes from row to row, the frame itself 192.
TEST(FrameTag, NamesThePixelsWhateverTheirLayout) {
    cv::Mat frame(48, 64, CV_8UC3);
    cv::randu(frame, 0, 255);
    cv::Mat wide(48, 80, CV_8UC3, cv::Scalar::all(0));
    frame.copyTo(wide(cv::Rect(8, 0, 64, 48)));
    EXPECT_EQ(FrameTag(frame), FrameTag(wide(cv::Rect(8, 0, 64, 48))));
    cv::Mat other = frame.clone();
    // One bit in the last byte of the last pixel, which a tag that stopped short of the end would
    // miss.
    other.at<cv::Vec3b>(47, 63)[2] ^= 1;
    EXPECT_NE(FrameTag(frame), FrameTag(other));
    // The same bytes in another shape are another frame.
    EXPECT_NE(FrameTag(frame), FrameTag(frame.reshape(3, 96)));
}

}  // namespace
