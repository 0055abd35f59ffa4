/*
 * Folds a recording's frames into one stack, splitting each frame's rows among an OpenMP team
 * whose members write separate bands and so need no locks. A plan with no options takes the plain
 * loop; any other goes through a FoldTeam to the clipped, mean-waiting or one-pass fold. Where a
 * brightness limit meets known statistics or clipping, the means are settled first and the planner
 * calls itself with the frames already chosen. Members cannot return out of a parallel region, so
 * failures and stops travel through shared flags and become a Status after the team has joined.
 */
#include "recording/fold_frames.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "imagelib/imagelib.h"
#include "imagelib/sample_statistics.h"
#include "imagelib/stack_rules.h"
#include "recording/fold_after_means.h"
#include "recording/fold_clipped.h"
#include "recording/fold_team.h"

Status FoldFrames(const FrameLayout& l, StackMode mode, unsigned short* frame, unsigned short* acc,
                  const FoldHooks& hooks) {
    const unsigned short init = StackInitialValue(mode);
    const auto width = static_cast<std::size_t>(l.width);
    const std::size_t rowBytes = width * 2;
    // A row of kPieceBytes or more is read alone, so pieceRows stays at least 1; at 0 the piece
    // loop would never advance.
    const int pieceRows = rowBytes >= kPieceBytes ? 1 : static_cast<int>(kPieceBytes / rowBytes);
    std::atomic<bool> failed{false};
    std::atomic<bool> stopped{false};
#pragma omp parallel
    {
        int first = 0;
        int rows = 0;
        // With more threads than rows a member can get 0 rows; the rows > 0 test then keeps it
        // from reading at all.
        BlockOf(l.height, omp_get_num_threads(), omp_get_thread_num(), &first, &rows);
        const std::size_t bandStart = static_cast<std::size_t>(first) * width;
        unsigned short* accBand = acc + bandStart;
        unsigned short* frameBand = frame + bandStart;
        const std::size_t bandSamples = static_cast<std::size_t>(rows) * width;
        for (std::size_t i = 0; i < bandSamples; ++i)
            accBand[i] = init;
        for (std::int32_t index = 0; index < l.frameCount && rows > 0; ++index) {
            // Relaxed order is enough because the flags guard no other data, and the end of the
            // parallel region orders them before the final loads.
            if (failed.load(std::memory_order_relaxed) || stopped.load(std::memory_order_relaxed))
                break;
            for (int done = 0; done < rows; done += pieceRows) {
                // This break leaves just the piece loop; the test at the top of the frame loop
                // then ends this member and the others.
                if (hooks.stop && hooks.stop->load(std::memory_order_relaxed) != 0) {
                    stopped.store(true, std::memory_order_relaxed);
                    break;
                }
                // The last piece may be short: 10 rows in pieces of 4 give 4, 4 and 2.
                const int pieceLen = rows - done < pieceRows ? rows - done : pieceRows;
                const std::size_t offset = static_cast<std::size_t>(done) * width;
                const std::size_t samples = static_cast<std::size_t>(pieceLen) * width;
                // Every piece lands in the first rows of the band, which stay in the core's
                // cache, instead of streaming the band's whole share of the frame buffer
                // through memory as well.
                if (!ReadFrameSamples(l, index, bandStart + offset, samples, frameBand).ok()) {
                    failed.store(true, std::memory_order_relaxed);
                    break;
                }
                StackSpan(mode, accBand + offset, frameBand, samples, index);
            }
            // The team's member 0 is the calling thread.
            if (hooks.progress && omp_get_thread_num() == 0) hooks.progress(index + 1);
        }
    }
    // A read error takes precedence when another member saw the stop flag in the same fold.
    if (failed.load()) return Status(StatusCode::kReadError, "image read error");
    if (stopped.load()) return Status(StatusCode::kInterrupted, "interrupted");
    return Status();
}

namespace {

// The dark subtracted, the piece folded at frame index `index`, the minimum kept, for the
// piece of `samples` samples that starts `at` samples into the frame.
void FoldPiece(const FoldPlan& plan, unsigned short* acc, unsigned short* piece, std::size_t at,
               std::size_t samples, int index) {
    // Without a minimum, one call takes the dark and the piece together. With one, the dark is
    // subtracted in place first, since both the stack and the minimum need the corrected samples.
    if (plan.dark && !plan.minimum) {
        StackSpanDark(plan.mode, acc + at, piece, plan.dark + at, samples, index);
        return;
    }
    if (plan.dark) SubtractDarkSpan(piece, plan.dark + at, samples);
    StackSpan(plan.mode, acc + at, piece, samples, index);
    if (plan.minimum) StackSpan(StackMode::kMin, plan.minimum + at, piece, samples, 0);
}

// One pass, frame after frame, as FoldFrames, with the plan's dark, minimum, measurement and
// frames known to be left out; `fold` false only measures.
void FoldInOnePassMember(FoldTeam& team, unsigned short* frame, unsigned short* acc,
                         SharedFrameStats* stats, bool fold) {
    const FoldBand band(team);
    const FoldPlan& plan = team.plan;
    unsigned short* landing = frame + band.start;
    // When only measuring, acc is not touched and may be null, as MeasureFrames passes it.
    if (fold) FillSamples(acc + band.start, band.samples, StackInitialValue(plan.mode));
    if (plan.minimum) FillSamples(plan.minimum + band.start, band.samples, 65535);
    // Counts the frames folded, not those passed: if frame 1 of 0, 1, 2 is left out, frames 0 and
    // 2 fold at index 0 and 1, so the gap does not distort the stacking rule.
    int index = 0;
    for (std::size_t f = 0; f < team.frames && band.rows > 0; ++f) {
        if (team.Over()) break;
        const bool folds = fold && team.Uses(f);
        // A frame the plan leaves out is still read when statistics are wanted.
        if (!folds && !stats) continue;
        SampleStatistics share;
        for (int done = 0; done < band.rows; done += team.pieceRows) {
            if (team.StopAsked()) break;
            const int pieceLen = std::min(band.rows - done, team.pieceRows);
            const std::size_t at = band.start + static_cast<std::size_t>(done) * team.width;
            const std::size_t samples = static_cast<std::size_t>(pieceLen) * team.width;
            if (!team.Read(static_cast<std::int64_t>(f), at, samples, landing)) break;
            // Must come before FoldPiece, which may subtract the dark in place: the statistics
            // describe the samples as recorded.
            if (stats) AddSampleStatistics(landing, samples, &share);
            if (folds) FoldPiece(team.plan, acc, landing, at, samples, index);
        }
        // After a break above, share covers part of the band, so the member leaves before adding
        // it.
        if (team.Over()) break;
        if (stats) stats->Add(omp_get_thread_num(), f, share);
        if (folds) ++index;
        if (team.hooks.progress && omp_get_thread_num() == 0)
            team.hooks.progress(static_cast<std::int64_t>(f) + 1);
    }
}

// The one-pass fold with the team's default size; `fold` false only measures.
Status FoldInOnePass(FoldTeam& team, unsigned short* frame, unsigned short* acc,
                     SharedFrameStats* stats, bool fold) {
#pragma omp parallel
    FoldInOnePassMember(team, frame, acc, stats, fold);
    return team.Result();
}

}  // namespace

// Guards the shortcut to FoldFrames, which receives the mode and nothing else of the plan. An
// option added to FoldPlan must be tested here too, or the shortcut would silently ignore it.
bool IsPlainFold(const FoldPlan& plan) {
    return !plan.dark && !plan.measure && !plan.maxMean && !plan.known && !plan.minimum &&
           !plan.sigma;
}

// Buffers grow but do not shrink: requests for 100, 60 and 200 samples allocate, reuse and
// replace. A larger request for the same slot discards the old contents and invalidates the
// pointer given earlier. The null test makes even a first request for 0 samples return a buffer.
unsigned short* FoldScratch::Get(int slot, std::size_t samples) {
    const auto k = static_cast<std::size_t>(slot);
    if (sizes_[k] < samples || !buffers_[k]) {
        // Left unzeroed: the fold writes every sample before it reads it.
        std::unique_ptr<unsigned short[]> grown(new (std::nothrow) unsigned short[samples]);
        // The slot's old buffer and size stay as they were when the allocation fails.
        if (!grown) return nullptr;
        buffers_[k] = std::move(grown);
        sizes_[k] = samples;
    }
    return buffers_[k].get();
}

Status FoldFramesPlanned(const FrameLayout& l, const FoldPlan& plan, unsigned short* frame,
                         unsigned short* acc, FoldResult* result, const FoldHooks& hooks,
                         FoldScratch* scratch) {
    result->frames.clear();
    result->used = 0;
    const std::int32_t frameCount = l.frameCount > 0 ? l.frameCount : 0;
    // Where frames are chosen before the fold or by two passes, their means come first.
    if (plan.maxMean && (plan.known || plan.sigma)) {
        std::vector<FrameStats> decided;
        if (plan.known) {
            decided = *plan.known;
        } else {
            // Measuring reads the frames once more and runs the progress hook through its own
            // count; with clipping, which reads twice, a used frame is read three times.
            const Status measured = MeasureFrames(l, frame, &decided, hooks);
            if (!measured.ok()) return measured;
        }
        LeaveOutBrightFrames(&decided, plan.maxMean, std::nullopt);
        // The copy has known set and maxMean cleared, so the nested call cannot enter this branch
        // again. It points at decided, which must live until that call returns.
        FoldPlan chosen = plan;
        chosen.known = &decided;
        chosen.maxMean.reset();
        return FoldFramesPlanned(l, chosen, frame, acc, result, hooks, scratch);
    }
    if (IsPlainFold(plan)) {
        const Status status = FoldFrames(l, plan.mode, frame, acc, hooks);
        result->used = frameCount;
        return status;
    }
    FoldTeam team(l, plan, hooks);
    const bool measures = (plan.measure || plan.maxMean) && !plan.known;
    std::optional<SharedFrameStats> stats;
    // One share per possible member; the largest team size is taken because the team does not
    // exist yet.
    if (measures) stats.emplace(team.frames, omp_get_max_threads());
    SharedFrameStats* shared = stats ? &*stats : nullptr;
    Status status;
    // By now maxMean implies neither known nor sigma, so the order of these tests hides no
    // combination.
    if (plan.sigma) {
        status = FoldClipped(team, acc, shared);
    } else if (plan.maxMean && !plan.known) {
        status = FoldAfterMeans(team, frame, acc, shared, scratch);
    } else {
        status = FoldInOnePass(team, frame, acc, shared, true);
    }
    if (!status.ok()) return status;
    if (plan.known) {
        result->frames = *plan.known;
    } else if (shared) {
        result->frames.resize(team.frames);
        for (std::size_t f = 0; f < team.frames; ++f) {
            FrameStats& s = result->frames[f] = shared->Get(f, team.frameSamples);
            // Must match the test in WaitingMember::Decide, or the report would disagree with the
            // stack: a mean equal to maxMean is used.
            s.used = !(plan.maxMean && s.mean > *plan.maxMean);
        }
    }
    // No statistics means no frame was left out, so the whole count was used.
    result->used = result->frames.empty() ? frameCount : FramesUsed(result->frames);
    return status;
}

Status MeasureFrames(const FrameLayout& l, unsigned short* frame, std::vector<FrameStats>* frames,
                     const FoldHooks& hooks) {
    // Cleared first and resized after success, so a failed or interrupted measurement leaves the
    // list empty.
    frames->clear();
    FoldPlan plan;
    plan.measure = true;
    FoldTeam team(l, plan, hooks);
    SharedFrameStats stats(team.frames, omp_get_max_threads());
    const Status status = FoldInOnePass(team, frame, nullptr, &stats, false);
    if (!status.ok()) return status;
    frames->resize(team.frames);
    for (std::size_t f = 0; f < team.frames; ++f)
        (*frames)[f] = stats.Get(f, team.frameSamples);
    return status;
}
