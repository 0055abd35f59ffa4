#include "recording/fold_frames.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "imagelib/frame_rules.h"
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

// Samples of a piece of the kappa-sigma fold, and frames of a block: a read moves 128 KiB
// as the plain fold's do, and a block's samples meet the piece's sums (12 bytes a sample in
// the first pass and 10 in the second, up to kSigmaNarrowFrames frames) while those are in
// the core's caches. Smaller pieces, whose sums and blocks would fit a core's L2 cache,
// measured slower: each read costs a system call. Larger blocks fit no cache.
constexpr std::size_t kSigmaPieceSamples = 65536;
constexpr int kSigmaBlockFrames = 4;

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

// The statistics of each frame, which the members of a fold make up together. Each member
// adds the share of its rows to a list of its own, so that no two write the same memory,
// and, where a frame must be complete before it is folded, publishes its share. A share may
// also be published by another member that read those rows itself (AwaitFrame); both then
// store the same values, so the first one to publish stands.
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
        if (plan.dark && !plan.minimum) {
            StackSpanDark(plan.mode, acc + at, piece, plan.dark + at, samples, index);
            return;
        }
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
        if (stats) stats->Add(omp_get_thread_num(), f, share);
        if (folds) ++index;
        if (team.hooks.progress && omp_get_thread_num() == 0)
            team.hooks.progress(static_cast<std::int64_t>(f) + 1);
    }
}

// Waits until every member's share of frame f is published; false when the fold fails or
// stops meanwhile. A member that is late (another process holds its core, say) would hold up
// every other one: after a short wait, the waiting member reads the missing rows of frame f
// itself into `scratch` (a piece's worth) and publishes their share (one member for each
// missing share), so the fold goes on at the speed of the members that run, as the plain
// fold does.
bool AwaitFrame(FoldTeam& team, SharedFrameStats& stats, std::size_t f, int members,
                unsigned short* scratch) {
    if (stats.Complete(f, members)) return true;
    const auto start = std::chrono::steady_clock::now();
    while (!stats.Complete(f, members)) {
        if (team.Over() || team.StopAsked()) return false;
        if (std::chrono::steady_clock::now() - start < kPatience) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
            continue;
        }
        const std::size_t pieceSamples = static_cast<std::size_t>(team.pieceRows) * team.width;
        for (int k = 0; k < members; ++k) {
            if (stats.Ready(k, f) || !stats.Claim(k, f)) continue;
            int first = 0;
            int rows = 0;
            BlockOf(team.l.height, omp_get_num_threads(), k, &first, &rows);
            const std::size_t start = static_cast<std::size_t>(first) * team.width;
            const std::size_t samples = static_cast<std::size_t>(rows) * team.width;
            SampleStatistics share;
            for (std::size_t done = 0; done < samples; done += pieceSamples) {
                const std::size_t n = std::min(samples - done, pieceSamples);
                if (!team.Read(static_cast<std::int64_t>(f), start + done, n, scratch))
                    return false;
                AddSampleStatistics(scratch, n, &share);
            }
            stats.Publish(k, f, share);
        }
    }
    return true;
}

// One pass in which each frame waits for its mean (the plan's maxMean) before it counts.
// A frame is folded while it is read, piece by piece in the core's cache as FoldFrames does,
// but into a second accumulator (and minimum): `held` holds the stack of the frames decided
// so far, and the fold of the next frame goes from it to the other buffer. Once that frame's
// mean is known, the other buffer becomes `held` if the frame is used, else it is left to
// be overwritten. Frame f + 1 can only be folded from the stack that frame f's decision
// picks; a member that starts frame f + 1 before the others have published their shares of
// frame f lands its pieces in its rows of `frame` instead, and folds them as soon as the
// decision stands (at the latest after its last piece: AwaitFrame). So a member waits only
// for another that is more than a frame behind, and then not for long.
void FoldAfterMeans(FoldTeam& team, unsigned short* frame, unsigned short* stash,
                    std::size_t stashFrames, unsigned short* spareAcc, unsigned short* spareMinimum,
                    unsigned short* acc, SharedFrameStats* stats) {
    const Band band(team);
    const FoldPlan& plan = team.plan;
    const int member = omp_get_thread_num();
    const int members = std::min(omp_get_num_threads(), team.l.height);
    unsigned short* accs[2] = {acc + band.start, spareAcc + band.start};
    unsigned short* minima[2] = {nullptr, nullptr};
    if (plan.minimum) {
        minima[0] = plan.minimum + band.start;
        minima[1] = spareMinimum + band.start;
    }
    Fill(accs[0], band.samples, StackInitialValue(plan.mode));
    if (plan.minimum) Fill(minima[0], band.samples, 65535);
    if (band.rows == 0) return;
    const std::size_t pieceSamples = static_cast<std::size_t>(team.pieceRows) * team.width;
    std::vector<unsigned short> landing(pieceSamples);
    int held = 0;
    int index = 0;  // the frames used so far
    // Folds `samples` samples that start `done` into the band from `held` to the other buffer,
    // and adds them to `share` unless that is null.
    const auto foldPiece = [&](unsigned short* piece, std::size_t done, std::size_t samples,
                               SampleStatistics* share) {
        const std::size_t at = band.start + done;
        const unsigned short* dark = plan.dark ? plan.dark + at : nullptr;
        if (dark && plan.minimum) {
            if (share) AddSampleStatistics(piece, samples, share);
            share = nullptr;
            SubtractDarkSpan(piece, dark, samples);
            dark = nullptr;
        }
        if (share) {
            StackSpanIntoMeasured(plan.mode, accs[1 - held] + done, accs[held] + done, piece, dark,
                                  samples, index, share);
        } else {
            StackSpanInto(plan.mode, accs[1 - held] + done, accs[held] + done, piece, dark, samples,
                          index);
        }
        if (plan.minimum)
            StackSpanInto(StackMode::kMin, minima[1 - held] + done, minima[held] + done, piece,
                          nullptr, samples, 0);
    };
    // Takes frame g's decision once every share of it stands.
    const auto decide = [&](std::size_t g) {
        if (stats->Mean(g, team.frameSamples, members) > *plan.maxMean) return;
        held = 1 - held;
        ++index;
    };
    const std::size_t pieces = (band.samples + pieceSamples - 1) / pieceSamples;
    // The member's rows of frame g wait in slot g % stashFrames while they cannot be folded.
    const auto slot = [&](std::size_t g) {
        const std::size_t k = g % stashFrames;
        return k == 0 ? frame + band.start : stash + (k - 1) * team.frameSamples + band.start;
    };
    const auto foldStashed = [&](std::size_t g, std::size_t count) {
        unsigned short* rows = slot(g);
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t done = k * pieceSamples;
            foldPiece(rows + done, done, std::min(band.samples - done, pieceSamples), nullptr);
        }
    };
    std::size_t next = 0;  // the next frame to fold
    bool pending = false;  // frame next - 1 is folded into the other stack, but not decided
    // Decides frame next - 1 if it stands (or, with `wait`, once it stands) and folds the
    // frames that wait, up to frame `upTo`, as far as the decisions go; false when the fold
    // fails or stops.
    const auto catchUp = [&](std::size_t upTo, bool wait) {
        for (;;) {
            if (pending) {
                if (!stats->Complete(next - 1, members)) {
                    if (!wait) return true;
                    if (!AwaitFrame(team, *stats, next - 1, members, landing.data())) return false;
                }
                decide(next - 1);
                pending = false;
            }
            if (next >= upTo) return true;
            foldStashed(next, pieces);
            ++next;
            pending = true;
        }
    };
    std::int64_t reported = 0;
    for (std::size_t f = 0; f < team.frames; ++f) {
        // Frame f takes the slot of frame f - stashFrames, which must be folded by now.
        if (!catchUp(f, false)) return;
        if (next + stashFrames <= f && !catchUp(f + 1 - stashFrames, true)) return;
        bool inCache = next == f && !pending;
        std::size_t waited = 0;  // pieces of frame f in its slot
        unsigned short* rows = slot(f);
        SampleStatistics share;
        for (std::size_t k = 0; k < pieces; ++k) {
            if (team.StopAsked()) break;
            const std::size_t done = k * pieceSamples;
            const std::size_t samples = std::min(band.samples - done, pieceSamples);
            unsigned short* piece = inCache ? landing.data() : rows + done;
            if (!team.Read(static_cast<std::int64_t>(f), band.start + done, samples, piece)) break;
            if (inCache) {
                foldPiece(piece, done, samples, &share);
                continue;
            }
            AddSampleStatistics(piece, samples, &share);
            waited = k + 1;
            if (next == f && pending && stats->Complete(f - 1, members)) {
                decide(f - 1);
                pending = false;
                foldStashed(f, waited);
                inCache = true;
            }
        }
        if (team.Over()) return;
        stats->Publish(member, f, share);
        if (inCache) {
            next = f + 1;
            pending = true;
        } else if (!catchUp(f + 1, false)) {
            return;
        }
        const auto decided = static_cast<std::int64_t>(next) - (pending ? 1 : 0);
        if (team.hooks.progress && member == 0 && decided > reported)
            team.hooks.progress(reported = decided);
    }
    if (!catchUp(team.frames, true)) return;
    if (pending) {
        if (!AwaitFrame(team, *stats, next - 1, members, landing.data())) return;
        decide(next - 1);
    }
    if (held == 1) {
        std::copy(accs[1], accs[1] + band.samples, accs[0]);
        if (plan.minimum) std::copy(minima[1], minima[1] + band.samples, minima[0]);
    }
    if (team.hooks.progress && member == 0 && reported < static_cast<std::int64_t>(team.frames))
        team.hooks.progress(static_cast<std::int64_t>(team.frames));
}

// The sums of a piece of the kappa-sigma fold: 32-bit sums and kept sums and 16-bit kept
// counts up to kSigmaNarrowFrames frames, 64-bit sums and 32-bit counts beyond.
template <typename Sum, typename Count>
struct ClipSums {
    explicit ClipSums(std::size_t piece)
        : sum(piece), squares(piece), keptSum(piece), kept(piece), low(piece), high(piece) {}
    std::vector<Sum> sum;
    std::vector<std::uint64_t> squares;
    std::vector<Sum> keptSum;
    std::vector<Count> kept;
    std::vector<unsigned short> low;
    std::vector<unsigned short> high;
};

// The kappa-sigma clipped average, piece after piece of each member's rows, both passes over
// all frames for one piece before the next. The frames of a piece are read a block at a time,
// so that the piece's sums meet a whole block of frames while they are in registers.
template <typename Sum, typename Count>
void FoldClippedWith(FoldTeam& team, unsigned short* acc, SharedFrameStats* stats, const Band& band,
                     const std::vector<std::int64_t>& folded) {
    const FoldPlan& plan = team.plan;
    const Kappa kappa = *plan.sigma;
    const auto used = static_cast<std::int64_t>(folded.size());
    const std::size_t piece = std::min(band.samples, kSigmaPieceSamples);
    ClipSums<Sum, Count> sums(piece);
    std::vector<unsigned short> block(piece * kSigmaBlockFrames);
    unsigned short* slots[kSigmaBlockFrames];
    for (int b = 0; b < kSigmaBlockFrames; ++b)
        slots[b] = block.data() + static_cast<std::size_t>(b) * piece;
    // Reads the piece of a block of frames from folded[first] on and subtracts the dark;
    // the count read, or 0 when the fold fails or stops.
    const auto readBlock = [&](std::size_t first, std::size_t at, std::size_t samples,
                               bool measure) {
        const int count =
            static_cast<int>(std::min<std::size_t>(kSigmaBlockFrames, folded.size() - first));
        for (int b = 0; b < count; ++b) {
            unsigned short* landing = slots[b];
            const std::int64_t f = folded[first + static_cast<std::size_t>(b)];
            if (team.StopAsked() || !team.Read(f, at, samples, landing)) return 0;
            if (measure && stats) {
                SampleStatistics share;
                AddSampleStatistics(landing, samples, &share);
                stats->Add(omp_get_thread_num(), static_cast<std::size_t>(f), share);
            }
            if (plan.dark) SubtractDarkSpan(landing, plan.dark + at, samples);
            if (measure && plan.minimum)
                StackSpan(StackMode::kMin, plan.minimum + at, landing, samples, 0);
        }
        return count;
    };
    const std::size_t pieces = (band.samples + piece - 1) / piece;
    for (std::size_t p = 0; p < pieces; ++p) {
        const std::size_t at = band.start + p * piece;
        const std::size_t samples = std::min(band.samples - p * piece, piece);
        std::fill(sums.sum.begin(), sums.sum.end(), 0);
        std::fill(sums.squares.begin(), sums.squares.end(), 0);
        for (std::size_t first = 0; first < folded.size(); first += kSigmaBlockFrames) {
            const int count = readBlock(first, at, samples, true);
            if (count == 0) return;
            SigmaSumsSpan(sums.sum.data(), sums.squares.data(), slots, count, samples);
        }
        SigmaBoundsSpan(sums.low.data(), sums.high.data(), sums.sum.data(), sums.squares.data(),
                        samples, used, kappa);
        std::fill(sums.keptSum.begin(), sums.keptSum.end(), 0);
        std::fill(sums.kept.begin(), sums.kept.end(), 0);
        for (std::size_t first = 0; first < folded.size(); first += kSigmaBlockFrames) {
            const int count = readBlock(first, at, samples, false);
            if (count == 0) return;
            SigmaKeptSpan(sums.keptSum.data(), sums.kept.data(), sums.low.data(), sums.high.data(),
                          slots, count, samples);
        }
        SigmaAverageSpan(acc + at, sums.keptSum.data(), sums.kept.data(), sums.sum.data(), samples,
                         used);
        if (team.hooks.progress && omp_get_thread_num() == 0)
            team.hooks.progress(static_cast<std::int64_t>(team.frames * (p + 1) / pieces));
    }
}

void FoldClipped(FoldTeam& team, unsigned short* acc, SharedFrameStats* stats) {
    const Band band(team);
    const FoldPlan& plan = team.plan;
    if (plan.minimum) Fill(plan.minimum + band.start, band.samples, 65535);
    Fill(acc + band.start, band.samples, StackInitialValue(StackMode::kAverage));
    if (band.samples == 0) return;
    std::vector<std::int64_t> folded;
    for (std::size_t f = 0; f < team.frames; ++f)
        if (team.Uses(f)) folded.push_back(static_cast<std::int64_t>(f));
    if (folded.empty()) return;
    if (static_cast<std::int64_t>(folded.size()) <= kSigmaNarrowFrames)
        FoldClippedWith<std::uint32_t, std::uint16_t>(team, acc, stats, band, folded);
    else
        FoldClippedWith<std::uint64_t, std::uint32_t>(team, acc, stats, band, folded);
}

}  // namespace

bool IsPlainFold(const FoldPlan& plan) {
    return !plan.dark && !plan.measure && !plan.maxMean && !plan.known && !plan.minimum &&
           !plan.sigma;
}

unsigned short* FoldScratch::Get(int slot, std::size_t samples) {
    const auto k = static_cast<std::size_t>(slot);
    if (sizes_[k] < samples || !buffers_[k]) {
        // Left unzeroed: the fold writes every sample before it reads it.
        std::unique_ptr<unsigned short[]> grown(new (std::nothrow) unsigned short[samples]);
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
            const Status measured = MeasureFrames(l, frame, &decided, hooks);
            if (!measured.ok()) return measured;
        }
        LeaveOutBrightFrames(&decided, plan.maxMean, std::nullopt);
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
    if (measures) stats.emplace(team.frames, omp_get_max_threads());
    SharedFrameStats* shared = stats ? &*stats : nullptr;
    if (plan.sigma) {
#pragma omp parallel
        FoldClipped(team, acc, shared);
    } else if (plan.maxMean && !plan.known) {
        // Frames that wait for the decision of the one before land in the member's rows of
        // `frame` and of a few more frame-sized buffers, as many as keep the rows that wait
        // within kStashBytes.
        const int members = std::max(1, std::min(omp_get_max_threads(), l.height));
        const std::size_t bandBytes =
            static_cast<std::size_t>((l.height + members - 1) / members) * team.width * 2;
        const std::size_t stashFrames = std::clamp<std::size_t>(
            kStashBytes / std::max<std::size_t>(bandBytes, 1), 1, kStashFramesMax);
        FoldScratch own;
        FoldScratch& memory = scratch ? *scratch : own;
        unsigned short* stash = nullptr;
        if (stashFrames > 1) stash = memory.Get(2, (stashFrames - 1) * team.frameSamples);
        unsigned short* spareAcc = memory.Get(0, team.frameSamples);
        unsigned short* spareMinimum = plan.minimum ? memory.Get(1, team.frameSamples) : nullptr;
        if (!spareAcc || (plan.minimum && !spareMinimum) || (stashFrames > 1 && !stash))
            return SystemFailure(StatusCode::kNoMemory, ENOMEM);
#pragma omp parallel
        FoldAfterMeans(team, frame, stash, stashFrames, spareAcc, spareMinimum, acc, shared);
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
    SharedFrameStats stats(team.frames, omp_get_max_threads());
#pragma omp parallel
    FoldInOnePass(team, frame, nullptr, &stats, false);
    const Status status = team.Result();
    if (!status.ok()) return status;
    frames->resize(team.frames);
    for (std::size_t f = 0; f < team.frames; ++f)
        (*frames)[f] = stats.Get(f, team.frameSamples);
    return status;
}
