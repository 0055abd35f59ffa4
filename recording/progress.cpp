/*
 * Keeps one status line on standard error. Begin restarts the clock and totals for a recording,
 * Frames redraws the line, and End erases it only if it was drawn.
 */
#include "recording/progress.h"

#include <unistd.h>

#include <cstdio>

ProgressLine::ProgressLine() : terminal_(isatty(STDERR_FILENO) == 1) {}

void ProgressLine::SetRecording(int number, int count) {
    number_ = number;
    count_ = count;
}

void ProgressLine::Begin(std::int64_t frames, std::int64_t frameBytes) {
    totalFrames_ = frames;
    bytesPerFrame_ = frameBytes;
    started_ = Clock::now();
    lastDrawn_ = started_;
    shown_ = false;
}

void ProgressLine::Frames(std::int64_t done) {
    if (!terminal_) return;
    const Clock::time_point now = Clock::now();
    // Redraws wait 200 ms, counted from Begin for the first, but the last frame gets through at
    // once.
    if (now - lastDrawn_ < std::chrono::milliseconds(200) && done < totalFrames_) return;
    lastDrawn_ = now;
    const double seconds = std::chrono::duration<double>(now - started_).count();
    // For example, 300 frames of 2,000,000 bytes in 2 seconds show as 300 MB/s.
    const double rate =
        seconds > 0 ? static_cast<double>(done) * bytesPerFrame_ / seconds / 1e6 : 0;
    std::fprintf(stderr, "\r\033[K[%d/%d] %lld/%lld frames  %.0f MB/s", number_, count_,
                 static_cast<long long>(done), static_cast<long long>(totalFrames_), rate);
    std::fflush(stderr);
    shown_ = true;
}

void ProgressLine::End() {
    if (!shown_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown_ = false;
}
