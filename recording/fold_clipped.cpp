#include "recording/fold_clipped.h"

#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "imagelib/imagelib.h"
#include "imagelib/sample_statistics.h"
#include "imagelib/sigma_clip.h"
#include "imagelib/stack_rules.h"

namespace {

// Samples of a piece of the kappa-sigma fold, and frames of a block: a read moves 128 KiB
// as the plain fold's do, and a block's samples meet the piece's sums (12 bytes a sample in
// the first pass and 10 in the second, up to kSigmaNarrowFrames frames) while those are in
// the core's caches. Smaller pieces, whose sums and blocks would fit a core's L2 cache,
// measured slower: each read costs a system call. Larger blocks fit no cache.
constexpr std::size_t kSigmaPieceSamples = 65536;
constexpr int kSigmaBlockFrames = 4;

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
void FoldClippedWith(FoldTeam& team, unsigned short* acc, SharedFrameStats* stats,
                     const FoldBand& band, const std::vector<std::int64_t>& folded) {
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

// One member's part of the fold.
void FoldClippedMember(FoldTeam& team, unsigned short* acc, SharedFrameStats* stats) {
    const FoldBand band(team);
    const FoldPlan& plan = team.plan;
    if (plan.minimum) FillSamples(plan.minimum + band.start, band.samples, 65535);
    FillSamples(acc + band.start, band.samples, StackInitialValue(StackMode::kAverage));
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

Status FoldClipped(FoldTeam& team, unsigned short* acc, SharedFrameStats* stats) {
#pragma omp parallel
    FoldClippedMember(team, acc, stats);
    return team.Result();
}
