/*
 * Puts fuzz input on disk for code that loads from a path. The scratch directory is made when its
 * path is first asked for, which clearing also does. Failed file work aborts like a broken
 * property.
 */
#include "tests/fuzz/fuzz_support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "fits/process_exit.h"

namespace {

struct ScratchDir {
    std::string path;
    ScratchDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/serfold_fuzz_XXXXXX";
        // mkdtemp overwrites the X's in place, so pattern then holds the real directory name.
        if (!mkdtemp(pattern.data())) {
            std::fprintf(stderr, "fuzz: %s: %s\n", pattern.c_str(), std::strerror(errno));
            std::abort();
        }
        path = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

void FuzzThrowProcessEnd(int status) {
    throw FuzzProcessEnd{status};
}

void FuzzCatchProcessEnd() {
    ProcessExit = FuzzThrowProcessEnd;
}

const std::string& FuzzScratchDir() {
    // Destroyed at normal exit, taking the directory along; abort skips destructors, so a failing
    // run leaves its files behind.
    static const ScratchDir dir;
    return dir.path;
}

void FuzzClearScratch() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(FuzzScratchDir(), error)) {
        std::filesystem::remove_all(entry.path(), error);
    }
    if (error) {
        std::fprintf(stderr, "fuzz: %s: %s\n", FuzzScratchDir().c_str(), error.message().c_str());
        std::abort();
    }
}

void FuzzWriteFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    const bool written = file && (size == 0 || std::fwrite(data, 1, size, file) == size);
    // Closing comes before the test of written, so a short write still closes the file, and fclose
    // reports errors in flushing buffered bytes.
    if (!file || std::fclose(file) != 0 || !written) {
        std::fprintf(stderr, "fuzz: %s: %s\n", path.c_str(), std::strerror(errno));
        std::abort();
    }
}

void FuzzFail(const char* what) {
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}
