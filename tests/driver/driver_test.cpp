// The serfold binary run end to end on generated recordings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ser/ser_writer.h"
#include "tests/support/test_support.h"

namespace {

const std::string kBinary = SERFOLD_BINARY;

// The runs here are headless; the preview and its warning are checked in pipeline_test.py.
const std::string kHeadless = "serfold: DISPLAY is not set; previews are not shown\n";

// Runs serfold without a display; its standard error comes back without the one line that
// says so.
ProcessResult Serfold(const std::vector<std::string>& args, unsigned long addressSpace = 0) {
    // Cleared in the test process itself, so both stay unset for the tests that follow.
    unsetenv("DISPLAY");
    unsetenv("QT_QPA_PLATFORM");
    std::vector<std::string> argv = {kBinary};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = RunProgram(argv, addressSpace);
    const std::size_t warning = r.err.find(kHeadless);
    // Only the first occurrence is taken out: a warning printed twice would still show up where a
    // test compares the whole of standard error.
    if (warning != std::string::npos) r.err.erase(warning, kHeadless.size());
    return r;
}

std::string UsageLines() {
    return "usage: " + kBinary + " <width> <height> <sers dir> <sl|sd|avr> [8bit conv ratio]\n" +
           "example: " + kBinary + " 1024 1024 workdir sl\n";
}

// A small, valid recording of `frames` frames.
void Recording(const std::string& path, int width = 8, int height = 6, int depth = 16,
               int frames = 3) {
    SerRecordingLayout layout;
    layout.width = width;
    layout.height = height;
    layout.depth = depth;
    layout.frames = frames;
    // Each sample is 7 times its position plus the frame number, so sample 5 of frame 2 is 37.
    // Depths up to 8 keep only the low byte: 333, for sample 47 of frame 4, is stored as 77. A
    // failed ASSERT_TRUE leaves only this helper; the calling test is marked as failed but runs
    // on.
    ASSERT_TRUE(WriteSerRecording(path, layout, [](int index, std::vector<std::uint16_t>& f) {
        for (std::size_t i = 0; i < f.size(); ++i)
            f[i] = static_cast<std::uint16_t>(i * 7 + index);
    }));
}

TEST(Driver, WrongArgumentCountPrintsUsage) {
    ScratchDir dir;
    // The program takes four arguments and an optional fifth, so three is one too few and six one
    // too many.
    const std::vector<std::vector<std::string>> calls = {
        {},
        {"8", "6", dir.path},
        {"8", "6", dir.path, "sl", "2", "extra"},
    };
    for (const auto& args : calls) {
        const ProcessResult r = Serfold(args);
        EXPECT_EQ(r.status, 1) << args.size() << " arguments";
        EXPECT_EQ(r.out, UsageLines()) << args.size() << " arguments";
    }
    EXPECT_FALSE(FileExists(dir / "out_sl.mp4"));
}

TEST(Driver, RejectsSizesThatAreNotFrameDimensions) {
    ScratchDir dir;
    // Each pair has one bad half. 0 and 32768 lie just outside the range, "12x" and "1e3" begin
    // with valid digits, 65542 would turn into 6 if it were cut to 16 bits, and the last value
    // does not fit in 64 bits.
    const std::vector<std::pair<std::string, std::string>> sizes = {
        {"abc", "6"}, {"0", "6"}, {"-4", "6"},    {"32768", "6"}, {"12x", "6"},
        {"", "6"},    {"8", "0"}, {"8", "65542"}, {"8", "1e3"},   {"8", "99999999999999999999"},
    };
    for (const auto& [w, h] : sizes) {
        const ProcessResult r = Serfold({w, h, dir.path, "sl"});
        // The pairs with a bad height all have width 8 and the others do not, so the width alone
        // tells which argument the message must name.
        const bool widthBad = w != "8";
        const std::string name = widthBad ? "width" : "height";
        const std::string value = widthBad ? w : h;
        EXPECT_EQ(r.status, 1) << w << " x " << h;
        EXPECT_EQ(r.err,
                  "serfold: " + name + " \"" + value + "\" is not a number from 1 to 32767\n");
        EXPECT_EQ(r.out, UsageLines()) << w << " x " << h;
    }
    EXPECT_FALSE(FileExists(dir / "out_sl.mp4"));

    // The limits themselves are frame sizes.
    const ProcessResult r = Serfold({"1", "32767", dir.path, "sl"});
    // The directory holds no recording, so the run succeeds once it accepts the sizes.
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(Driver, ModeSelectsOperatorAndNamesTheVideo) {
    struct Case {
        std::string mode;
        bool average;
    };
    // "AVR" and "sl2" show that a mode must match exactly, in case and in length; what does not
    // match falls back to the average.
    const Case cases[] = {{"sl", false}, {"sd", false}, {"avr", true},
                          {"AVR", true}, {"sl2", true}, {"x", true}};
    for (const Case& c : cases) {
        // A fresh directory for each case, so that the video found below can only come from this
        // run.
        ScratchDir dir;
        Recording(dir / "night.ser");
        const ProcessResult r = Serfold({"8", "6", dir.path, c.mode});
        EXPECT_EQ(r.status, 0) << c.mode << ": " << r.err;
        EXPECT_EQ(r.out, std::string(c.average ? "avr select\n" : "") + dir.path + "/night.ser\n")
            << c.mode;
        EXPECT_TRUE(FileExists(dir / ("out_" + c.mode + ".mp4"))) << c.mode;
        // A mode that is none of the three says what it does instead.
        const bool known = c.mode == "sl" || c.mode == "sd" || c.mode == "avr";
        EXPECT_EQ(r.err, known ? ""
                               : "serfold: mode \"" + c.mode +
                                     "\" is none of sl, sd and avr: the running average "
                                     "is used, and the video is named out_" +
                                     c.mode + ".mp4\n")
            << c.mode;
    }
}

TEST(Driver, ListsRecordingsInByteOrderOfTheirPaths) {
    ScratchDir dir;
    // All six files are valid recordings, so c.SER, .hidden.ser and notes.txt can be left out only
    // because of their names.
    for (const char* name : {"b.ser", "a.ser", "B.ser", "c.SER", ".hidden.ser", "notes.txt"})
        Recording(dir / name);
    // The collation of en_US.UTF-8 puts a before B, while in bytes B (66) comes before a (97). The
    // same list is expected under both locales.
    for (const char* locale : {"C", "en_US.UTF-8"}) {
        setenv("LC_ALL", locale, 1);
        const ProcessResult r = Serfold({"8", "6", dir.path, "sl", "4"});
        unsetenv("LC_ALL");
        EXPECT_EQ(r.status, 0) << r.err;
        // The / operator binds tighter than +, so each newline is joined to the file name before
        // the directory is put in front, and the + signs then link whole lines.
        EXPECT_EQ(r.out, dir / "B.ser\n" + dir / "a.ser\n" + dir / "b.ser\n") << locale;
    }
}

TEST(Driver, EmptyDirectoryIsASuccessWithoutFrames) {
    ScratchDir dir;
    ProcessResult r = Serfold({"8", "6", dir.path, "sd"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // The average mode announces itself even when there is nothing to process, and the video file
    // is still created.
    r = Serfold({"8", "6", dir.path, "avr"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "avr select\n");
    EXPECT_TRUE(FileExists(dir / "out_avr.mp4"));
}

TEST(Driver, DirectoryThatCannotBeListedFails) {
    ScratchDir dir;
    WriteFileBytes(dir / "plain", "not a directory");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {dir / "missing", "No such file or directory"},
        {dir / "plain", "Not a directory"},
    };
    for (const auto& [path, reason] : cases) {
        const ProcessResult r = Serfold({"8", "6", path, "sl"});
        EXPECT_EQ(r.status, 1) << path;
        EXPECT_EQ(r.out, "") << path;
        EXPECT_EQ(r.err, "serfold: " + path + ": cannot list directory: " + reason + "\n");
    }
    // A failed run must not have created the directory it was asked to list.
    EXPECT_FALSE(FileExists(dir / "missing"));
    EXPECT_FALSE(FileExists(dir / "plain/out_sl.mp4"));
}

TEST(Driver, SkipsUnusableRecordingsAndGoesOn) {
    ScratchDir dir;
    Recording(dir / "a.ser");
    // 40 bytes cannot hold a header, and the message gives that count.
    WriteFileBytes(dir / "b.ser", std::string(40, '\0'));
    SerRecordingLayout rgb;
    rgb.colorId = 100;
    // The three samples do not matter here: the header is refused for its ColorID before a frame
    // is read.
    ASSERT_TRUE(WriteSerFrames(dir / "c.ser", rgb, {{1, 2, 3}}));
    Recording(dir / "d.ser");
    const ProcessResult r = Serfold({"8", "6", dir.path, "sl"});
    // Refused recordings make the exit status 1 although the run goes on to d.ser. Their paths
    // still appear on standard output, and the reasons go to standard error.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, dir / "a.ser\n" + dir / "b.ser\n" + dir / "c.ser\n" + dir / "d.ser\n");
    EXPECT_EQ(r.err, "serfold: " + dir / "b.ser: header shorter than 178 bytes (40)\n" +
                         "serfold: " +
                         dir / "c.ser: three-plane RGB frames (ColorID 100) are not supported\n");
}

TEST(Driver, ShortTrailerOrFrameEndsTheRun) {
    struct Case {
        const char* what;
        SerRecordingLayout layout;
        const char* line;
    };
    // With the default 4 x 2 frames the file has 178 + 2 x 16 + 2 x 8 = 226 bytes, while 1000
    // timestamps need 8000, so it fails at the trailer before any frame matters.
    SerRecordingLayout lyingCount;  // claims 1000 frames in a file far shorter than 8000 bytes
    lyingCount.frames = 2;
    lyingCount.frameCountField = 1000;
    // Three frames of 256 bytes end at byte 946, and the cut leaves 945. The trailer read passes,
    // since it only needs 24 bytes to be there, and the last frame, which starts at 690, comes up
    // one byte short.
    SerRecordingLayout cutFrame;  // no trailer; the last frame loses a byte
    cutFrame.width = 16;
    cutFrame.height = 8;
    cutFrame.frames = 3;
    cutFrame.trailer = false;
    cutFrame.cutBytes = 1;
    const Case cases[] = {{"trailer", lyingCount, "trailer read error"},
                          {"frame", cutFrame, "image read error"}};
    for (const Case& c : cases) {
        ScratchDir dir;
        Recording(dir / "a.ser");
        ASSERT_TRUE(
            WriteSerRecording(dir / "b.ser", c.layout, [](int, std::vector<std::uint16_t>& f) {
                for (auto& v : f)
                    v = 1;
            }));
        Recording(dir / "c.ser");
        const ProcessResult r = Serfold({"16", "8", dir.path, "avr"});
        EXPECT_EQ(r.status, 1) << c.what;
        // c.ser is missing from the expected output because the run stops at b.ser, unlike after a
        // refused header. The error line goes to standard output here, and the video must exist
        // all the same.
        EXPECT_EQ(r.out, "avr select\n" + dir / "a.ser\n" + dir / "b.ser\n" + c.line + "\n")
            << c.what;
        EXPECT_TRUE(FileExists(dir / "out_avr.mp4")) << c.what;
    }
}

TEST(Driver, ProcessesRecordingsOfAnySizeAndDepth) {
    ScratchDir dir;
    Recording(dir / "big.ser", 96, 64, 16, 4);  // larger than the command-line size
    Recording(dir / "byte.ser", 8, 6, 8, 5);    // one byte a sample
    Recording(dir / "small.ser", 2, 2, 12, 2);
    // The file is the bare 178-byte header; with a FrameCount of 0 it is listed and counts as no
    // error.
    Recording(dir / "tiny.ser", 1, 1, 1, 0);  // no frames at all
    const ProcessResult r = Serfold({"8", "6", dir.path, "sl"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              dir / "big.ser\n" + dir / "byte.ser\n" + dir / "small.ser\n" + dir / "tiny.ser\n");
    EXPECT_EQ(r.err, "");
}

TEST(Driver, DirectoryNamesAreTakenLiterally) {
    ScratchDir base;
    // Pattern characters in the name must not match the neighbouring directory.
    const std::string literal = base / "night [1] *?";
    // Read as a pattern, this name would match "night 1 ab": [1] stands for 1, * for a and ? for
    // b. The decoy recording there would then be listed.
    ASSERT_EQ(mkdir(literal.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((base / "night 1 ab").c_str(), 0700), 0);
    Recording(base / "night 1 ab/decoy.ser");
    Recording(literal + "/m31.ser");
    ProcessResult r = Serfold({"8", "6", literal, "sl"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, literal + "/m31.ser\n");

    // A path far longer than 256 bytes.
    std::string deep = literal;
    for (int i = 0; i < 6; ++i) {
        deep += "/" + std::string(60, static_cast<char>('a' + i));
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    // Six levels add 61 characters each, 366 in all, and the name above 13 more. The rest depends
    // on the scratch directory's own path, hence the check.
    ASSERT_GT(deep.size(), 400u);
    Recording(deep + "/m42.ser");
    r = Serfold({"8", "6", deep, "sd"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, deep + "/m42.ser\n");
    EXPECT_TRUE(FileExists(deep + "/out_sd.mp4"));
}

// AddressSanitizer reserves terabytes of address space, so a limit on it cannot be tested there.
#if !defined(__SANITIZE_ADDRESS__)
TEST(Driver, ReportsMemoryThatCannotBeObtained) {
    // The helper returns the reason why the limit cannot be tested, or an empty string when it
    // can.
    const std::string untestable = AddressSpaceLimitUntestable();
    if (!untestable.empty()) GTEST_SKIP() << untestable;
    constexpr unsigned long kLimit = 1536UL << 20;  // far below two buffers of 2 GiB
    ScratchDir dir;
    // The size is within the accepted range, but one buffer of 16-bit samples takes 2147352578
    // bytes, more than the 1610612736 of kLimit.
    ProcessResult r = Serfold({"32767", "32767", dir.path, "sl"}, kLimit);
    EXPECT_EQ(r.status, 1);
    // The video library may complain about the frame size first; the run's own line ends it.
    const std::string line = "malloc error: Cannot allocate memory\n";
    // Has to stop the test when the text is too short: the subtraction below would wrap around and
    // substr would throw.
    ASSERT_GE(r.err.size(), line.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - line.size()), line) << r.err;
    EXPECT_EQ(r.out, "");

    // A recording too large for memory is skipped; the run goes on.
    SerRecordingLayout huge;
    huge.width = 1;
    huge.height = 1;
    // The file holds a single sample but claims 900000000. That passes CheckSerHeader's limit of
    // 1073741823, so the run gets as far as allocating, where 1800000000 bytes exceed kLimit.
    huge.widthField = 30000;
    huge.heightField = 30000;
    ASSERT_TRUE(WriteSerFrames(dir / "a.ser", huge, {{1}}));
    Recording(dir / "b.ser");
    r = Serfold({"8", "6", dir.path, "sl"}, kLimit);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, dir / "a.ser\n" + dir / "b.ser\n");
    EXPECT_EQ(r.err, "serfold: " + dir / "a.ser" +
                         ": cannot allocate buffers for 30000 x 30000: Cannot allocate memory\n");
}
#endif

}  // namespace

TEST(Driver, UnwritablePngOrVideoCostsOnlyThatOutput) {
    ScratchDir dir;
    Recording(dir / "a.ser");
    Recording(dir / "b.ser");
    // A directory in the output's place makes opening it for writing fail even for root, whom
    // permission bits would not stop.
    ASSERT_EQ(mkdir((dir / "a.png").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "out_sl.mp4").c_str(), 0755), 0);
    const ProcessResult r = Serfold({"8", "6", dir.path, "sl"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, dir / "a.ser\n" + dir / "b.ser\n");
    // Only the start of this message is matched; the reason after it is left open.
    EXPECT_NE(r.err.find("serfold: " + dir / "out_sl.mp4: cannot open the run video"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("serfold: " + dir / "a.png: cannot write PNG file: Is a directory\n"),
              std::string::npos)
        << r.err;
    // The failed a.png costs neither a.fts, written for the same recording, nor the outputs of
    // b.ser, and the exit status stays 0.
    EXPECT_TRUE(FileExists(dir / "a.fts"));
    EXPECT_TRUE(FileExists(dir / "b.png"));
    EXPECT_TRUE(FileExists(dir / "b.fts"));
}
