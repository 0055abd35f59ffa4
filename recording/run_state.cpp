/*
 * Holds the process-wide buffers and stacking settings of a run. GrowRunBuffers obtains both new
 * buffers before it frees the old pair, so a failure changes nothing, and for a moment both pairs
 * exist.
 */
#include "recording/run_state.h"

#include <cerrno>
#include <cstdlib>

unsigned short* BinImage = nullptr;
unsigned short* BinImage2 = nullptr;
std::size_t BinCapacity = 0;
StackOperator StackImage = nullptr;
unsigned short InitVal = 0;
cv::VideoWriter writer;
cv::Size VideoFrameSize;

bool GrowRunBuffers(std::size_t samples) {
    if (samples <= BinCapacity && BinImage && BinImage2) return true;
    if (samples > static_cast<std::size_t>(-1) / sizeof(unsigned short)) {
        errno = ENOMEM;
        return false;
    }
    const std::size_t bytes = samples * sizeof(unsigned short);
    auto* frame = static_cast<unsigned short*>(std::malloc(bytes));
    auto* acc = frame ? static_cast<unsigned short*>(std::malloc(bytes)) : nullptr;
    if (!frame || !acc) {
        // free may change errno, which the caller reads for its report. Here acc is null, so only
        // frame can need freeing.
        const int saved = errno;
        std::free(frame);
        errno = saved;
        return false;
    }
    FreeRunBuffers();
    BinImage = frame;
    BinImage2 = acc;
    BinCapacity = samples;
    return true;
}

void FreeRunBuffers() {
    std::free(BinImage2);
    std::free(BinImage);
    BinImage2 = nullptr;
    BinImage = nullptr;
    BinCapacity = 0;
}
