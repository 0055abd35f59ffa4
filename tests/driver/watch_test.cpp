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
#include "fileio/console.h"
#include "recording/stop_request.h"
#include "ser/ser_format.h"
#include "ser/ser_writer.h"
#include "tests/support/test_support.h"

namespace {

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

    const Console console;
    DirectoryWatch watch;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(watch.Start(dir.path, Quick(), console).ok());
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
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "serfold: " + dir / "c.ser" +
                  ": holds 1 of the 2 frames its header counts; waiting for it to be complete\n");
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
    const Console console;
    ASSERT_TRUE(watch.Start(dir.path, s, console).ok());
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
        const Console console;
        const Status s = watch.Start(target, Quick(), console);
        EXPECT_EQ(s.code(), StatusCode::kFailed) << target;
    }
}

}  // namespace
