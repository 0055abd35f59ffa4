// The SER reader's library functions: frames by index, the trailer's presence and its
// timestamps, and the header's text fields.
#include "ser/ser_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ser/ser_format.h"
#include "ser/ser_writer.h"
#include "tests/support/test_support.h"

namespace {

using Frames = std::vector<std::vector<std::uint16_t>>;

// The assertions in Open need a function returning void, so the opened file comes back through a
// pointer. Each call overwrites the same rec.ser in the test's own directory.
class SerFileTest : public ::testing::Test {
protected:
    // Writes `frames` of a width x height recording at depth `depth` and opens it.
    void Open(SerRecordingLayout layout, const Frames& frames, SerFile* file) {
        ASSERT_TRUE(WriteSerFrames(dir / "rec.ser", layout, frames));
        ASSERT_TRUE(OpenSerFile(dir / "rec.ser", file).ok());
    }

    ScratchDir dir;
};

TEST_F(SerFileTest, ReadsFramesByIndex) {
    struct Case {
        const char* what;
        int width, height, depth;
    };
    const Case cases[] = {
        {"16-bit", 3, 2, 16}, {"8-bit widened", 5, 1, 8}, {"one sample", 1, 1, 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t samples = static_cast<std::size_t>(c.width) * c.height;
        Frames frames(3, std::vector<std::uint16_t>(samples));
        // The pattern gives each frame its own values, so a read from the wrong offset shows. At
        // depth 8 the first samples of the three frames are 200, 297 & 255 = 41 and 394 & 255 =
        // 138.
        for (std::size_t f = 0; f < frames.size(); ++f)
            for (std::size_t k = 0; k < samples; ++k)
                frames[f][k] =
                    static_cast<std::uint16_t>((f * 97 + k * 31 + 200) & ((1u << c.depth) - 1));
        SerRecordingLayout layout;
        layout.width = c.width;
        layout.height = c.height;
        layout.depth = c.depth;
        SerFile file;
        Open(layout, frames, &file);
        // Nine values are more than any case's frame holds (6, 5 and 1), so the read has to shrink
        // the vector as well as fill it.
        std::vector<std::uint16_t> frame = {1, 2, 3, 4, 5, 6, 7, 8, 9};
        // Out of order on purpose: each read has to find its frame by index and not go on from
        // where the last one stopped.
        for (int f : {2, 0, 1}) {
            ASSERT_TRUE(ReadSerFrame(file, f, &frame).ok());
            EXPECT_EQ(frame, frames[static_cast<std::size_t>(f)]) << "frame " << f;
        }
        // The nearest indices outside 0 to 2. These are refusals with kFailed, not read errors,
        // since the file itself is in order.
        for (std::int64_t bad : {std::int64_t{-1}, std::int64_t{3}}) {
            const Status status = ReadSerFrame(file, bad, &frame);
            EXPECT_EQ(status.code(), StatusCode::kFailed);
            EXPECT_EQ(status.message(),
                      "frame " + std::to_string(bad) + " is not one of the recording's 3");
        }
    }
}

TEST_F(SerFileTest, AFrameCutShortIsAReadError) {
    SerRecordingLayout layout;
    layout.trailer = false;
    // Without a trailer the missing byte comes from the last frame, which keeps 15 of its 16
    // bytes. Frame 0 is still whole and must stay readable.
    layout.cutBytes = 1;
    SerFile file;
    Open(layout, Frames(2, std::vector<std::uint16_t>(8, 5)), &file);
    std::vector<std::uint16_t> frame;
    EXPECT_TRUE(ReadSerFrame(file, 0, &frame).ok());
    const Status status = ReadSerFrame(file, 1, &frame);
    EXPECT_EQ(status.code(), StatusCode::kReadError);
    EXPECT_EQ(status.message(), "image read error");
}

// Presence is judged by length: header, counted frames and 8 bytes for each of them must fit in
// the file. With no frames counted there is no trailer, whatever the length.
TEST_F(SerFileTest, TheTrailerIsThereOnlyWhenTheFileHoldsItAfterTheFrames) {
    struct Case {
        const char* what;
        int frames;
        bool trailer;
        std::int64_t cut;
        // When set, the header states this count in place of the number of frames written. With 1
        // the check needs 178 + 16 + 8 = 202 bytes, and three frames without a trailer make 226.
        std::optional<std::int32_t> frameCountField;
        bool present;
    };
    const Case cases[] = {
        {"whole", 3, true, 0, std::nullopt, true},
        {"one byte short", 3, true, 1, std::nullopt, false},
        {"none", 3, false, 0, std::nullopt, false},
        {"no frames", 0, true, 0, std::nullopt, false},
        // FrameCount 1 of 3 frames: the file is long enough for one frame and its stamp.
        {"fewer frames counted", 3, false, 0, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SerRecordingLayout layout;
        layout.trailer = c.trailer;
        layout.cutBytes = c.cut;
        layout.frameCountField = c.frameCountField;
        layout.dateTimeUtc = 639334879850000000;
        SerFile file;
        Open(layout, Frames(static_cast<std::size_t>(c.frames), std::vector<std::uint16_t>(8)),
             &file);
        EXPECT_EQ(HasSerTrailer(file), c.present);
    }

    SerRecordingLayout layout;
    layout.dateTimeUtc = 639334879850000000;
    SerFile file;
    // Four frames of zeros: only the stamps matter here.
    Open(layout, Frames(4, std::vector<std::uint16_t>(8)), &file);
    std::vector<std::int64_t> stamps;
    ASSERT_TRUE(ReadSerTrailer(file, &stamps).ok());
    // The encoder stamps one frame every 10 ms from the start.
    EXPECT_EQ(stamps, (std::vector<std::int64_t>{639334879850000000, 639334879850100000,
                                                 639334879850200000, 639334879850300000}));
}

TEST(SerFieldText, StopsAtTheFirstNul) {
    char field[40];
    // All 40 bytes are filled and no NUL follows, so the length of the array is what has to stop
    // the reading.
    std::memset(field, 'x', sizeof field);
    EXPECT_EQ(SerFieldText(field), std::string(40, 'x'));
    // The length is given as 8 so that the bytes after the embedded NUL are copied too. They must
    // not appear in the text.
    std::memcpy(field, "ZWO\0junk", 8);
    EXPECT_EQ(SerFieldText(field), "ZWO");
    field[0] = '\0';
    EXPECT_EQ(SerFieldText(field), "");
    // Ten bytes, counting the tab and the two of the UTF-8 letter. Quotes, control characters and
    // bytes above 0x7f come through unchanged.
    EXPECT_EQ(SerFieldText("O'Brien\t\xc3\xa4", 10), "O'Brien\t\xc3\xa4");
}

}  // namespace
