// FoldFrames against the straightforward frame loop (InitImage, then the mode's operator on
// each whole frame) on recordings written by the SER writer, at several team sizes.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fileio/unique_fd.h"
#include "imagelib/imagelib.h"
#include "recording/fold_frames.h"
#include "ser/ser_format.h"
#include "ser/ser_writer.h"
#include "tests/support/test_support.h"
#include "tests/support/with_threads.h"

namespace {

using Frames = std::vector<std::vector<std::uint16_t>>;

struct ModeCase {
    const char* name;
    StackMode mode;
};
const ModeCase kModes[] = {
    {"max", StackMode::kMax}, {"min", StackMode::kMin}, {"average", StackMode::kAverage}};

const int kTeamSizes[] = {1, 3, 8};

// Frames of random samples of the depth. With `high`, every fourth sample is the largest
// value in all frames and every fourth one after it a fixed middle value (their running sums
// are whole multiples of the divisor, where a quotient rounded low would show), and the rest
// mostly large values; at large frame indices they drive the average's sums past 32 bits.
Frames MakeFrames(int count, std::size_t samples, int depth, bool high, unsigned seed) {
    const std::uint32_t mask = (1u << depth) - 1;
    std::mt19937 rng(seed);
    Frames frames(static_cast<std::size_t>(count), std::vector<std::uint16_t>(samples));
    for (auto& f : frames) {
        for (std::size_t k = 0; k < samples; ++k) {
            const std::uint32_t r = rng();
            std::uint32_t v = r;
            if (high) v = k % 4 == 0 ? mask : (k % 4 == 1 ? 0xb6db : (r % 8 ? mask - r % 3 : r));
            f[k] = static_cast<std::uint16_t>(v & mask);
        }
    }
    return frames;
}

// The accumulator after InitImage and the operator on each whole frame, on one thread.
std::vector<unsigned short> Reference(const Frames& frames, int width, int height,
                                      const ModeCase& m) {
    ThreadTeam one(1);
    const std::size_t samples = static_cast<std::size_t>(width) * height;
    std::vector<unsigned short> acc(samples);
    std::vector<unsigned short> frame(samples);
    InitImage(acc.data(), width, height, StackInitialValue(m.mode));
    for (std::size_t i = 0; i < frames.size(); ++i) {
        frame.assign(frames[i].begin(), frames[i].end());
        StackOperatorOf(m.mode)(acc.data(), frame.data(), width, height, static_cast<int>(i));
    }
    return acc;
}

class FoldFramesTest : public ::testing::Test {
protected:
    // Folds the recording at path, with the buffers sized exactly (so that the sanitizer sees
    // any sample touched outside the image); returns FoldFrames' result.
    bool Fold(const std::string& path, const SerRecordingLayout& layout, std::int32_t frameCount,
              const ModeCase& m, std::vector<unsigned short>* acc,
              std::vector<unsigned short>* frame) {
        const std::size_t samples = static_cast<std::size_t>(layout.width) * layout.height;
        acc->assign(samples, 12345);
        frame->assign(samples, 54321);
        const UniqueFd file(open(path.c_str(), O_RDONLY));
        EXPECT_TRUE(file) << path;
        FrameLayout l;
        l.fd = file.get();
        l.firstFrame = kSerHeaderBytes;
        l.width = layout.width;
        l.height = layout.height;
        l.oneByte = layout.depth <= 8;
        l.frameCount = frameCount;
        const Status status = FoldFrames(l, m.mode, frame->data(), acc->data());
        EXPECT_TRUE(status.ok() || status.message() == "image read error") << status.message();
        return status.ok();
    }

    ScratchDir dir;
};

TEST_F(FoldFramesTest, MatchesTheFrameLoopForEveryModeSizeDepthAndTeam) {
    struct Case {
        const char* what;
        int width, height, depth, frames;
    };
    const Case cases[] = {
        {"one sample", 1, 1, 16, 7},
        {"odd size, 12-bit", 7, 3, 12, 9},
        {"fewer rows than members", 641, 2, 16, 4},
        {"one column", 1, 37, 14, 5},
        {"one byte a sample", 99, 31, 8, 6},
        {"one bit", 5, 9, 1, 4},
        {"several pieces a band", 333, 401, 16, 3},
        {"rows longer than a piece", 70001, 3, 16, 3},
        {"no frames", 13, 11, 16, 0},
    };
    for (const Case& c : cases) {
        SerRecordingLayout layout;
        layout.width = c.width;
        layout.height = c.height;
        layout.depth = c.depth;
        const std::size_t samples = static_cast<std::size_t>(c.width) * c.height;
        const Frames frames = MakeFrames(c.frames, samples, c.depth, false, 7);
        const std::string path = dir / "rec.ser";
        ASSERT_TRUE(WriteSerFrames(path, layout, frames));
        for (const ModeCase& m : kModes) {
            const std::vector<unsigned short> want = Reference(frames, c.width, c.height, m);
            for (int team : kTeamSizes) {
                ThreadTeam size(team);
                std::vector<unsigned short> acc, frame;
                ASSERT_TRUE(Fold(path, layout, c.frames, m, &acc, &frame))
                    << c.what << ", " << m.name << ", " << team << " threads";
                EXPECT_EQ(acc, want) << c.what << ", " << m.name << ", " << team << " threads";
            }
        }
    }
}

TEST_F(FoldFramesTest, AverageStaysExactPastSixteenBitFrameIndices) {
    // Indices up to 66000 cross both 32767, where the narrow quotient hands over, and 65535.
    const int width = 3;
    const int height = 4;
    const int count = 66001;
    const Frames frames = MakeFrames(count, width * height, 16, true, 9);
    SerRecordingLayout layout;
    layout.width = width;
    layout.height = height;
    ASSERT_TRUE(WriteSerFrames(dir / "long.ser", layout, frames));
    const ModeCase& avr = kModes[2];
    const std::vector<unsigned short> want = Reference(frames, width, height, avr);
    for (int team : kTeamSizes) {
        ThreadTeam size(team);
        std::vector<unsigned short> acc, frame;
        ASSERT_TRUE(Fold(dir / "long.ser", layout, count, avr, &acc, &frame));
        EXPECT_EQ(acc, want) << team << " threads";
    }
}

TEST_F(FoldFramesTest, FrameCutShortFails) {
    // 64 x 40 in 16 bits: a frame of 5120 bytes. The cuts leave the last frame without its
    // last byte, without the rows of the last team member, or the first frame half read.
    struct Case {
        const char* what;
        std::int64_t cut;
        std::int32_t frameCount;
    };
    const Case cases[] = {
        {"last byte", 1, 3}, {"last rows", 5 * 128, 3}, {"first frame", 2 * 5120 + 2560, 1}};
    for (const Case& c : cases) {
        SerRecordingLayout layout;
        layout.width = 64;
        layout.height = 40;
        layout.trailer = false;
        layout.cutBytes = c.cut;
        ASSERT_TRUE(WriteSerFrames(dir / "cut.ser", layout, MakeFrames(3, 64 * 40, 16, false, 3)));
        for (const ModeCase& m : kModes) {
            for (int team : kTeamSizes) {
                ThreadTeam size(team);
                std::vector<unsigned short> acc, frame;
                EXPECT_FALSE(Fold(dir / "cut.ser", layout, c.frameCount, m, &acc, &frame))
                    << c.what << ", " << m.name << ", " << team << " threads";
            }
        }
        // The frames before the cut fold.
        std::vector<unsigned short> acc, frame;
        EXPECT_TRUE(Fold(dir / "cut.ser", layout, c.frameCount - 1, kModes[0], &acc, &frame))
            << c.what;
    }
}

}  // namespace
