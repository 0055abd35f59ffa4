/*
 * Routes the process's end through a replaceable pointer, with std::exit behind it should that
 * return.
 */
#include "recording/recording_exit.h"

#include <cstdlib>

namespace {

void ExitProcess(int status) {
    std::exit(status);
}

}  // namespace

void (*RecordingExit)(int status) = ExitProcess;

void RecordingEndProcess(int status) {
    RecordingExit(status);
    std::exit(status);
}
