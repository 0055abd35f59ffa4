#include "fileio/status.h"

#include <cstdio>
#include <cstring>

Status SystemFailure(StatusCode code, int error) {
    return Status(code, std::strerror(error));
}

void Report(const Status& status, const std::string& subject) {
    switch (status.code()) {
        case StatusCode::kOk:
            return;
        case StatusCode::kFailed:
        case StatusCode::kInterrupted:
            std::fprintf(stderr, "serfold: %s: %s\n", subject.c_str(), status.message().c_str());
            return;
        case StatusCode::kReadError:
        case StatusCode::kWriteError:
            if (!status.detail().empty()) {
                std::fprintf(stderr, "serfold: %s: %s\n", subject.c_str(), status.detail().c_str());
            }
            // The plain report follows whatever the run printed on standard output before.
            std::fflush(stderr);
            std::puts(status.message().c_str());
            std::fflush(stdout);
            return;
        case StatusCode::kNoMemory:
            std::fflush(stdout);
            std::fprintf(stderr, "malloc error: %s\n", status.message().c_str());
            return;
    }
}
