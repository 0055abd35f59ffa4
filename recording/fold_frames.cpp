#include "recording/fold_frames.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "imagelib/imagelib.h"

namespace {

// A piece small enough to stay in a core's L2 cache beside the accumulator rows it meets.
constexpr std::size_t kPieceBytes = 128 * 1024;

}  // namespace

Status FoldFrames(const FrameLayout& l, StackMode mode, unsigned short* frame, unsigned short* acc,
                  const FoldHooks& hooks) {
    const unsigned short init = StackInitialValue(mode);
    const auto width = static_cast<std::size_t>(l.width);
    const std::size_t rowBytes = width * 2;
    const int pieceRows = rowBytes >= kPieceBytes ? 1 : static_cast<int>(kPieceBytes / rowBytes);
    std::atomic<bool> failed{false};
    std::atomic<bool> stopped{false};
#pragma omp parallel
    {
        int first = 0;
        int rows = 0;
        BlockOf(l.height, omp_get_num_threads(), omp_get_thread_num(), &first, &rows);
        const std::size_t bandStart = static_cast<std::size_t>(first) * width;
        unsigned short* accBand = acc + bandStart;
        unsigned short* frameBand = frame + bandStart;
        const std::size_t bandSamples = static_cast<std::size_t>(rows) * width;
        for (std::size_t i = 0; i < bandSamples; ++i)
            accBand[i] = init;
        for (std::int32_t index = 0; index < l.frameCount && rows > 0; ++index) {
            if (failed.load(std::memory_order_relaxed) || stopped.load(std::memory_order_relaxed))
                break;
            for (int done = 0; done < rows; done += pieceRows) {
                if (hooks.stop && hooks.stop->load(std::memory_order_relaxed) != 0) {
                    stopped.store(true, std::memory_order_relaxed);
                    break;
                }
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
    if (failed.load()) return Status(StatusCode::kReadError, "image read error");
    if (stopped.load()) return Status(StatusCode::kInterrupted, "interrupted");
    return Status();
}

namespace {

// Samples of a piece of the kappa-sigma fold: its sums (24 bytes a sample) and the samples
// read stay in a core's L2 cache through all the frames, and a read still moves 32 KiB.
constexpr std::size_t kSigmaPieceSamples = 16384;

// The statistics of each frame, which the members of a fold make up together: each adds the
// share of its rows, and, where a frame must be complete before it is folded, says that it
// has added it.
class SharedFrameStats {
public:
    explicit SharedFrameStats(std::size_t frames)
        : sum_(frames), min_(frames), max_(frames), arrived_(frames) {
        for (auto& m : min_)
            m.store(65535, std::memory_order_relaxed);
    }

    void Add(std::size_t frame, const SampleStatistics& s) {
        sum_[frame].fetch_add(s.sum, std::memory_order_relaxed);
        unsigned low = min_[frame].load(std::memory_order_relaxed);
        while (s.min < low &&
               !min_[frame].compare_exchange_weak(low, s.min, std::memory_order_relaxed)) {
        }
        unsigned high = max_[frame].load(std::memory_order_relaxed);
        while (s.max > high &&
               !max_[frame].compare_exchange_weak(high, s.max, std::memory_order_relaxed)) {
        }
    }

    // Publishes this member's share of the frame, added before.
    void Arrive(std::size_t frame) { arrived_[frame].fetch_add(1, std::memory_order_release); }

    bool Complete(std::size_t frame, int members) const {
        return arrived_[frame].load(std::memory_order_acquire) >= members;
    }

    double Mean(std::size_t frame, std::size_t samples) const {
        return static_cast<double>(sum_[frame].load(std::memory_order_relaxed)) /
               static_cast<double>(samples);
    }

    FrameStats Get(std::size_t frame, std::size_t samples) const {
        FrameStats f;
        f.sum = sum_[frame].load(std::memory_order_relaxed);
        f.mean = static_cast<double>(f.sum) / static_cast<double>(samples);
        f.min = static_cast<unsigned short>(min_[frame].load(std::memory_order_relaxed));
        f.max = static_cast<unsigned short>(max_[frame].load(std::memory_order_relaxed));
        return f;
    }

private:
    std::vector<std::atomic<std::uint64_t>> sum_;
    std::vector<std::atomic<unsigned>> min_;
    std::vector<std::atomic<unsigned>> max_;
    std::vector<std::atomic<int>> arrived_;
};

// What the members of one fold share.
struct FoldTeam {
    FoldTeam(const FrameLayout& layout, const FoldPlan& plan, const FoldHooks& hooks)
        : l(layout),
          plan(plan),
          hooks(hooks),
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

    // The dark subtracted, the piece folded at frame index `index`, the minimum kept, for the
    // piece of `samples` samples that starts `at` samples into the frame.
    void FoldPiece(unsigned short* acc, unsigned short* piece, std::size_t at, std::size_t samples,
                   int index) const {
        if (plan.dark) SubtractDarkSpan(piece, plan.dark + at, samples);
        StackSpan(plan.mode, acc + at, piece, samples, index);
        if (plan.minimum) StackSpan(StackMode::kMin, plan.minimum + at, piece, samples, 0);
    }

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

void Fill(unsigned short* samples, std::size_t n, unsigned short value) {
    for (std::size_t i = 0; i < n; ++i)
        samples[i] = value;
}

// The band of rows of the calling member.
struct Band {
    explicit Band(const FoldTeam& team) {
        BlockOf(team.l.height, omp_get_num_threads(), omp_get_thread_num(), &first, &rows);
        start = static_cast<std::size_t>(first) * team.width;
        samples = static_cast<std::size_t>(rows) * team.width;
    }
    int first = 0;
    int rows = 0;
    std::size_t start = 0;
    std::size_t samples = 0;
};

// One pass, frame after frame, as FoldFrames, with the plan's dark, minimum, measurement and
// frames known to be left out; `fold` false only measures.
void FoldInOnePass(FoldTeam& team, unsigned short* frame, unsigned short* acc,
                   SharedFrameStats* stats, bool fold) {
    const Band band(team);
    const FoldPlan& plan = team.plan;
    unsigned short* landing = frame + band.start;
    if (fold) Fill(acc + band.start, band.samples, StackInitialValue(plan.mode));
    if (plan.minimum) Fill(plan.minimum + band.start, band.samples, 65535);
    int index = 0;
    for (std::size_t f = 0; f < team.frames && band.rows > 0; ++f) {
        if (team.Over()) break;
        const bool folds = fold && team.Uses(f);
        if (!folds && !stats) continue;
        SampleStatistics share;
        for (int done = 0; done < band.rows; done += team.pieceRows) {
            if (team.StopAsked()) break;
            const int pieceLen = std::min(band.rows - done, team.pieceRows);
            const std::size_t at = band.start + static_cast<std::size_t>(done) * team.width;
            const std::size_t samples = static_cast<std::size_t>(pieceLen) * team.width;
            if (!team.Read(static_cast<std::int64_t>(f), at, samples, landing)) break;
            if (stats) AddSampleStatistics(landing, samples, &share);
            if (folds) team.FoldPiece(acc, landing, at, samples, index);
        }
        if (team.Over()) break;
        if (stats) stats->Add(f, share);
        if (folds) ++index;
        if (team.hooks.progress && omp_get_thread_num() == 0)
            team.hooks.progress(static_cast<std::int64_t>(f) + 1);
    }
}

// Waits until every member has added its share of frame f; false when the fold fails or
// stops meanwhile.
bool AwaitFrame(FoldTeam& team, const SharedFrameStats& stats, std::size_t f, int members) {
    for (int spins = 0; !stats.Complete(f, members); ++spins) {
        if (team.Over() || team.StopAsked()) return false;
        // A member behind may share this core or wait for one; after a short spin, the
        // waiting member gives its core away.
        if (spins < 256) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        } else {
            std::this_thread::yield();
        }
    }
    return true;
}

// One pass in which each frame waits for its mean: the members read frame f whole into one
// of two buffers and fold frame f - 1 from the other (the plan's maxMean).
void FoldAfterMeans(FoldTeam& team, unsigned short* frame, unsigned short* spare,
                    unsigned short* acc, SharedFrameStats* stats) {
    const Band band(team);
    const FoldPlan& plan = team.plan;
    const int members = std::min(omp_get_num_threads(), team.l.height);
    unsigned short* buffers[2] = {frame + band.start, spare + band.start};
    Fill(acc + band.start, band.samples, StackInitialValue(plan.mode));
    if (plan.minimum) Fill(plan.minimum + band.start, band.samples, 65535);
    if (band.rows == 0) return;
    const std::size_t pieceSamples = static_cast<std::size_t>(team.pieceRows) * team.width;
    int index = 0;
    const auto foldFrame = [&](std::size_t g) {
        if (!AwaitFrame(team, *stats, g, members)) return false;
        if (stats->Mean(g, team.frameSamples) > *plan.maxMean) return true;
        unsigned short* held = buffers[g & 1];
        for (std::size_t done = 0; done < band.samples; done += pieceSamples) {
            const std::size_t samples = std::min(band.samples - done, pieceSamples);
            team.FoldPiece(acc, held + done, band.start + done, samples, index);
        }
        ++index;
        return true;
    };
    for (std::size_t f = 0; f < team.frames; ++f) {
        unsigned short* landing = buffers[f & 1];
        SampleStatistics share;
        for (std::size_t done = 0; done < band.samples; done += pieceSamples) {
            if (team.StopAsked()) break;
            const std::size_t samples = std::min(band.samples - done, pieceSamples);
            if (!team.Read(static_cast<std::int64_t>(f), band.start + done, samples,
                           landing + done))
                break;
            AddSampleStatistics(landing + done, samples, &share);
        }
        if (team.Over()) return;
        stats->Add(f, share);
        stats->Arrive(f);
        if (f > 0 && !foldFrame(f - 1)) return;
        if (team.hooks.progress && omp_get_thread_num() == 0)
            team.hooks.progress(static_cast<std::int64_t>(f));
    }
    if (team.frames > 0 && foldFrame(team.frames - 1) && team.hooks.progress &&
        omp_get_thread_num() == 0)
        team.hooks.progress(static_cast<std::int64_t>(team.frames));
}

// The kappa-sigma clipped average, piece after piece of each member's rows, both passes over
// all frames for one piece before the next.
void FoldClipped(FoldTeam& team, unsigned short* frame, unsigned short* acc,
                 SharedFrameStats* stats, std::int64_t used) {
    const Band band(team);
    const FoldPlan& plan = team.plan;
    const Kappa kappa = *plan.sigma;
    if (plan.minimum) Fill(plan.minimum + band.start, band.samples, 65535);
    Fill(acc + band.start, band.samples, StackInitialValue(StackMode::kAverage));
    if (band.samples == 0) return;
    const std::size_t piece = std::min(band.samples, kSigmaPieceSamples);
    std::vector<std::uint64_t> sum(piece);
    std::vector<std::uint64_t> squares(piece);  // the second pass's kept sums, once the
    std::vector<std::uint32_t> kept(piece);     // bounds are drawn from the squares
    std::vector<unsigned short> low(piece);
    std::vector<unsigned short> high(piece);
    unsigned short* landing = frame + band.start;
    const std::size_t pieces = (band.samples + piece - 1) / piece;
    for (std::size_t p = 0; p < pieces; ++p) {
        const std::size_t done = p * piece;
        const std::size_t at = band.start + done;
        const std::size_t samples = std::min(band.samples - done, piece);
        std::fill(sum.begin(), sum.end(), 0);
        std::fill(squares.begin(), squares.end(), 0);
        for (std::size_t f = 0; f < team.frames; ++f) {
            const bool folds = team.Uses(f);
            if (!folds && !stats) continue;
            if (team.StopAsked() || !team.Read(static_cast<std::int64_t>(f), at, samples, landing))
                return;
            if (stats) {
                SampleStatistics share;
                AddSampleStatistics(landing, samples, &share);
                stats->Add(f, share);
            }
            if (!folds) continue;
            if (plan.dark) SubtractDarkSpan(landing, plan.dark + at, samples);
            SigmaSumsSpan(sum.data(), squares.data(), landing, samples);
            if (plan.minimum) StackSpan(StackMode::kMin, plan.minimum + at, landing, samples, 0);
        }
        if (used > 0) {
            SigmaBoundsSpan(low.data(), high.data(), sum.data(), squares.data(), samples, used,
                            kappa);
            std::fill(squares.begin(), squares.end(), 0);
            std::fill(kept.begin(), kept.end(), 0);
            for (std::size_t f = 0; f < team.frames; ++f) {
                if (!team.Uses(f)) continue;
                if (team.StopAsked() ||
                    !team.Read(static_cast<std::int64_t>(f), at, samples, landing))
                    return;
                if (plan.dark) SubtractDarkSpan(landing, plan.dark + at, samples);
                SigmaKeptSpan(squares.data(), kept.data(), low.data(), high.data(), landing,
                              samples);
            }
            SigmaAverageSpan(acc + at, squares.data(), kept.data(), sum.data(), samples, used);
        }
        if (team.hooks.progress && omp_get_thread_num() == 0)
            team.hooks.progress(static_cast<std::int64_t>(team.frames * (p + 1) / pieces));
    }
}

}  // namespace

bool IsPlainFold(const FoldPlan& plan) {
    return !plan.dark && !plan.measure && !plan.maxMean && !plan.known && !plan.minimum &&
           !plan.sigma;
}

Status FoldFramesPlanned(const FrameLayout& l, const FoldPlan& plan, unsigned short* frame,
                         unsigned short* acc, FoldResult* result, const FoldHooks& hooks) {
    result->frames.clear();
    result->used = 0;
    const std::int32_t frameCount = l.frameCount > 0 ? l.frameCount : 0;
    // Where frames are chosen before the fold or by two passes, their means come first.
    if (plan.maxMean && (plan.known || plan.sigma)) {
        std::vector<FrameStats> decided;
        if (plan.known) {
            decided = *plan.known;
        } else {
            const Status measured = MeasureFrames(l, frame, &decided, hooks);
            if (!measured.ok()) return measured;
        }
        LeaveOutBrightFrames(&decided, plan.maxMean, std::nullopt);
        FoldPlan chosen = plan;
        chosen.known = &decided;
        chosen.maxMean.reset();
        return FoldFramesPlanned(l, chosen, frame, acc, result, hooks);
    }
    if (IsPlainFold(plan)) {
        const Status status = FoldFrames(l, plan.mode, frame, acc, hooks);
        result->used = frameCount;
        return status;
    }
    FoldTeam team(l, plan, hooks);
    const bool measures = (plan.measure || plan.maxMean) && !plan.known;
    std::optional<SharedFrameStats> stats;
    if (measures) stats.emplace(team.frames);
    SharedFrameStats* shared = stats ? &*stats : nullptr;
    if (plan.sigma) {
        const std::int64_t used = plan.known ? FramesUsed(*plan.known) : frameCount;
#pragma omp parallel
        FoldClipped(team, frame, acc, shared, used);
    } else if (plan.maxMean && !plan.known) {
        std::unique_ptr<unsigned short[]> spare(
            new (std::nothrow) unsigned short[team.frameSamples]);
        if (!spare) return SystemFailure(StatusCode::kNoMemory, ENOMEM);
#pragma omp parallel
        FoldAfterMeans(team, frame, spare.get(), acc, shared);
    } else {
#pragma omp parallel
        FoldInOnePass(team, frame, acc, shared, true);
    }
    const Status status = team.Result();
    if (!status.ok()) return status;
    if (plan.known) {
        result->frames = *plan.known;
    } else if (shared) {
        result->frames.resize(team.frames);
        for (std::size_t f = 0; f < team.frames; ++f) {
            FrameStats& s = result->frames[f] = shared->Get(f, team.frameSamples);
            s.used = !(plan.maxMean && s.mean > *plan.maxMean);
        }
    }
    result->used = result->frames.empty() ? frameCount : FramesUsed(result->frames);
    return status;
}

Status MeasureFrames(const FrameLayout& l, unsigned short* frame, std::vector<FrameStats>* frames,
                     const FoldHooks& hooks) {
    frames->clear();
    FoldPlan plan;
    plan.measure = true;
    FoldTeam team(l, plan, hooks);
    SharedFrameStats stats(team.frames);
#pragma omp parallel
    FoldInOnePass(team, frame, nullptr, &stats, false);
    const Status status = team.Result();
    if (!status.ok()) return status;
    frames->resize(team.frames);
    for (std::size_t f = 0; f < team.frames; ++f)
        (*frames)[f] = stats.Get(f, team.frameSamples);
    return status;
}
