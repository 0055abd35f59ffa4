/*
 * Gives the tests scratch directories, whole-file reads and writes, and a way to run a program and
 * collect its exit status and output. RunProgram builds on the other helpers: the child's two
 * streams go to files in a ScratchDir of its own, which are read back once the child has ended and
 * vanish with the directory on return. A separate probe forks a child to find out whether an
 * address space limit takes effect on this system, so that tests relying on one can tell.
 */
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

ScratchDir::ScratchDir() {
    // An empty TMPDIR counts as unset, and /tmp is used.
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/serfold-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable string and
    // holds the real path afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    // The error_code form is used because a destructor must not throw; a failed removal is passed
    // over.
    std::filesystem::remove_all(path, ignored);
}

namespace {

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

ProcessResult RunProgram(const std::vector<std::string>& argv, unsigned long addressSpace) {
    ScratchDir capture;
    // Files take the output instead of pipes, so a child that writes a lot on both streams cannot
    // block while the parent waits.
    const std::string outPath = capture / "stdout";
    const std::string errPath = capture / "stderr";
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Failures before the program starts have their own statuses: 126 for the capture files,
        // 125 for the limit and 127 for a failed exec.
        if (out < 0 || err < 0) _exit(126);
        if (addressSpace != 0) {
            // Set in the child only. The limit survives the exec and so holds for the program, and
            // 0 means no limit.
            const rlimit limit{addressSpace, addressSpace};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(125);
        }
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // execv does not search PATH, so argv[0] must be a path. It returns only when it fails.
        execv(args[0], args.data());
        _exit(127);
    }
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0) {
    }
    ProcessResult result;
    // As in a shell, death by a signal becomes 128 plus its number: signal 9 gives 137.
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    result.out = Slurp(outPath);
    result.err = Slurp(errPath);
    return result;
}

// An empty result means the limit works. Otherwise the text says why it cannot be tested.
std::string AddressSpaceLimitUntestable() {
    constexpr rlim_t kLimit = 256UL << 20;
    // 1 GiB is four times the limit, so the allocation must fail wherever the limit is enforced.
    constexpr std::size_t kAsked = 1UL << 30;
    const pid_t pid = fork();
    if (pid < 0) return std::string("cannot fork to try RLIMIT_AS: ") + std::strerror(errno);
    if (pid == 0) {
        const rlimit limit{kLimit, kLimit};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
        // Kept in a volatile pointer, so that the allocation is not left out.
        void* volatile block = std::malloc(kAsked);
        _exit(block == nullptr ? 0 : 1);
    }
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    // -1 matches none of the child's own codes and leads to the last message.
    const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    if (status == 0) return "";
    if (status == 1)
        return "RLIMIT_AS is not enforced here: a process limited to 256 MiB of address space "
               "obtained 1 GiB";
    if (status == 2) return "setrlimit(RLIMIT_AS) fails here";
    return "a process trying RLIMIT_AS did not exit normally";
}

bool FileExists(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a dangling link counts as absent, while a directory counts
    // as existing.
    return stat(path.c_str(), &st) == 0;
}

std::string ReadFileBytes(const std::string& path) {
    return Slurp(path);
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
    // Earlier contents are dropped. The stream is flushed and closed on return, so a reader called
    // next sees the new bytes.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}
