// Whether a recording being captured is complete: its header against its file's length.
#include "ser/ser_completeness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ser/ser_format.h"
#include "ser/ser_writer.h"
#include "tests/support/test_support.h"

namespace {

// No frames are encoded, only a header, so `count` can be a value that no real set of frames would
// give, such as -3.
std::array<unsigned char, kSerHeaderBytes> Header(int width, int height, int depth, int count,
                                                  int colorId = 0) {
    SerRecordingLayout layout;
    layout.colorId = colorId;
    layout.width = width;
    layout.height = height;
    layout.depth = depth;
    layout.frames = 0;
    layout.frameCountField = count;
    return EncodeSerHeader(HeaderOf(layout));
}

// The frames held are the whole ones after the header: 59 bytes at 12 a frame make 4, and 60 bytes
// at 24 a frame make 2. Bytes beyond the counted frames do no harm, such as the 40 of a trailer
// for 5 frames.
TEST(JudgeRecording, CompleteOnlyWithEveryCountedFrame) {
    struct Case {
        int width, height, depth, count;
        // How much of the header was obtained, given apart from the file's length. Below 178 the
        // fields must not be relied on.
        std::size_t headerBytes;
        std::int64_t fileBytes;
        Completeness expected;
        const char* detail;
        // Last and with a default, so that just the RGB rows have to name it.
        int colorId = 0;
    };
    // 4 x 3 samples: 12 bytes a frame at depth 8, 24 at depth 12.
    const Case cases[] = {
        {4, 3, 8, 5, 178, 178 + 60, Completeness::kComplete, ""},
        {4, 3, 8, 5, 178, 178 + 60 + 40, Completeness::kComplete, ""},  // with its trailer
        {4, 3, 8, 5, 178, 178 + 59, Completeness::kShort,
         "holds 4 of the 5 frames its header counts"},
        {4, 3, 12, 5, 178, 178 + 60, Completeness::kShort,
         "holds 2 of the 5 frames its header counts"},
        {4, 3, 12, 1, 178, 178, Completeness::kShort, "holds 0 of the 1 frames its header counts"},
        {4, 3, 8, 0, 178, 178 + 60, Completeness::kUncounted,
         "its header counts no frames yet, though 60 bytes follow it"},
        {4, 3, 8, -3, 178, 179, Completeness::kUncounted,
         "its header counts no frames yet, though 1 bytes follow it"},
        {4, 3, 8, 0, 178, 178, Completeness::kNoCount, "its header counts no frames yet"},
        {4, 3, 8, 5, 100, 100, Completeness::kShort,
         "its header is not whole yet (100 of 178 bytes)"},
        {4, 3, 8, 5, 0, 0, Completeness::kShort, "its header is not whole yet (0 of 178 bytes)"},
        // Headers that the run refuses anyway: nothing to wait for.
        {0, 3, 8, 5, 178, 178, Completeness::kComplete, ""},
        {4, -1, 8, 5, 178, 178, Completeness::kComplete, ""},
        {4, 3, 17, 5, 178, 178, Completeness::kComplete, ""},
        {4, 3, 0, 5, 178, 178, Completeness::kComplete, ""},
        {40000, 30000, 16, 5, 178, 178, Completeness::kComplete, ""},  // too large a stack
        {65536, 16385, 8, 5, 178, 178, Completeness::kComplete, ""},   // above 2^30 samples
        {4, 3, 8, 5, 178, 178, Completeness::kComplete, "", 100},      // three-plane RGB
        {4, 3, 8, 5, 178, 178, Completeness::kComplete, "", 101},
    };
    // Two rows sit above the limit of 2^30 = 1073741824 samples: 40000 x 30000 is 1200000000, and
    // 65536 x 16385 passes it by a single row.
    for (const Case& c : cases) {
        const auto header = Header(c.width, c.height, c.depth, c.count, c.colorId);
        // The array is 178 bytes long in each case, so with 100 or 0 the function has to go by the
        // length passed, not by what lies behind the pointer.
        const Judgement j = JudgeRecording(header.data(), c.headerBytes, c.fileBytes);
        EXPECT_EQ(j.completeness, c.expected) << c.detail << " / " << c.fileBytes;
        // The wording is compared exactly. Complete recordings carry no detail, and every other
        // verdict has one.
        EXPECT_EQ(j.detail, c.detail);
    }
}

TEST(JudgeRecordingFile, ReadsTheHeaderWithoutBlocking) {
    ScratchDir dir;
    SerRecordingLayout layout;
    layout.width = 6;
    layout.height = 4;
    layout.frames = 3;
    // The frame arrives already sized, and each sample is set to 7, as the contents do not matter
    // to the verdict.
    const auto fill = [](int, std::vector<std::uint16_t>& f) { f.assign(f.size(), 7); };
    ASSERT_TRUE(WriteSerRecording(dir / "whole.ser", layout, fill));
    // The trailer is 3 * 8 = 24 bytes and a frame 6 * 4 samples of two bytes, 48. What is left is
    // the header, still counting 3, and two whole frames.
    layout.cutBytes = 24 + 48;  // the trailer and one frame
    ASSERT_TRUE(WriteSerRecording(dir / "cut.ser", layout, fill));
    // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test here.
    ASSERT_EQ(mkfifo((dir / "fifo.ser").c_str(), 0600), 0);

    EXPECT_EQ(JudgeRecordingFile(dir / "whole.ser").completeness, Completeness::kComplete);
    const Judgement cut = JudgeRecordingFile(dir / "cut.ser");
    EXPECT_EQ(cut.completeness, Completeness::kShort);
    EXPECT_EQ(cut.detail, "holds 2 of the 3 frames its header counts");
    // A FIFO is never read (the run refuses it), and an absent file is the run's to report.
    EXPECT_EQ(JudgeRecordingFile(dir / "fifo.ser").completeness, Completeness::kComplete);
    // Complete here means that there is nothing to wait for, not that the recording is good.
    EXPECT_EQ(JudgeRecordingFile(dir / "absent.ser").completeness, Completeness::kComplete);
}

}  // namespace
