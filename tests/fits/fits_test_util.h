// Helpers shared by the FITS tests: a scratch directory per test, whole-file reads and
// writes, test images and the stream plumbing of death tests.
#ifndef SERFOLD_TESTS_FITS_FITS_TEST_UTIL_H
#define SERFOLD_TESTS_FITS_FITS_TEST_UTIL_H

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fits/fits_writer.h"

// Directories still to be removed. A death-test child runs its test only up to the call that
// ends it, so its directory is removed when the process exits instead.
inline std::set<std::string>& ScratchDirs() {
    static struct Registry {
        std::set<std::string> dirs;
        ~Registry() {
            for (const std::string& dir : dirs) {
                std::error_code ignored;
                std::filesystem::remove_all(dir, ignored);
            }
        }
    } registry;
    return registry.dirs;
}

class FitsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "serfold_fits_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        dir_ = pattern;
        ScratchDirs().insert(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        ScratchDirs().erase(dir_);
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
};

inline std::vector<unsigned char> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

// `count` samples spread over the whole 16-bit range; nearly all of them differ from their
// byte-swapped selves, so that a missing or extra swap shows.
inline std::vector<unsigned short> TestSamples(std::size_t count, unsigned seed) {
    std::vector<unsigned short> samples(count);
    for (std::size_t k = 0; k < count; ++k) {
        samples[k] = static_cast<unsigned short>(k * 40503u + seed);
    }
    return samples;
}

// Writes a width x height test image at `path` through the writer, at depth 16, and returns
// its samples. The sensor name is taken from `sensorPath`.
inline std::vector<unsigned short> WriteTestImage(const std::string& path, int width, int height,
                                                  unsigned seed = 0x1234,
                                                  const char* sensorPath = "/data/moon.fts") {
    std::vector<unsigned short> samples =
        TestSamples(static_cast<std::size_t>(width) * height, seed);
    const int bytes = width * height * 2;
    InitFits(bytes, width, height, sensorPath);
    WriteFTS(reinterpret_cast<const unsigned char*>(samples.data()), bytes, 16, path.c_str());
    return samples;
}

// Death tests match what the child writes on standard error. This sends the child's standard
// output there instead and discards its standard error, so the match sees standard output.
inline void CaptureStdoutForDeathTest() {
    std::fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    close(null);
}

// Keeps the console lines of a death-test child out of the test log.
inline void DiscardStdout() {
    std::fflush(stdout);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
}

inline std::string SystemError(const char* word, int error) {
    return std::string(word) + ": " + std::strerror(error) + "\n";
}

#endif
