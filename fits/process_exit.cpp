/*
 * Ends the process through a replaceable pointer, then by std::exit if that returns.
 */
#include "fits/process_exit.h"

#include <cstdlib>

namespace {

void ExitProcess(int status) {
    std::exit(status);
}

}  // namespace

void (*ProcessExit)(int status) = ExitProcess;

void EndProcess(int status) {
    ProcessExit(status);
    std::exit(status);
}
