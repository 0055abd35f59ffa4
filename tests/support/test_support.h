// Helpers shared by the tests: scratch directories and running a program to completion.
#ifndef SERFOLD_TESTS_SUPPORT_TEST_SUPPORT_H
#define SERFOLD_TESTS_SUPPORT_TEST_SUPPORT_H

#include <string>
#include <vector>

// A new empty directory under $TMPDIR (or /tmp), removed with its contents by the destructor.
struct ScratchDir {
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string path;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;  // everything written to standard output
    std::string err;  // everything written to standard error
};

// Runs argv[0] with the given arguments and the environment of the tests, waits for it, and
// returns what it printed and its exit status. A non-zero addressSpace limits the child's
// virtual memory to that many bytes, so that large allocations fail.
ProcessResult RunProgram(const std::vector<std::string>& argv, unsigned long addressSpace = 0);

// Why a limit on the address space (RLIMIT_AS) cannot be tested here, or "" where it holds:
// a child process limits itself to 256 MiB and asks malloc for 1 GiB. An emulator such as
// qemu-user accepts the limit without enforcing it, and there the allocation succeeds.
std::string AddressSpaceLimitUntestable();

bool FileExists(const std::string& path);
std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);

#endif
