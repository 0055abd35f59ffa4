// What the members of one fold share (used only by the folds of recording/: the plain fold
// with its plans in fold_frames.cpp, fold_after_means.cpp and fold_clipped.cpp).
//
// A fold of a plan runs one OpenMP team over the whole recording. Each member takes its band
// of rows of every frame (FoldBand, by imagelib's block rule), reads it in pieces of about
// kPieceBytes with FoldTeam::Read into memory of its own, and folds each piece while it is in
// the core's cache. The members report a failed read or a stop through the team, which every
// member looks at between pieces, and gather the frames' statistics in one SharedFrameStats.
#ifndef SERFOLD_RECORDING_FOLD_TEAM_H
#define SERFOLD_RECORDING_FOLD_TEAM_H

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fileio/status.h"
#include "imagelib/imagelib.h"
#include "imagelib/sample_statistics.h"
#include "recording/fold_frames.h"
#include "recording/frame_stats.h"
#include "ser/ser_file.h"

// A piece small enough to stay in a core's L2 cache beside the accumulator rows it meets.
constexpr std::size_t kPieceBytes = 128 * 1024;

// The statistics of each frame, which the members of a fold make up together. Each member
// adds the share of its rows to a list of its own, so that no two write the same memory,
// and, where a frame must be complete before it is folded, publishes its share. A share may
// also be published by another member that read those rows itself (fold_after_means.h); both
// then store the same values, so the first one to publish stands.
class SharedFrameStats {
public:
    SharedFrameStats(std::size_t frames, int members)
        : frames_(frames), slots_(frames * static_cast<std::size_t>(members)) {}

    // Adds to the member's share, which only that member writes until it is published.
    void Add(int member, std::size_t frame, const SampleStatistics& s) {
        Slot& slot = At(member, frame);
        SampleStatistics share = Load(slot);
        MergeSampleStatistics(&share, s);
        Store(slot, share);
    }

    // Sets and publishes the member's share of the frame, unless it stands already.
    void Publish(int member, std::size_t frame, const SampleStatistics& s) {
        Slot& slot = At(member, frame);
        if (slot.ready.load(std::memory_order_acquire)) return;
        Store(slot, s);
        slot.ready.store(true, std::memory_order_release);
    }

    // True for the one caller that may read the member's rows of the frame for it.
    bool Claim(int member, std::size_t frame) {
        return !At(member, frame).claimed.exchange(true, std::memory_order_relaxed);
    }

    bool Ready(int member, std::size_t frame) const {
        return At(member, frame).ready.load(std::memory_order_acquire);
    }

    // True when members 0 .. members - 1 have their shares of `frame` published.
    bool Complete(std::size_t frame, int members) const {
        for (int k = 0; k < members; ++k)
            if (!Ready(k, frame)) return false;
        return true;
    }

    // The frame's mean, once it is complete.
    double Mean(std::size_t frame, std::size_t samples, int members) const {
        std::uint64_t sum = 0;
        for (int k = 0; k < members; ++k)
            sum += At(k, frame).sum.load(std::memory_order_relaxed);
        return static_cast<double>(sum) / static_cast<double>(samples);
    }

    // The frame's statistics, once the fold is over.
    FrameStats Get(std::size_t frame, std::size_t samples) const {
        SampleStatistics all;
        for (std::size_t k = 0; k < slots_.size() / std::max<std::size_t>(frames_, 1); ++k)
            MergeSampleStatistics(&all, Load(At(static_cast<int>(k), frame)));
        FrameStats f;
        f.sum = all.sum;
        f.mean = static_cast<double>(f.sum) / static_cast<double>(samples);
        f.min = all.min;
        f.max = all.max;
        return f;
    }

private:
    struct Slot {
        std::atomic<std::uint64_t> sum{0};
        std::atomic<unsigned short> min{65535};
        std::atomic<unsigned short> max{0};
        std::atomic<bool> ready{false};
        std::atomic<bool> claimed{false};  // by a member that reads these rows for their owner
    };
    static SampleStatistics Load(const Slot& slot) {
        SampleStatistics s;
        s.sum = slot.sum.load(std::memory_order_relaxed);
        s.min = slot.min.load(std::memory_order_relaxed);
        s.max = slot.max.load(std::memory_order_relaxed);
        return s;
    }
    static void Store(Slot& slot, const SampleStatistics& s) {
        slot.sum.store(s.sum, std::memory_order_relaxed);
        slot.min.store(s.min, std::memory_order_relaxed);
        slot.max.store(s.max, std::memory_order_relaxed);
    }
    // A member's shares lie together, away from the others'.
    Slot& At(int member, std::size_t frame) {
        return slots_[static_cast<std::size_t>(member) * frames_ + frame];
    }
    const Slot& At(int member, std::size_t frame) const {
        return slots_[static_cast<std::size_t>(member) * frames_ + frame];
    }
    std::size_t frames_;
    std::vector<Slot> slots_;
};

// What the members of one fold share.
struct FoldTeam {
    FoldTeam(const FrameLayout& layout, const FoldPlan& foldPlan, const FoldHooks& foldHooks)
        : l(layout),
          plan(foldPlan),
          hooks(foldHooks),
          width(static_cast<std::size_t>(layout.width)),
          frameSamples(width * static_cast<std::size_t>(layout.height)),
          frames(layout.frameCount > 0 ? static_cast<std::size_t>(layout.frameCount) : 0) {
        const std::size_t rowBytes = width * 2;
        pieceRows = rowBytes >= kPieceBytes ? 1 : static_cast<int>(kPieceBytes / rowBytes);
    }

    // True (and the fold stopped) when the hooks' stop flag is raised.
    bool StopAsked() {
        if (!hooks.stop || hooks.stop->load(std::memory_order_relaxed) == 0) return false;
        stopped.store(true, std::memory_order_relaxed);
        return true;
    }
    bool Over() const {
        return failed.load(std::memory_order_relaxed) || stopped.load(std::memory_order_relaxed);
    }
    bool Read(std::int64_t index, std::size_t offset, std::size_t samples, unsigned short* to) {
        if (ReadFrameSamples(l, index, offset, samples, to).ok()) return true;
        failed.store(true, std::memory_order_relaxed);
        return false;
    }
    bool Uses(std::size_t index) const { return !plan.known || (*plan.known)[index].used; }

    Status Result() const {
        if (failed.load()) return Status(StatusCode::kReadError, "image read error");
        if (stopped.load()) return Status(StatusCode::kInterrupted, "interrupted");
        return Status();
    }

    const FrameLayout& l;
    const FoldPlan& plan;
    const FoldHooks& hooks;
    const std::size_t width;
    const std::size_t frameSamples;
    const std::size_t frames;
    int pieceRows = 1;
    std::atomic<bool> failed{false};
    std::atomic<bool> stopped{false};
};

// Sets the n samples to `value`.
inline void FillSamples(unsigned short* samples, std::size_t n, unsigned short value) {
    for (std::size_t i = 0; i < n; ++i)
        samples[i] = value;
}

// The band of rows of the calling member, by the block rule.
struct FoldBand {
    explicit FoldBand(const FoldTeam& team) {
        BlockOf(team.l.height, omp_get_num_threads(), omp_get_thread_num(), &first, &rows);
        start = static_cast<std::size_t>(first) * team.width;
        samples = static_cast<std::size_t>(rows) * team.width;
    }
    int first = 0;
    int rows = 0;
    std::size_t start = 0;
    std::size_t samples = 0;
};

#endif
