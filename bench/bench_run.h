// What the stage benchmarks share: a run built from their command line, as serfold builds
// it, and the recordings of its directory.
#ifndef SERFOLD_BENCH_BENCH_RUN_H
#define SERFOLD_BENCH_BENCH_RUN_H

#include <glob.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "recording/process_recording.h"
#include "recording/run.h"

// Ends the benchmark `program` after one line on standard error.
[[noreturn]] inline void BenchFail(const char* program, const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program, what.c_str());
    std::exit(1);
}

// The options of "PROGRAM WIDTH HEIGHT DIR MODE"; ends the program with its usage otherwise.
inline Options BenchOptions(int argc, char** argv) {
    if (argc != 5)
        BenchFail(argv[0], std::string("usage: ") + argv[0] + " WIDTH HEIGHT DIR sl|sd|avr");
    Options options;
    options.videoWidth = std::atoi(argv[1]);
    options.videoHeight = std::atoi(argv[2]);
    options.directory = argv[3];
    options.modeText = argv[4];
    options.mode = StackModeFromText(argv[4]);
    return options;
}

// Opens and folds the recording at `path` in `run` (recording/process_recording.h) and
// returns the seconds the fold took; ends the benchmark `program` when either fails.
inline double OpenAndFold(const char* program, Run& run, const std::string& path,
                          OpenedRecording* recording) {
    Status status = OpenRecording(run, path, recording);
    const auto start = std::chrono::steady_clock::now();
    if (status.ok()) status = FoldRecording(run, *recording);
    if (!status.ok()) BenchFail(program, path + ": " + status.message());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The *.ser files of `dir`, sorted by the bytes of their paths.
inline std::vector<std::string> BenchRecordings(const std::string& dir) {
    glob_t found{};
    std::vector<std::string> paths;
    if (glob((dir + "/*.ser").c_str(), 0, nullptr, &found) == 0)
        paths.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);
    globfree(&found);
    std::sort(paths.begin(), paths.end());
    return paths;
}

#endif
