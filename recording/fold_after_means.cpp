#include "recording/fold_after_means.h"

#include <omp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "imagelib/imagelib.h"
#include "imagelib/sample_statistics.h"
#include "imagelib/stack_rules.h"

namespace {

// How many bytes of a member's rows may wait for the decision of the frame before (at most
// kStashFramesMax frames): enough for several frames of small rows, so that members run
// that far apart before one waits for another, and no more than one frame of large ones.
constexpr std::size_t kStashBytes = 1 << 20;
constexpr std::size_t kStashFramesMax = 8;

// How long a member that needs the statistics of a frame waits for the others before it reads
// their missing rows of it itself: a few microseconds, less than a frame takes with a full
// team, since a member that falls behind by more than a frame stays behind (it does the same
// work for each frame as the others), and every wait would cost every frame.
constexpr std::chrono::microseconds kPatience{5};

// The memory of the fold beside the stack, the same for every member: the second stack and
// minimum, and the frame-sized buffers where rows wait (`frame` and `stash`, stashFrames in
// all).
struct WaitingMemory {
    unsigned short* frame = nullptr;
    unsigned short* stash = nullptr;
    std::size_t stashFrames = 1;
    unsigned short* spareAcc = nullptr;
    unsigned short* spareMinimum = nullptr;
};

// One member's part of the fold: its rows of the two stacks (and minima), the frames it has
// read, folded and seen decided, and the steps that move them on.
//
// `held_` names the stack of the frames decided so far; the fold of the next frame goes from
// it into the other one. Once that frame's mean is known (Decide), the other stack becomes
// `held_` if the frame is used, else it is left to be overwritten. Frames are read in order;
// frame `next_` is the next to fold, and `pending_` says that frame next_ - 1 is folded into
// the other stack but not yet decided. A frame read while the one before is pending waits in
// its slot (Slot) and is folded by CatchUp once the decisions stand.
class WaitingMember {
public:
    WaitingMember(FoldTeam& team, const WaitingMemory& memory, unsigned short* acc,
                  SharedFrameStats* stats)
        : team_(team),
          plan_(team.plan),
          band_(team),
          memory_(memory),
          stats_(stats),
          member_(omp_get_thread_num()),
          members_(std::min(omp_get_num_threads(), team.l.height)),
          pieceSamples_(static_cast<std::size_t>(team.pieceRows) * team.width),
          pieces_(pieceSamples_ == 0 ? 0 : (band_.samples + pieceSamples_ - 1) / pieceSamples_) {
        accs_[0] = acc + band_.start;
        accs_[1] = memory.spareAcc + band_.start;
        if (plan_.minimum) {
            minima_[0] = plan_.minimum + band_.start;
            minima_[1] = memory.spareMinimum + band_.start;
        }
    }

    // The member's whole fold; it returns early once the fold fails or stops.
    void Run() {
        FillSamples(accs_[0], band_.samples, StackInitialValue(plan_.mode));
        if (plan_.minimum) FillSamples(minima_[0], band_.samples, 65535);
        if (band_.rows == 0) return;
        landing_.resize(pieceSamples_);
        for (std::size_t f = 0; f < team_.frames; ++f) {
            // Frame f takes the slot of frame f - stashFrames, which must be folded by now.
            if (!CatchUp(f, false)) return;
            if (next_ + memory_.stashFrames <= f && !CatchUp(f + 1 - memory_.stashFrames, true))
                return;
            if (!ReadFrame(f)) return;
            ReportProgress();
        }
        if (!CatchUp(team_.frames, true)) return;
        if (pending_) {
            if (!AwaitFrame(next_ - 1)) return;
            Decide(next_ - 1);
        }
        if (held_ == 1) {
            std::copy(accs_[1], accs_[1] + band_.samples, accs_[0]);
            if (plan_.minimum) std::copy(minima_[1], minima_[1] + band_.samples, minima_[0]);
        }
        if (team_.hooks.progress && member_ == 0 &&
            reported_ < static_cast<std::int64_t>(team_.frames))
            team_.hooks.progress(static_cast<std::int64_t>(team_.frames));
    }

private:
    // Reads the member's rows of frame f: folded piece by piece while they are in the cache
    // when every frame before is decided (or becomes so meanwhile), else measured and left in
    // the frame's slot. Publishes the member's share of the frame; false when the fold fails
    // or stops.
    bool ReadFrame(std::size_t f) {
        bool inCache = next_ == f && !pending_;
        std::size_t waited = 0;  // pieces of frame f in its slot
        unsigned short* rows = Slot(f);
        SampleStatistics share;
        for (std::size_t k = 0; k < pieces_; ++k) {
            if (team_.StopAsked()) break;
            const std::size_t done = k * pieceSamples_;
            const std::size_t samples = std::min(band_.samples - done, pieceSamples_);
            unsigned short* piece = inCache ? landing_.data() : rows + done;
            if (!team_.Read(static_cast<std::int64_t>(f), band_.start + done, samples, piece))
                break;
            if (inCache) {
                FoldPiece(piece, done, samples, &share);
                continue;
            }
            AddSampleStatistics(piece, samples, &share);
            waited = k + 1;
            if (next_ == f && pending_ && stats_->Complete(f - 1, members_)) {
                Decide(f - 1);
                pending_ = false;
                FoldWaiting(f, waited);
                inCache = true;
            }
        }
        if (team_.Over()) return false;
        stats_->Publish(member_, f, share);
        if (inCache) {
            next_ = f + 1;
            pending_ = true;
            return true;
        }
        return CatchUp(f + 1, false);
    }

    // Folds `samples` samples that start `done` into the band from the held stack into the
    // other one, and adds them to `share` unless that is null.
    void FoldPiece(unsigned short* piece, std::size_t done, std::size_t samples,
                   SampleStatistics* share) {
        const std::size_t at = band_.start + done;
        const unsigned short* dark = plan_.dark ? plan_.dark + at : nullptr;
        if (dark && plan_.minimum) {
            if (share) AddSampleStatistics(piece, samples, share);
            share = nullptr;
            SubtractDarkSpan(piece, dark, samples);
            dark = nullptr;
        }
        unsigned short* const to = accs_[1 - held_] + done;
        const unsigned short* const from = accs_[held_] + done;
        if (share) {
            StackSpanIntoMeasured(plan_.mode, to, from, piece, dark, samples, index_, share);
        } else {
            StackSpanInto(plan_.mode, to, from, piece, dark, samples, index_);
        }
        if (plan_.minimum)
            StackSpanInto(StackMode::kMin, minima_[1 - held_] + done, minima_[held_] + done, piece,
                          nullptr, samples, 0);
    }

    // Takes frame g's decision once every share of it stands.
    void Decide(std::size_t g) {
        if (stats_->Mean(g, team_.frameSamples, members_) > *plan_.maxMean) return;
        held_ = 1 - held_;
        ++index_;
    }

    // The member's rows of frame g wait in slot g % stashFrames while they cannot be folded.
    unsigned short* Slot(std::size_t g) const {
        const std::size_t k = g % memory_.stashFrames;
        return k == 0 ? memory_.frame + band_.start
                      : memory_.stash + (k - 1) * team_.frameSamples + band_.start;
    }

    // Folds the first `count` pieces of frame g from its slot.
    void FoldWaiting(std::size_t g, std::size_t count) {
        unsigned short* rows = Slot(g);
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t done = k * pieceSamples_;
            FoldPiece(rows + done, done, std::min(band_.samples - done, pieceSamples_), nullptr);
        }
    }

    // Decides frame next - 1 if it stands (or, with `wait`, once it stands) and folds the
    // frames that wait, up to frame `upTo`, as far as the decisions go; false when the fold
    // fails or stops.
    bool CatchUp(std::size_t upTo, bool wait) {
        for (;;) {
            if (pending_) {
                if (!stats_->Complete(next_ - 1, members_)) {
                    if (!wait) return true;
                    if (!AwaitFrame(next_ - 1)) return false;
                }
                Decide(next_ - 1);
                pending_ = false;
            }
            if (next_ >= upTo) return true;
            FoldWaiting(next_, pieces_);
            ++next_;
            pending_ = true;
        }
    }

    // Waits until every member's share of frame f is published; false when the fold fails or
    // stops meanwhile. A member that is late (another process holds its core, say) would hold
    // up every other one: after a short wait, the waiting member reads the missing rows of
    // frame f itself into its landing piece and publishes their share (one member for each
    // missing share), so the fold goes on at the speed of the members that run, as the plain
    // fold does.
    bool AwaitFrame(std::size_t f) {
        if (stats_->Complete(f, members_)) return true;
        const auto began = std::chrono::steady_clock::now();
        while (!stats_->Complete(f, members_)) {
            if (team_.Over() || team_.StopAsked()) return false;
            if (std::chrono::steady_clock::now() - began < kPatience) {
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#elif defined(__aarch64__)
                __asm__ __volatile__("yield");
#endif
                continue;
            }
            for (int k = 0; k < members_; ++k) {
                if (stats_->Ready(k, f) || !stats_->Claim(k, f)) continue;
                if (!ReadShare(k, f)) return false;
            }
        }
        return true;
    }

    // Reads member k's rows of frame f and publishes their share for it.
    bool ReadShare(int k, std::size_t f) {
        int first = 0;
        int rows = 0;
        BlockOf(team_.l.height, omp_get_num_threads(), k, &first, &rows);
        const std::size_t start = static_cast<std::size_t>(first) * team_.width;
        const std::size_t samples = static_cast<std::size_t>(rows) * team_.width;
        SampleStatistics share;
        for (std::size_t done = 0; done < samples; done += pieceSamples_) {
            const std::size_t n = std::min(samples - done, pieceSamples_);
            if (!team_.Read(static_cast<std::int64_t>(f), start + done, n, landing_.data()))
                return false;
            AddSampleStatistics(landing_.data(), n, &share);
        }
        stats_->Publish(k, f, share);
        return true;
    }

    // Member 0 (the calling thread) reports the frames decided.
    void ReportProgress() {
        const auto decided = static_cast<std::int64_t>(next_) - (pending_ ? 1 : 0);
        if (team_.hooks.progress && member_ == 0 && decided > reported_)
            team_.hooks.progress(reported_ = decided);
    }

    FoldTeam& team_;
    const FoldPlan& plan_;
    const FoldBand band_;
    const WaitingMemory memory_;
    SharedFrameStats* const stats_;
    const int member_;
    const int members_;
    const std::size_t pieceSamples_;
    const std::size_t pieces_;
    unsigned short* accs_[2] = {nullptr, nullptr};
    unsigned short* minima_[2] = {nullptr, nullptr};
    std::vector<unsigned short> landing_;  // a piece read while nothing waits
    int held_ = 0;                         // the stack of the frames decided so far
    int index_ = 0;                        // the frames used so far
    std::size_t next_ = 0;                 // the next frame to fold
    bool pending_ = false;  // frame next_ - 1 is folded into the other stack, not decided
    std::int64_t reported_ = 0;
};

}  // namespace

Status FoldAfterMeans(FoldTeam& team, unsigned short* frame, unsigned short* acc,
                      SharedFrameStats* stats, FoldScratch* scratch) {
    const FoldPlan& plan = team.plan;
    const FrameLayout& l = team.l;
    // Frames that wait for the decision of the one before land in the member's rows of
    // `frame` and of a few more frame-sized buffers, as many as keep the rows that wait
    // within kStashBytes.
    const int members = std::max(1, std::min(omp_get_max_threads(), l.height));
    const std::size_t bandBytes =
        static_cast<std::size_t>((l.height + members - 1) / members) * team.width * 2;
    WaitingMemory memory;
    memory.frame = frame;
    memory.stashFrames = std::clamp<std::size_t>(kStashBytes / std::max<std::size_t>(bandBytes, 1),
                                                 1, kStashFramesMax);
    FoldScratch own;
    FoldScratch& buffers = scratch ? *scratch : own;
    if (memory.stashFrames > 1)
        memory.stash = buffers.Get(2, (memory.stashFrames - 1) * team.frameSamples);
    memory.spareAcc = buffers.Get(0, team.frameSamples);
    if (plan.minimum) memory.spareMinimum = buffers.Get(1, team.frameSamples);
    if (!memory.spareAcc || (plan.minimum && !memory.spareMinimum) ||
        (memory.stashFrames > 1 && !memory.stash))
        return SystemFailure(StatusCode::kNoMemory, ENOMEM);
#pragma omp parallel
    {
        WaitingMember member(team, memory, acc, stats);
        member.Run();
    }
    return team.Result();
}
