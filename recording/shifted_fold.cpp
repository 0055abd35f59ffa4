/*
 * Folds a list of frames, each moved by its own shift, into one stack with an OpenMP team.
 * FoldShiftedFrames gives each member its own block of rows, so acc is written without locks. For
 * each piece of those rows ShiftPiece reads the source rows, subtracts the dark, mends hot pixels
 * and shifts. FoldPlain stacks the pieces frame by frame; FoldClipped goes over all frames twice
 * for each piece. Failures and stops are left in the Team's flags, which become the Status after
 * the parallel region.
 */
#include "recording/shifted_fold.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "imagelib/stack_rules.h"

namespace {

// A piece of about 128 KiB of rows, as the plain fold reads them.
constexpr std::size_t kPieceBytes = 128 * 1024;
// Frames of the kappa-sigma clip shifted at once for each piece.
constexpr int kBlockFrames = 4;

// What the members share. The references are to the caller's arguments, which outlive the region,
// and the other values are set before it starts; inside it only the three flags change, so they
// alone are atomic.
struct Team {
    Team(const FrameLayout& layout, const ShiftedFoldPlan& p, const FoldHooks& h)
        : l(layout), plan(p), hooks(h) {}
    const FrameLayout& l;
    const ShiftedFoldPlan& plan;
    const FoldHooks& hooks;
    std::vector<PixelPosition> hot;  // the plan's hot pixels by row
    std::size_t width = 0;
    int pieceRows = 1;
    std::atomic<bool> failed{false};
    std::atomic<bool> stopped{false};
    std::atomic<bool> noMemory{false};

    bool Over() const { return failed.load() || stopped.load() || noMemory.load(); }
    // A null pointer means that no stop can be asked for. Relaxed order is enough, as no other
    // data is handed over with the flag.
    bool StopAsked() {
        if (!hooks.stop || hooks.stop->load(std::memory_order_relaxed) == 0) return false;
        stopped.store(true);
        return true;
    }
};

// What each member keeps for the whole fold.
struct Member {
    Member(const Team& team, int pieceSamples, int blocks) {
        const int p = team.plan.period;
        // The piece's rows, the taps' 3 periods, and a period on each side for the mending.
        const std::size_t rows = static_cast<std::size_t>(team.pieceRows) + 5 * p + 1;
        window.resize(rows * team.width);
        scratch.resize(rows * team.width);
        shifted.resize(static_cast<std::size_t>(pieceSamples) * blocks);
        // Room for the whole list, so that collecting a piece's hot pixels never allocates.
        hot.reserve(team.hot.size());
    }
    std::vector<unsigned short> window;
    std::vector<std::int32_t> scratch;
    std::vector<unsigned short> shifted;
    std::vector<PixelPosition> hot;
};

// Rows first .. first + count - 1 of frame `f` shifted into `out`; false when the fold fails
// or stops.
bool ShiftPiece(Team& team, Member& m, const ShiftedFrame& f, int first, int count,
                unsigned short* out) {
    if (team.StopAsked()) return false;
    const FrameLayout& l = team.l;
    MosaicShift shift;
    shift.period = team.plan.period;
    shift.kernel = team.plan.kernel;
    shift.x = f.x;
    shift.y = f.y;
    int s0 = 0, sc = 0;
    ShiftSourceRows(l.height, shift, first, count, &s0, &sc);
    // Hot pixels are mended from neighbours a period away: those rows are read too.
    const int margin = team.hot.empty() ? 0 : team.plan.period;
    // With period 2, source rows 100 to 169 need rows 98 to 171 when hot pixels are mended; at the
    // frame's edges the window is cut off.
    const int w0 = std::max(0, s0 - margin);
    const int w1 = std::min(l.height, s0 + sc + margin);
    const std::size_t at = static_cast<std::size_t>(w0) * team.width;
    const std::size_t samples = static_cast<std::size_t>(w1 - w0) * team.width;
    if (!ReadFrameSamples(l, f.index, at, samples, m.window.data()).ok()) {
        team.failed.store(true);
        return false;
    }
    // The dark and the hot pixels belong to sensor positions, so both are dealt with before the
    // shift moves the samples. The offset `at` serves the frame and the dark alike.
    if (team.plan.dark) SubtractDarkSpan(m.window.data(), team.plan.dark + at, samples);
    if (!team.hot.empty()) {
        const auto byRow = [](const PixelPosition& a, int y) { return a.y < y; };
        // The binary search relies on team.hot being sorted by row. Rows are then made relative to
        // the window: with w0 = 98, row 100 becomes 2.
        auto b = std::lower_bound(team.hot.begin(), team.hot.end(), s0, byRow);
        const auto e = std::lower_bound(b, team.hot.end(), s0 + sc, byRow);
        m.hot.clear();
        for (; b != e; ++b)
            m.hot.push_back({b->x, b->y - w0});
        if (!m.hot.empty())
            RepairHotPixels(m.window.data(), l.width, w1 - w0, team.plan.period, m.hot);
    }
    // The margin rows above s0 served only the mending, so the source pointer steps over them.
    ShiftRows(out, m.window.data() + static_cast<std::size_t>(s0 - w0) * team.width, s0, sc,
              l.width, l.height, shift, first, count, m.scratch.data());
    return true;
}

// Only thread 0 reports, so the hook is never entered by two threads at once; its own share stands
// for the whole team's.
void Progress(Team& team, std::int64_t done) {
    if (team.hooks.progress && omp_get_thread_num() == 0) team.hooks.progress(done);
}

// Takes one frame after another over all the member's rows, so every row meets the frames in list
// order.
void FoldPlain(Team& team, const std::vector<ShiftedFrame>& frames, unsigned short* acc, int first,
               int rows, Member& m) {
    for (std::size_t n = 0; n < frames.size(); ++n) {
        for (int done = 0; done < rows; done += team.pieceRows) {
            const int count = std::min(team.pieceRows, rows - done);
            const int y = first + done;
            if (!ShiftPiece(team, m, frames[n], y, count, m.shifted.data())) return;
            // The rule gets the place in the list, not the frame's index in the file: frames 5, 9
            // and 12 count as 0, 1 and 2.
            StackSpan(team.plan.mode, acc + static_cast<std::size_t>(y) * team.width,
                      m.shifted.data(), static_cast<std::size_t>(count) * team.width,
                      static_cast<int>(n));
        }
        // Picks up a failure or stop that another member has flagged; the caller gets an error
        // status, so folding on would be wasted.
        if (team.Over()) return;
        Progress(team, static_cast<std::int64_t>(n) + 1);
    }
}

// The kappa-sigma clip, both passes over all frames for each piece of the member's rows.
template <typename Sum, typename Count>
void FoldClipped(Team& team, const std::vector<ShiftedFrame>& frames, unsigned short* acc,
                 int first, int rows, Member& m) {
    const std::size_t piece = static_cast<std::size_t>(team.pieceRows) * team.width;
    // The bounds are known only after every frame has been summed. The second pass reads and
    // shifts the frames again instead of keeping them, so memory stays at kBlockFrames shifted
    // pieces however long the recording is.
    std::vector<Sum> sum(piece), keptSum(piece);
    std::vector<std::uint64_t> squares(piece);
    std::vector<Count> kept(piece);
    std::vector<unsigned short> low(piece), high(piece);
    const unsigned short* slots[kBlockFrames];
    for (int b = 0; b < kBlockFrames; ++b)
        slots[b] = m.shifted.data() + static_cast<std::size_t>(b) * piece;
    const auto used = static_cast<std::int64_t>(frames.size());
    const Kappa kappa = *team.plan.sigma;
    // Rounded up: 250 rows in pieces of 102 make 3, the last with 46 rows.
    const int pieces = (rows + team.pieceRows - 1) / team.pieceRows;
    for (int p = 0; p < pieces; ++p) {
        const int y = first + p * team.pieceRows;
        const int count = std::min(team.pieceRows, first + rows - y);
        const std::size_t n = static_cast<std::size_t>(count) * team.width;
        // Shifts a block of frames from frames[k] on into the slots; the count, 0 on failure.
        const auto block = [&](std::size_t k) {
            // The last block may be short: 10 frames go as 4, 4 and 2. As k is below the number of
            // frames, c is at least 1, which leaves 0 free to mean failure.
            const int c = static_cast<int>(std::min<std::size_t>(kBlockFrames, frames.size() - k));
            for (int b = 0; b < c; ++b)
                if (!ShiftPiece(team, m, frames[k + static_cast<std::size_t>(b)], y, count,
                                m.shifted.data() + static_cast<std::size_t>(b) * piece))
                    return 0;
            return c;
        };
        // First pass: sums and squares start anew for each piece and take in every frame before
        // the bounds are drawn from them.
        std::fill(sum.begin(), sum.end(), 0);
        std::fill(squares.begin(), squares.end(), 0);
        for (std::size_t k = 0; k < frames.size(); k += kBlockFrames) {
            const int c = block(k);
            if (c == 0) return;
            SigmaSumsSpan(sum.data(), squares.data(), slots, c, n);
        }
        SigmaBoundsSpan(low.data(), high.data(), sum.data(), squares.data(), n, used, kappa);
        // Second pass: the same frames in the same blocks, now held against the piece's low and
        // high bounds.
        std::fill(keptSum.begin(), keptSum.end(), 0);
        std::fill(kept.begin(), kept.end(), 0);
        for (std::size_t k = 0; k < frames.size(); k += kBlockFrames) {
            const int c = block(k);
            if (c == 0) return;
            SigmaKeptSpan(keptSum.data(), kept.data(), low.data(), high.data(), slots, c, n);
        }
        SigmaAverageSpan(acc + static_cast<std::size_t>(y) * team.width, keptSum.data(),
                         kept.data(), sum.data(), n, used);
        // Pieces are converted to frames, the unit that FoldPlain reports: 100 frames in 3 pieces
        // give 33, 66 and 100.
        Progress(team, used * (p + 1) / pieces);
    }
}

}  // namespace

Status FoldShiftedFrames(const FrameLayout& l, const ShiftedFoldPlan& plan,
                         const std::vector<ShiftedFrame>& frames, unsigned short* acc,
                         const FoldHooks& hooks) {
    Team team(l, plan, hooks);
    team.width = static_cast<std::size_t>(std::max(l.width, 0));
    // At least 1, so that a width of 0 does not divide by zero below.
    const std::size_t rowBytes = std::max<std::size_t>(team.width * 2, 1);
    // A width of 640 has 1,280 bytes a row and so 102 rows a piece; a row of 128 KiB or more is a
    // piece by itself.
    team.pieceRows = rowBytes >= kPieceBytes ? 1 : static_cast<int>(kPieceBytes / rowBytes);
    if (plan.hotPixels) {
        team.hot = *plan.hotPixels;
        // Sorts the team's copy, as the plan's list is const and ShiftPiece searches by row.
        std::stable_sort(team.hot.begin(), team.hot.end(),
                         [](const PixelPosition& a, const PixelPosition& b) { return a.y < b.y; });
    }
    // With sigma set, plan.mode plays no part.
    const StackMode mode = plan.sigma ? StackMode::kAverage : plan.mode;
#pragma omp parallel
    {
        int first = 0, rows = 0;
        BlockOf(l.height, omp_get_num_threads(), omp_get_thread_num(), &first, &rows);
        const std::size_t start = static_cast<std::size_t>(first) * team.width;
        // Done before the test for frames, so an empty list leaves the whole stack at its initial
        // value and still succeeds.
        std::fill(acc + start, acc + start + static_cast<std::size_t>(rows) * team.width,
                  StackInitialValue(mode));
        if (rows > 0 && !frames.empty()) {
            // An exception must not leave an OpenMP region, so a failed allocation is caught in
            // the thread that threw it and becomes a flag.
            try {
                Member m(team, team.pieceRows * static_cast<int>(team.width),
                         plan.sigma ? kBlockFrames : 1);
                // Shorter lists use narrower sums and counts, which take half the memory; above
                // kSigmaNarrowFrames the wide types keep the totals from overflowing.
                if (!plan.sigma)
                    FoldPlain(team, frames, acc, first, rows, m);
                else if (static_cast<std::int64_t>(frames.size()) <= kSigmaNarrowFrames)
                    FoldClipped<std::uint32_t, std::uint16_t>(team, frames, acc, first, rows, m);
                else
                    FoldClipped<std::uint64_t, std::uint32_t>(team, frames, acc, first, rows, m);
            } catch (const std::bad_alloc&) {
                team.noMemory.store(true);
            }
        }
    }
    // Several flags may be set at once: lack of memory is reported before a read failure, and that
    // before a stop.
    if (team.noMemory.load())
        return Status(StatusCode::kNoMemory, "cannot allocate the fold's pieces");
    if (team.failed.load()) return Status(StatusCode::kReadError, "image read error");
    if (team.stopped.load()) return Status(StatusCode::kInterrupted, "interrupted");
    return Status();
}
