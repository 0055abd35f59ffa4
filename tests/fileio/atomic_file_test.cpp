// Writing output files so that a failure never leaves a partial or destroyed one.
#include "fileio/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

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

// The system's reason of a write that failed, or "" when it succeeded.
std::string Write(const std::string& path, const std::string& bytes,
                  SpecialFiles special = SpecialFiles::kWriteInPlace) {
    const Status status = WriteFileAtomically(path, bytes.data(), bytes.size(), nullptr, special);
    EXPECT_TRUE(status.ok() || status.code() == StatusCode::kWriteError) << status.message();
    return status.ok() ? "" : status.message();
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(AtomicFile, WritesAndReplacesWithTheUsualPermissions) {
    ScratchDir dir;
    const std::string path = dir / "night.png";
    ASSERT_EQ(Write(path, "first"), "");
    ASSERT_EQ(Write(path, "second!"), "");
    EXPECT_EQ(ReadFileBytes(path), "second!");
    EXPECT_EQ(DirectoryEntries(dir.path), std::vector<std::string>{"night.png"});
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(ModeOf(path), 0666 & ~mask);

    // A replaced file keeps its own permissions, as a rewrite in place would.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(Write(path, "third"), "");
    EXPECT_EQ(ReadFileBytes(path), "third");
    EXPECT_EQ(ModeOf(path), 0640u);
}

// What is not a plain file of ours is written in place, as a plain rewrite would write it.
TEST(AtomicFile, OtherFilesAreWrittenInPlace) {
    ScratchDir dir;
    // A second link sees the new bytes: the file itself was rewritten, not replaced.
    WriteFileBytes(dir / "a.fts", "earlier");
    ASSERT_EQ(link((dir / "a.fts").c_str(), (dir / "b.fts").c_str()), 0);
    ASSERT_EQ(Write(dir / "a.fts", "new"), "");
    EXPECT_EQ(ReadFileBytes(dir / "b.fts"), "new");

    // A symbolic link is written through.
    WriteFileBytes(dir / "target", "earlier");
    ASSERT_EQ(symlink("target", (dir / "link.png").c_str()), 0);
    ASSERT_EQ(Write(dir / "link.png", "through"), "");
    EXPECT_EQ(ReadFileBytes(dir / "target"), "through");
    struct stat st {};
    ASSERT_EQ(lstat((dir / "link.png").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // A device takes the bytes or refuses them as it would any writer.
    EXPECT_EQ(Write("/dev/null", "gone"), "");
    EXPECT_EQ(Write("/dev/full", "full"), "No space left on device");

    std::vector<std::string> names = DirectoryEntries(dir.path);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.fts", "b.fts", "link.png", "target"}));
}

// A FIFO never blocks the writer: written in place only while a reader holds it open, and
// refused for a file that is only ever replaced, as devices and directories are.
TEST(AtomicFile, FifosNeverBlockAndFilesReadBackRefuseThem) {
    ScratchDir dir;
    const std::string fifo = dir / "night.state";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(Write(fifo, "bytes"), "a FIFO that no process reads");

    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(Write(fifo, "bytes"), "");
    char got[16] = {};
    EXPECT_EQ(read(reader, got, sizeof got), 5);
    EXPECT_EQ(std::string(got), "bytes");
    EXPECT_EQ(Write(fifo, "bytes", SpecialFiles::kRefuse), "not a regular file (a FIFO)");
    EXPECT_EQ(read(reader, got, sizeof got), 0);  // nothing was written
    close(reader);

    EXPECT_EQ(Write("/dev/null", "gone", SpecialFiles::kRefuse),
              "not a regular file (a character device)");
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
    EXPECT_EQ(Write(dir / "sub", "x", SpecialFiles::kRefuse), "not a regular file (a directory)");
    // Through a symbolic link, the file it names is what counts.
    ASSERT_EQ(symlink("night.state", (dir / "link.state").c_str()), 0);
    EXPECT_EQ(Write(dir / "link.state", "x", SpecialFiles::kRefuse), "not a regular file (a FIFO)");
    // A regular file, or none, is written as under the default policy.
    EXPECT_EQ(Write(dir / "new.state", "first", SpecialFiles::kRefuse), "");
    EXPECT_EQ(Write(dir / "new.state", "second", SpecialFiles::kRefuse), "");
    EXPECT_EQ(ReadFileBytes(dir / "new.state"), "second");
    std::vector<std::string> names = DirectoryEntries(dir.path);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"link.state", "new.state", "night.state", "sub"}));
}

TEST(AtomicFile, FailureKeepsTheEarlierFileAndLeavesNoTemporary) {
    ScratchDir dir;
    EXPECT_EQ(Write(dir / "missing/night.png", "x"), "No such file or directory");

    // A directory in the way of the final name.
    ASSERT_EQ(mkdir((dir / "busy.png").c_str(), 0755), 0);
    EXPECT_EQ(Write(dir / "busy.png", "x"), "Is a directory");

    // A write cut off half-way by the file size limit, in a child process.
    const std::string path = dir / "night.png";
    WriteFileBytes(path, "earlier");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        const std::string big(100000, 'x');
        const Status status = WriteFileAtomically(path, big.data(), big.size());
        _exit(status.code() == StatusCode::kWriteError && status.message() == "File too large" ? 0
                                                                                               : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ReadFileBytes(path), "earlier");
    std::vector<std::string> names = DirectoryEntries(dir.path);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"busy.png", "night.png"}));
}

}  // namespace
