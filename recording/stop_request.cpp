/*
 * Keeps the first stop signal in an atomic and makes an event descriptor readable for anything
 * polling it.
 */
#include "recording/stop_request.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

StopRequest::StopRequest() : raised(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

bool StopRequest::Raise(int number) {
    int none = 0;
    // The exchange succeeds only from 0, so a SIGTERM after a SIGINT returns false and leaves the
    // first number in place.
    if (!signal.compare_exchange_strong(none, number)) return false;
    if (raised) {
        const std::uint64_t one = 1;
        // Should the write fail, the flag alone still stops the run between recordings.
        const ssize_t written = write(raised.get(), &one, sizeof one);
        static_cast<void>(written);
    }
    return true;
}

std::string SignalName(int signal) {
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "signal " + std::to_string(signal);
    }
}
