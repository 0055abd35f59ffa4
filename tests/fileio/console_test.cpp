// The run's console: its lines, quiet runs, the report rule, and the order of the streams.
#include "fileio/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/test_support.h"

namespace {

// Runs `body` with standard output and standard error both going to one file, as a terminal
// or a log file of both would see them, and returns what the file received.
template <typename Body>
std::string BothStreams(const ScratchDir& dir, Body body) {
    const std::string path = dir / "both";
    std::fflush(stdout);
    std::fflush(stderr);
    const int saved[2] = {dup(1), dup(2)};
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
    body();
    std::fflush(stdout);
    dup2(saved[0], 1);
    dup2(saved[1], 2);
    close(saved[0]);
    close(saved[1]);
    return ReadFileBytes(path);
}

TEST(Console, LinesNameTheSubjectAndQuietLeavesOutWarnings) {
    ScratchDir dir;
    for (const bool quiet : {false, true}) {
        const Console console(quiet);
        const std::string both = BothStreams(dir, [&] {
            console.Warn("dir/a.ser", "outputs up to date; not stacked again");
            console.Warn("", "no new recording for 5 s");
            console.Error("dir/a.png", "cannot write PNG file: Permission denied");
            console.Error("", "interrupted (SIGTERM)");
        });
        const std::string warnings =
            "serfold: dir/a.ser: outputs up to date; not stacked again\n"
            "serfold: no new recording for 5 s\n";
        EXPECT_EQ(both, (quiet ? "" : warnings) +
                            "serfold: dir/a.png: cannot write PNG file: Permission denied\n"
                            "serfold: interrupted (SIGTERM)\n");
    }
}

TEST(Console, StandardOutputComesFirstWhereItWasWrittenFirst) {
    ScratchDir dir;
    const Console console;
    const std::string both = BothStreams(dir, [&] {
        // Standard output to a file is fully buffered: the console flushes it before each line.
        std::fputs("dir/a.ser\n", stdout);
        console.Warn("dir/a.ser", "3 hot pixels found in the dark");
        console.Out("dir/b.ser");
        console.Error("dir/b.ser", "not a regular file (a FIFO)");
    });
    EXPECT_EQ(both,
              "dir/a.ser\nserfold: dir/a.ser: 3 hot pixels found in the dark\n"
              "dir/b.ser\nserfold: dir/b.ser: not a regular file (a FIFO)\n");
}

TEST(Console, ReportsEachKindOfFailureItsWay) {
    struct Case {
        Status status;
        const char* both;
    };
    const Case cases[] = {
        {Status(StatusCode::kFailed, "invalid frame size 0 x 4"),
         "serfold: a.ser: invalid frame size 0 x 4\n"},
        {Status(StatusCode::kReadError, "image read error", "frame 3 of 3 needs 96 bytes"),
         "serfold: a.ser: frame 3 of 3 needs 96 bytes\nimage read error\n"},
        {Status(StatusCode::kWriteError, "header write error"), "header write error\n"},
        {Status(StatusCode::kNoMemory, "Cannot allocate memory"),
         "malloc error: Cannot allocate memory\n"},
        {Status(), ""},
    };
    ScratchDir dir;
    // Quiet or not: failures are always reported.
    const Console console(true);
    for (const Case& c : cases) {
        EXPECT_EQ(BothStreams(dir, [&] { console.Report(c.status, "a.ser"); }), c.both)
            << c.status.message();
    }
}

}  // namespace
