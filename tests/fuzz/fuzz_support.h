// Shared by the fuzz targets: a scratch directory per process, whole-file writes, and the
// replacement for the exit hook that turns the end of the process into an exception.
//
// Each target is a file <name>_fuzz.cpp defining LLVMFuzzerTestOneInput. It is linked with
// libFuzzer in the clang fuzz build (-DSERFOLD_FUZZ=ON) and with replay_main.cpp in the
// ordinary build, where its seeds and its regression inputs run as tests.
#ifndef SERFOLD_TESTS_FUZZ_FUZZ_SUPPORT_H
#define SERFOLD_TESTS_FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

// What the replacement for ProcessExit throws instead of ending the process.
struct FuzzProcessEnd {
    int status;
};

// Throws FuzzProcessEnd{status}: the replacement for the exit hook ProcessExit.
[[noreturn]] void FuzzThrowProcessEnd(int status);

// Installs the throwing replacement for ProcessExit (fits/process_exit.h).
void FuzzCatchProcessEnd();

// A directory that lives as long as the process, made once under $TMPDIR (or /tmp).
const std::string& FuzzScratchDir();

// Removes everything inside the scratch directory, keeping the directory.
void FuzzClearScratch();

// Writes `size` bytes at `path`, replacing any file there; aborts when that fails.
void FuzzWriteFile(const std::string& path, const std::uint8_t* data, std::size_t size);

// Reports a broken property of the code under test and aborts, which the fuzzer records.
[[noreturn]] void FuzzFail(const char* what);

#endif
