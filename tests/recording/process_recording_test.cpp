// A recording processed in a run, on generated recordings: the white-balanced stack its FITS
// file holds (the run's stack left as folded), the recordings it refuses, and readSer's form
// of it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "fits/fits_image.h"
#include "fits/process_exit.h"
#include "imagelib/bayer.h"
#include "imagelib/imagelib.h"
#include "outputs/output_paths.h"
#include "recording/process_recording.h"
#include "recording/read_ser.h"
#include "ser/ser_writer.h"
#include "tests/support/test_support.h"

namespace {

using Frames = std::vector<std::vector<std::uint16_t>>;

// A fixed seed gives the same frames on every run, so a failure can be repeated. The mask keeps
// samples inside the recording's depth: 0x0fff for 12 bits.
Frames RandomFrames(int count, std::size_t samples, std::uint32_t mask, unsigned seed) {
    std::mt19937 rng(seed);
    Frames frames(static_cast<std::size_t>(count), std::vector<std::uint16_t>(samples));
    for (auto& f : frames)
        for (auto& v : f)
            v = static_cast<std::uint16_t>(rng() & mask);
    return frames;
}

// The stack that `mode` makes of the frames of `width` samples a row, computed sample by
// sample and white-balanced: halved except at odd columns of odd rows.
std::vector<unsigned short> ReferenceStack(const Frames& frames, std::size_t samples, int width,
                                           StackMode mode) {
    // The minimum starts from the largest value so that the first frame replaces it. For the
    // average the start does not matter, because the first frame gives it weight i = 0.
    std::vector<unsigned short> acc(samples, mode == StackMode::kMin ? 65535 : 0);
    // The average is a running one, cut to an integer after each frame, which can differ from the
    // mean of the sum. Samples 1, 2, 6 give 1, then (1 + 2) / 2 = 1, then (2 * 1 + 6) / 3 = 2,
    // while their true mean is 3. The code under test has to truncate at the same steps to match.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        for (std::size_t k = 0; k < samples; ++k) {
            const unsigned short a = acc[k];
            const unsigned short f = frames[i][k];
            if (mode == StackMode::kMax)
                acc[k] = f > a ? f : a;
            else if (mode == StackMode::kMin)
                acc[k] = f < a ? f : a;
            else
                acc[k] = static_cast<unsigned short>((i * a + f) / (i + 1));
        }
    }
    for (std::size_t k = 0; k < samples; ++k) {
        // k % width is the column and k / width the row. In a 4-wide frame k = 5 is column 1 of
        // row 1 and keeps its value, while k = 4, column 0, is halved.
        const bool blue = k % width % 2 == 1 && k / width % 2 == 1;
        if (!blue) acc[k] = static_cast<unsigned short>(acc[k] / 2);
    }
    return acc;
}

// A run whose buffers start at 4 x 4 samples and grow for larger recordings.
struct SmallRun : ::Run {
    // The base class needs its options before the constructor body runs, so they are built in a
    // static function.
    static Options With(StackMode mode) {
        Options options;
        options.mode = mode;
        return options;
    }
    explicit SmallRun(StackMode mode) : ::Run(With(mode)) {
        // Room for 16 samples is enough for the small cases, while a 64 x 48 recording needs 3072
        // and makes the buffers grow. The check is an EXPECT because gtest's fatal assertions
        // cannot be used in a constructor.
        EXPECT_TRUE(buffers.Reserve(4 * 4).ok());
    }
};

// Tests go through one of two Stack helpers: the first works on a run the caller keeps, for checks
// across several recordings, and the second makes a fresh SmallRun for each call.
class ProcessRecordingTest : public ::testing::Test {
protected:
    // Runs before each test body, so the variable is set before any processing can start Qt. The
    // last argument, 1, overrides a value already in the environment.
    void SetUp() override {
        // The previews go to an off-screen window, whatever display the tests run under.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }

    // Processes the recording in `run` and returns its status and the stack that its FITS
    // file holds, white-balanced; the run's own stack must be left as folded, unbalanced.
    Status Stack(::Run& run, const std::string& path, std::size_t samples,
                 std::vector<unsigned short>* stack) {
        // Standard output is captured around the call alone, because its exact text is part of
        // what is checked.
        testing::internal::CaptureStdout();
        const Status status = ProcessRecording(run, path);
        // Read and write errors print their message on a second line after the path. Any other
        // refusal prints the path alone here, and its reason travels in the status.
        const bool plain =
            status.code() == StatusCode::kReadError || status.code() == StatusCode::kWriteError;
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  path + "\n" + (plain ? status.message() + "\n" : ""));
        // On failure *stack is left untouched and no FITS file is looked for.
        if (!status.ok()) return status;
        FitsImage fits;
        EXPECT_TRUE(ReadFitsImage(OutputPath(path, "fts"), &fits).ok());
        EXPECT_EQ(fits.samples.size(), samples);
        stack->assign(fits.samples.begin(), fits.samples.end());
        // Only the first `samples` values belong to this recording, since the buffers may be
        // larger. The copy is balanced here and compared with the file: had the run's stack
        // already been balanced in place, a 9 would go to 4 and then to 2, and the comparison
        // would fail.
        std::vector<unsigned short> raw(run.buffers.stack(), run.buffers.stack() + samples);
        WBImageBayer(raw.data(), fits.width, fits.height, BayerPattern::kRGGB);
        EXPECT_EQ(raw, *stack) << "the run's stack is not the one folded";
        return status;
    }
    Status Stack(const std::string& path, StackMode mode, std::size_t samples,
                 std::vector<unsigned short>* stack) {
        // A new run for each call keeps one mode's stack from reaching the next.
        SmallRun run(mode);
        return Stack(run, path, samples, stack);
    }

    ScratchDir dir;
};

struct ModeCase {
    const char* name;
    StackMode mode;
};
const ModeCase kModes[] = {
    {"max", StackMode::kMax}, {"min", StackMode::kMin}, {"average", StackMode::kAverage}};

TEST_F(ProcessRecordingTest, HandWrittenRecordingStacksFrameAfterFrame) {
    // 4 x 2, depth 12, three frames and a trailer: frames at bytes 178, 194 and 210.
    SerRecordingLayout layout;
    std::string bytes;
    for (unsigned char c : EncodeSerHeader(HeaderOf(layout)))
        bytes += static_cast<char>(c);
    const std::size_t header = bytes.size();
    // Header integers are little-endian, four bytes each. The explicit length 4 is needed because
    // a plain literal would end at its first zero byte.
    bytes.replace(34, 4, std::string("\x0c\0\0\0", 4));  // depth 12
    bytes.replace(38, 4, std::string("\x03\0\0\0", 4));  // three frames
    const unsigned short frames[3][8] = {
        {1, 2, 3, 4, 5, 6, 7, 0x0fff}, {9, 0, 9, 0, 9, 0, 9, 0}, {0, 4, 0, 0x0abc, 0, 0, 8, 0}};
    // Each sample is stored low byte first, two bytes even at depth 12, so a frame of 8 samples
    // takes 16 bytes.
    for (const auto& frame : frames)
        for (unsigned short v : frame)
            bytes += {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
    // The trailer holds 8 bytes for each of the three frames.
    bytes += std::string(24, '\x07');
    ASSERT_EQ(header, 178u);
    // 178 bytes of header, 3 * 16 of frames and 24 of trailer make 250.
    ASSERT_EQ(bytes.size(), 250u);
    WriteFileBytes(dir / "night.ser", bytes);

    std::vector<unsigned short> stack;
    ASSERT_TRUE(Stack(dir / "night.ser", StackMode::kMax, 8, &stack).ok());
    // The maxima 9, 4, 9, 0xabc over 9, 6, 9, 0xfff, balanced.
    EXPECT_EQ(stack, (std::vector<unsigned short>{4, 2, 4, 0x55e, 4, 6, 4, 0x0fff}));
}

TEST_F(ProcessRecordingTest, StacksEveryModeLikeTheReference) {
    struct Case {
        const char* what;
        int width, height, depth, frames;
        bool trailer;
    };
    const Case cases[] = {
        {"16-bit with trailer", 4, 4, 16, 5, true},
        {"12-bit without trailer", 4, 3, 12, 6, false},
        {"8-bit widened", 4, 4, 8, 4, true},
        {"1-bit", 3, 2, 1, 3, true},
        {"larger than the buffers", 64, 48, 16, 3, true},
        {"one sample", 1, 1, 14, 9, true},
    };
    for (const Case& c : cases) {
        // The width is widened before the multiplication, so the product is computed in size_t and
        // not in int.
        const std::size_t samples = static_cast<std::size_t>(c.width) * c.height;
        SerRecordingLayout layout;
        layout.width = c.width;
        layout.height = c.height;
        layout.depth = c.depth;
        layout.trailer = c.trailer;
        // The mask follows the depth: 1 for the 1-bit case and 0xffff for the 16-bit ones, so no
        // sample exceeds what the header promises.
        const Frames frames = RandomFrames(c.frames, samples, (1u << c.depth) - 1, 11);
        const std::string path = dir / "rec.ser";
        ASSERT_TRUE(WriteSerFrames(path, layout, frames));
        // All three modes read the same file, so a difference between them comes from the folding
        // alone.
        for (const ModeCase& m : kModes) {
            std::vector<unsigned short> stack;
            ASSERT_TRUE(Stack(path, m.mode, samples, &stack).ok()) << c.what;
            EXPECT_EQ(stack, ReferenceStack(frames, samples, c.width, m.mode))
                << c.what << ", " << m.name;
        }
    }
}

// The same random 16-bit samples are written under each pair of fields. If LittleEndian swapped
// the bytes, or ColorID moved the blue site, the stack would differ from the first one.
TEST_F(ProcessRecordingTest, HeaderFlagsDoNotChangeTheStack) {
    const Frames frames = RandomFrames(3, 16, 0xffff, 5);
    std::vector<unsigned short> first;
    const std::int32_t flags[][2] = {{0, 8}, {1, 8}, {0, 0}, {1, 11}, {-1, 19}};
    for (const auto& f : flags) {
        SerRecordingLayout layout;
        layout.width = 4;
        layout.height = 4;
        layout.littleEndian = f[0];
        layout.colorId = f[1];
        ASSERT_TRUE(WriteSerFrames(dir / "rec.ser", layout, frames));
        std::vector<unsigned short> stack;
        ASSERT_TRUE(Stack(dir / "rec.ser", StackMode::kMax, 16, &stack).ok());
        // A stack has 16 samples here, so `first` is empty in the first pass only and then stays
        // the baseline.
        if (first.empty()) first = stack;
        EXPECT_EQ(stack, first) << "LittleEndian " << f[0] << ", ColorID " << f[1];
    }
}

TEST_F(ProcessRecordingTest, NoFramesLeaveTheInitialValue) {
    SerRecordingLayout layout;
    layout.width = 3;
    layout.height = 3;
    ASSERT_TRUE(WriteSerFrames(dir / "empty.ser", layout, {}));
    std::vector<unsigned short> stack;
    ASSERT_TRUE(Stack(dir / "empty.ser", StackMode::kMin, 9, &stack).ok());
    // With nothing folded in, the minimum keeps its starting 65535, and balancing halves that to
    // 32767. Index 4 is row 1, column 1, the one odd column of an odd row in a 3 x 3 frame.
    std::vector<unsigned short> expected(9, 32767);
    expected[4] = 65535;  // the one blue site keeps its value
    EXPECT_EQ(stack, expected);
}

TEST_F(ProcessRecordingTest, AverageRestartsForEveryRecording) {
    SerRecordingLayout layout;
    layout.width = 2;
    layout.height = 1;
    ASSERT_TRUE(WriteSerFrames(dir / "a.ser", layout, {{100, 200}, {300, 400}}));
    ASSERT_TRUE(WriteSerFrames(dir / "b.ser", layout, {{10, 20}, {30, 40}, {50, 60}}));
    std::vector<unsigned short> stack;
    // One run serves both recordings on purpose: a stack or frame count left over from the first
    // would show in the second.
    SmallRun run(StackMode::kAverage);
    ASSERT_TRUE(Stack(run, dir / "a.ser", 2, &stack).ok());
    EXPECT_EQ(stack, (std::vector<unsigned short>{100, 150}));  // 200, 300 halved
    // The first column goes 10, then (10 + 30) / 2 = 20, then (2 * 20 + 50) / 3 = 30. A single row
    // has no blue site, so both results are halved.
    ASSERT_TRUE(Stack(run, dir / "b.ser", 2, &stack).ok());
    EXPECT_EQ(stack, (std::vector<unsigned short>{15, 20}));  // 30, 40 halved
}

TEST_F(ProcessRecordingTest, OpeningKeepsTheTimestampsOfARealTrailer) {
    struct Case {
        const char* what;
        bool trailer;
        std::vector<std::int64_t> stamps;
    };
    // SER timestamps count units of 100 ns, so the steps of 100000 below are 10 ms a frame.
    const std::int64_t start = 639334879850000000;
    const Case cases[] = {
        {"with a trailer", true, {start, start + 100000, start + 200000}},
        // The last 24 bytes are frame data, which the trailer read passes over.
        {"without one", false, {}},
    };
    for (const Case& c : cases) {
        SerRecordingLayout layout;
        layout.dateTimeUtc = start;
        layout.trailer = c.trailer;
        ASSERT_TRUE(WriteSerFrames(dir / "rec.ser", layout, RandomFrames(3, 8, 0xffff, 3)));
        SmallRun run(StackMode::kMax);
        OpenedRecording recording;
        // Stale values are put in first: opening must replace them, and clear them when the
        // recording has no trailer.
        recording.timestamps = {1, 2};
        ASSERT_TRUE(OpenRecording(run, dir / "rec.ser", &recording).ok()) << c.what;
        EXPECT_EQ(recording.timestamps, c.stamps) << c.what;
    }
}

TEST_F(ProcessRecordingTest, RefusesUnusableRecordingsWithTheReason) {
    struct Case {
        const char* what;
        std::int32_t width, height, depth, colorId;
        const char* reason;
    };
    const Case cases[] = {
        {"zero width", 0, 4, 16, 8, "invalid frame size 0 x 4"},
        {"negative height", 4, -3, 16, 8, "invalid frame size 4 x -3"},
        {"depth 0", 4, 4, 0, 8, "unsupported sample depth 0"},
        {"depth 17", 4, 4, 17, 8, "unsupported sample depth 17"},
        {"RGB", 4, 4, 8, 100, "three-plane RGB frames (ColorID 100) are not supported"},
        {"BGR", 4, 4, 8, 101, "three-plane RGB frames (ColorID 101) are not supported"},
        {"too large", 40000, 40000, 16, 8, "frame size 40000 x 40000 is too large"},
    };
    for (const Case& c : cases) {
        SerRecordingLayout layout;
        layout.width = 1;
        layout.height = 1;
        // The file really holds one 1 x 1 frame, and just the header fields lie about its size.
        // That allows negative and huge sizes without writing such frames.
        layout.widthField = c.width;
        layout.heightField = c.height;
        layout.depth = c.depth;
        layout.colorId = c.colorId;
        const std::string path = dir / "bad.ser";
        ASSERT_TRUE(WriteSerFrames(path, layout, {{1}}));
        std::vector<unsigned short> stack;
        const Status status = Stack(path, StackMode::kMax, 1, &stack);
        // A refusal is kFailed, unlike a read error, and must not count as a reason to end the
        // whole run.
        EXPECT_EQ(status.code(), StatusCode::kFailed) << c.what;
        EXPECT_EQ(status.message(), c.reason) << c.what;
        EXPECT_FALSE(EndsTheRun(status)) << c.what;
    }

    // 100 bytes cannot hold the 178-byte header, so the refusal comes before any field is judged.
    WriteFileBytes(dir / "short.ser", std::string(100, 'x'));
    std::vector<unsigned short> stack;
    Status status = Stack(dir / "short.ser", StackMode::kMax, 1, &stack);
    EXPECT_EQ(status.code(), StatusCode::kFailed);
    EXPECT_EQ(status.message(), "header shorter than 178 bytes (100)");

    status = Stack(dir / "missing.ser", StackMode::kMax, 1, &stack);
    EXPECT_EQ(status.code(), StatusCode::kFailed);
    EXPECT_EQ(status.message(), "cannot open: No such file or directory");
}

TEST_F(ProcessRecordingTest, CutShortRecordingsEndTheRun) {
    SerRecordingLayout lyingCount;  // claims 1000 frames in a file far shorter than 8000 bytes
    lyingCount.frameCountField = 1000;
    SerRecordingLayout cutFrame;  // the last frame loses a byte
    cutFrame.frames = 3;
    cutFrame.trailer = false;
    cutFrame.cutBytes = 1;
    // The trailer for 1000 counted frames would need 8 bytes each, more than the file has, and
    // that error is reported ahead of any frame error. In the second case the count is right, and
    // the missing byte shows up when the last frame is read.
    const std::pair<SerRecordingLayout, const char*> cases[] = {{lyingCount, "trailer read error"},
                                                                {cutFrame, "image read error"}};
    for (const auto& [layout, line] : cases) {
        ASSERT_TRUE(WriteSerFrames(dir / "cut.ser", layout, RandomFrames(3, 8, 0xffff, 2)));
        std::vector<unsigned short> stack;
        const Status status = Stack(dir / "cut.ser", StackMode::kAverage, 8, &stack);
        EXPECT_EQ(status.code(), StatusCode::kReadError) << line;
        EXPECT_EQ(status.message(), line);
        EXPECT_TRUE(EndsTheRun(status)) << line;
        // A stack folded from only some of the frames must not reach the disk, neither as preview
        // nor as FITS file.
        EXPECT_FALSE(FileExists(dir / "cut.png")) << line;
        EXPECT_FALSE(FileExists(dir / "cut.fts")) << line;
    }
}

// Carries the exit status out of readSer as an exception, so that the test process itself
// survives.
struct ProcessEnded {
    int status;
};
// Leaving by exception still keeps the promise not to return, so code after a ProcessExit call is
// not reached.
[[noreturn]] void ThrowProcessEnded(int status) {
    throw ProcessEnded{status};
}

// readSer keeps the interface's form: 0 for a processed recording, 1 for a refused one, and a
// recording cut short prints its report and ends the process.
TEST_F(ProcessRecordingTest, ReadSerProcessesRefusesOrEndsTheProcess) {
    SerRecordingLayout layout;
    ASSERT_TRUE(WriteSerFrames(dir / "good.ser", layout, RandomFrames(3, 8, 0xffff, 4)));
    testing::internal::CaptureStdout();
    EXPECT_EQ(readSer((dir / "good.ser").c_str(), 2.0f), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), dir / "good.ser\n");
    EXPECT_TRUE(FileExists(dir / "good.png"));
    EXPECT_TRUE(FileExists(dir / "good.fts"));

    // A refusal is reported on standard error with the program's name in front, while the cut
    // recording below reports on standard output.
    testing::internal::CaptureStderr();
    EXPECT_EQ(readSer((dir / "missing.ser").c_str(), 2.0f), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "serfold: " + dir / "missing.ser" + ": cannot open: No such file or directory\n");

    layout.cutBytes = 1;
    layout.trailer = false;
    ASSERT_TRUE(WriteSerFrames(dir / "cut.ser", layout, RandomFrames(3, 8, 0xffff, 4)));
    // ProcessExit is a replaceable function. The real one is saved here and put back after the
    // catch, before the checks, so that later tests find it in place.
    const auto savedExit = ProcessExit;
    ProcessExit = ThrowProcessEnded;
    testing::internal::CaptureStdout();
    // -1 stands for a process that was never ended, which the check for status 1 would catch.
    int ended = -1;
    try {
        readSer((dir / "cut.ser").c_str(), 2.0f);
    } catch (const ProcessEnded& end) {
        ended = end.status;
    }
    ProcessExit = savedExit;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), dir / "cut.ser\nimage read error\n");
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(FileExists(dir / "cut.png"));
}

}  // namespace
