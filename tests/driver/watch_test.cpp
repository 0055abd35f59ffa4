// The watch's judgement of a recording's completeness, its --until moment, and its ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "driver/watch.h"
#include "recording/run.h"
#include "ser/ser_format.h"
#include "ser/ser_writer.h"
#include "tests/support/test_support.h"

namespace {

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

TEST(JudgeRecording, CompleteOnlyWithEveryCountedFrame) {
    struct Case {
        int width, height, depth, count;
        std::size_t headerBytes;
        std::int64_t fileBytes;
        Completeness expected;
        const char* detail;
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
        {65536, 16385, 8, 5, 178, 178, Completeness::kComplete, ""},  // above 2^30 samples
        {4, 3, 8, 5, 178, 178, Completeness::kComplete, "", 100},     // three-plane RGB
        {4, 3, 8, 5, 178, 178, Completeness::kComplete, "", 101},
    };
    for (const Case& c : cases) {
        const auto header = Header(c.width, c.height, c.depth, c.count, c.colorId);
        const Judgement j = JudgeRecording(header.data(), c.headerBytes, c.fileBytes);
        EXPECT_EQ(j.completeness, c.expected) << c.detail << " / " << c.fileBytes;
        EXPECT_EQ(j.detail, c.detail);
    }
}

TEST(JudgeRecordingFile, ReadsTheHeaderWithoutBlocking) {
    ScratchDir dir;
    SerRecordingLayout layout;
    layout.width = 6;
    layout.height = 4;
    layout.frames = 3;
    const auto fill = [](int, std::vector<std::uint16_t>& f) { f.assign(f.size(), 7); };
    ASSERT_TRUE(WriteSerRecording(dir / "whole.ser", layout, fill));
    layout.cutBytes = 24 + 48;  // the trailer and one frame
    ASSERT_TRUE(WriteSerRecording(dir / "cut.ser", layout, fill));
    ASSERT_EQ(mkfifo((dir / "fifo.ser").c_str(), 0600), 0);

    EXPECT_EQ(JudgeRecordingFile(dir / "whole.ser").completeness, Completeness::kComplete);
    const Judgement cut = JudgeRecordingFile(dir / "cut.ser");
    EXPECT_EQ(cut.completeness, Completeness::kShort);
    EXPECT_EQ(cut.detail, "holds 2 of the 3 frames its header counts");
    // A FIFO is never read (the run refuses it), and an absent file is the run's to report.
    EXPECT_EQ(JudgeRecordingFile(dir / "fifo.ser").completeness, Completeness::kComplete);
    EXPECT_EQ(JudgeRecordingFile(dir / "absent.ser").completeness, Completeness::kComplete);
}

// Runs with the time zone `tz` in force.
class InZone {
public:
    explicit InZone(const char* tz) {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~InZone() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

// Seconds since the epoch of a UTC date and time.
std::time_t Utc(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}

TEST(NextLocalTime, IsTheNextSuchMomentOfTheLocalClock) {
    struct Case {
        const char* tz;
        std::time_t now;
        int minuteOfDay;
        std::time_t expected;
    };
    // Central Europe with its summer time, POSIX rules (no time zone files needed): the clocks
    // go forward on 2026-03-29 at 02:00 and back on 2026-10-25 at 03:00.
    const char* cet = "CET-1CEST,M3.5.0,M10.5.0/3";
    const Case cases[] = {
        // Later today, and already past: tomorrow.
        {"UTC0", Utc(2026, 12, 21, 18, 0, 0), 6 * 60, Utc(2026, 12, 22, 6, 0, 0)},
        {"UTC0", Utc(2026, 12, 21, 5, 59, 59), 6 * 60, Utc(2026, 12, 21, 6, 0, 0)},
        // Exactly now is not after now.
        {"UTC0", Utc(2026, 12, 21, 6, 0, 0), 6 * 60, Utc(2026, 12, 22, 6, 0, 0)},
        {"UTC0", Utc(2026, 12, 21, 6, 0, 1), 6 * 60, Utc(2026, 12, 22, 6, 0, 0)},
        // Midnight, and across the end of a year.
        {"UTC0", Utc(2026, 12, 31, 23, 30, 0), 0, Utc(2027, 1, 1, 0, 0, 0)},
        // Local time, not UTC: 06:00 in winter is 05:00 UTC, in summer 04:00 UTC.
        {cet, Utc(2026, 12, 21, 20, 0, 0), 6 * 60, Utc(2026, 12, 22, 5, 0, 0)},
        {cet, Utc(2026, 7, 1, 20, 0, 0), 6 * 60, Utc(2026, 7, 2, 4, 0, 0)},
        // The night the clocks go forward: 06:00 CEST is 04:00 UTC, 23 hours after 06:00 CET.
        {cet, Utc(2026, 3, 28, 20, 0, 0), 6 * 60, Utc(2026, 3, 29, 4, 0, 0)},
        // And back: 06:00 CET is 05:00 UTC.
        {cet, Utc(2026, 10, 24, 20, 0, 0), 6 * 60, Utc(2026, 10, 25, 5, 0, 0)},
        // East of UTC by a fraction of an hour.
        {"IST-5:30", Utc(2026, 12, 21, 0, 0, 0), 5 * 60 + 45, Utc(2026, 12, 21, 0, 15, 0)},
    };
    for (const Case& c : cases) {
        const InZone zone(c.tz);
        EXPECT_EQ(NextLocalTime(c.now, c.minuteOfDay), c.expected)
            << c.tz << " " << c.now << " " << c.minuteOfDay;
    }
}

DirectoryWatch::Settings Quick() {
    DirectoryWatch::Settings s;
    s.settleSeconds = 0.1;
    s.idleSeconds = 0.3;
    return s;
}

TEST(DirectoryWatch, HandsOutWholeRecordingsAndLeavesTheShortOnes) {
    ScratchDir dir;
    SerRecordingLayout layout;
    layout.width = 4;
    layout.height = 2;
    layout.frames = 2;
    const auto fill = [](int, std::vector<std::uint16_t>& f) { f.assign(f.size(), 1); };
    ASSERT_TRUE(WriteSerRecording(dir / "b.ser", layout, fill));
    ASSERT_TRUE(WriteSerRecording(dir / "a.ser", layout, fill));
    layout.cutBytes = 20;
    ASSERT_TRUE(WriteSerRecording(dir / "c.ser", layout, fill));
    // b.ser was written first; a.ser and c.ser later.
    const timespec older[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "b.ser").c_str(), older, 0), 0);

    std::vector<std::string> lines;
    DirectoryWatch watch;
    ASSERT_TRUE(
        watch.Start(dir.path, Quick(), [&](const std::string& l) { lines.push_back(l); }).ok());
    watch.AddPresent({dir / "a.ser", dir / "b.ser", dir / "c.ser"});
    std::string path;
    ASSERT_TRUE(watch.Next(&path));
    EXPECT_EQ(path, dir / "b.ser");  // the order of completion, not of names
    ASSERT_TRUE(watch.Next(&path));
    EXPECT_EQ(path, dir / "a.ser");
    // Not our business: another kind of file, and the run's own outputs.
    WriteFileBytes(dir / "notes.txt", "x");
    WriteFileBytes(dir / "a.png", "x");
    EXPECT_FALSE(watch.Next(&path));
    EXPECT_EQ(watch.end(), DirectoryWatch::End::kIdle);
    EXPECT_FALSE(watch.Next(&path));  // once ended, ended
    EXPECT_EQ(watch.Remaining(), std::vector<std::string>{dir / "c.ser"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], dir / "c.ser" +
                            ": holds 1 of the 2 frames its header counts; waiting for it to "
                            "be complete");
}

TEST(DirectoryWatch, EndsOnTheStopRequest) {
    ScratchDir dir;
    StopRequest stop;
    ASSERT_TRUE(stop.raised);
    DirectoryWatch::Settings s = Quick();
    s.idleSeconds = 0;  // only the request ends it
    s.stop = &stop.signal;
    s.stopFd = stop.raised.get();
    DirectoryWatch watch;
    ASSERT_TRUE(watch.Start(dir.path, s, [](const std::string&) {}).ok());
    // Raised while the watch waits with no deadline at all: only the descriptor can wake it.
    std::thread raiser([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(stop.Raise(15));
        EXPECT_FALSE(stop.Raise(2));  // the first one counts
    });
    std::string path;
    EXPECT_FALSE(watch.Next(&path));
    raiser.join();
    EXPECT_EQ(watch.end(), DirectoryWatch::End::kStopped);
    EXPECT_EQ(stop.signal.load(), 15);
}

TEST(DirectoryWatch, FailsOnADirectoryThatIsNone) {
    ScratchDir dir;
    WriteFileBytes(dir / "file", "x");
    for (const std::string& target : {dir / "file", dir / "absent"}) {
        DirectoryWatch watch;
        const Status s = watch.Start(target, Quick(), [](const std::string&) {});
        EXPECT_EQ(s.code(), StatusCode::kFailed) << target;
    }
}

}  // namespace
