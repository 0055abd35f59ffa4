#include "recording/run.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

Status RunBuffers::Reserve(std::size_t samples) {
    if (samples <= capacity_ && frame_ && stack_) return Status();
    if (samples > static_cast<std::size_t>(-1) / sizeof(unsigned short))
        return SystemFailure(StatusCode::kNoMemory, ENOMEM);
    // malloc, not a container that zeroes: the pages are touched first by the fold.
    const std::size_t bytes = samples * sizeof(unsigned short);
    Samples frame(static_cast<unsigned short*>(std::malloc(bytes)));
    if (!frame) return SystemFailure(StatusCode::kNoMemory, errno);
    Samples stack(static_cast<unsigned short*>(std::malloc(bytes)));
    if (!stack) return SystemFailure(StatusCode::kNoMemory, errno);
    frame_ = std::move(frame);
    stack_ = std::move(stack);
    capacity_ = samples;
    return Status();
}

StopRequest::StopRequest() : raised(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

bool StopRequest::Raise(int number) {
    int none = 0;
    if (!signal.compare_exchange_strong(none, number)) return false;
    if (raised) {
        const std::uint64_t one = 1;
        // Should the write fail, the flag alone still stops the run between recordings.
        const ssize_t written = write(raised.get(), &one, sizeof one);
        static_cast<void>(written);
    }
    return true;
}
