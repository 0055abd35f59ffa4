/*
 * Ends the process through a replaceable function pointer, with std::exit as the fallback.
 */
#include "fits/fits_exit.h"

#include <cstdlib>

namespace {

void ExitProcess(int status) {
    std::exit(status);
}

}  // namespace

void (*FitsExit)(int status) = ExitProcess;

void FitsEndProcess(int status) {
    FitsExit(status);
    std::exit(status);
}
