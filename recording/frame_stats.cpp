/*
 * Works on the per-frame means of one recording. Marking only clears the used flag and never sets
 * it, so exclusions from successive calls add up, and the count reflects them all.
 */
#include "recording/frame_stats.h"

#include <algorithm>

double MedianOfMeans(const std::vector<FrameStats>& frames) {
    if (frames.empty()) return 0;
    std::vector<double> means;
    means.reserve(frames.size());
    for (const FrameStats& f : frames)
        means.push_back(f.mean);
    std::sort(means.begin(), means.end());
    const std::size_t n = means.size();
    return n % 2 == 1 ? means[n / 2] : (means[n / 2 - 1] + means[n / 2]) / 2;
}

void LeaveOutBrightFrames(std::vector<FrameStats>* frames, std::optional<double> maxMean,
                          std::optional<double> rejectBright) {
    // Taken before this call clears a flag, with frames already left out included. Means 10, 12
    // and 50 with rejectBright 2 give a limit of 24, so 50 goes.
    const double median = rejectBright ? MedianOfMeans(*frames) : 0;
    for (FrameStats& f : *frames) {
        if (maxMean && f.mean > *maxMean) f.used = false;
        if (rejectBright && f.mean > *rejectBright * median) f.used = false;
    }
}

std::int32_t FramesUsed(const std::vector<FrameStats>& frames) {
    return static_cast<std::int32_t>(
        std::count_if(frames.begin(), frames.end(), [](const FrameStats& f) { return f.used; }));
}
