/*
 * Turns an errno value into a Status with the system's text.
 */
#include "fileio/status.h"

#include <cstring>

Status SystemFailure(StatusCode code, int error) {
    return Status(code, std::strerror(error));
}
