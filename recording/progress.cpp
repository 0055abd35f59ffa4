#include "recording/progress.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;

int RecordingNumber = 0;
int RecordingCount = 0;
std::int64_t TotalFrames = 0;
std::int64_t BytesPerFrame = 0;
Clock::time_point Started;
Clock::time_point LastDrawn;
bool Shown = false;

bool OnTerminal() {
    static const bool terminal = isatty(STDERR_FILENO) == 1;
    return terminal;
}

}  // namespace

void ProgressSetRecording(int number, int count) {
    RecordingNumber = number;
    RecordingCount = count;
}

void ProgressBegin(std::int64_t frames, std::int64_t frameBytes) {
    TotalFrames = frames;
    BytesPerFrame = frameBytes;
    Started = Clock::now();
    LastDrawn = Started;
    Shown = false;
}

void ProgressFrames(std::int64_t done) {
    if (!OnTerminal()) return;
    const Clock::time_point now = Clock::now();
    if (now - LastDrawn < std::chrono::milliseconds(200) && done < TotalFrames) return;
    LastDrawn = now;
    const double seconds = std::chrono::duration<double>(now - Started).count();
    const double rate = seconds > 0 ? static_cast<double>(done) * BytesPerFrame / seconds / 1e6 : 0;
    std::fprintf(stderr, "\r\033[K[%d/%d] %lld/%lld frames  %.0f MB/s", RecordingNumber,
                 RecordingCount, static_cast<long long>(done), static_cast<long long>(TotalFrames),
                 rate);
    std::fflush(stderr);
    Shown = true;
}

void ProgressEnd() {
    if (!Shown) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    Shown = false;
}
