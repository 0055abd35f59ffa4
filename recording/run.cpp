#include "recording/run.h"

#include <cerrno>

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
