/*
 * Stacks the sharpest frames of a recording after measuring how far the object in them has moved.
 * A first pass over the file gives statistics, sharpness and, for the disc method, positions; the
 * surface method then reads the kept frames again against a reference built from the best of them.
 * Offsets are measured in cells of 2 x 2 pixels and become pixel shifts for the final fold. The
 * measuring passes run on one shared team loop: members have their own buffers and write results
 * by index, while errors and stop requests meet in atomic flags that are checked after each pass.
 */
#include "recording/aligned_fold.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <numeric>
#include <vector>

#include "imagelib/cell_luminance.h"
#include "imagelib/sample_statistics.h"
#include "imagelib/stack_rules.h"
#include "recording/disc_position.h"
#include "recording/shifted_fold.h"
#include "recording/surface_shift.h"

namespace {

// Rows read at once while a frame's cells are made: about 128 KiB, an even count.
constexpr std::size_t kPieceBytes = 128 * 1024;

// The surface's reference is made of one in this many frames kept, at most kReferenceFrames.
constexpr std::int32_t kReferenceShare = 10;
constexpr std::int32_t kReferenceFrames = 8;

// The frame's size in cells and the rows read at a time. An odd last column or row belongs to no
// cell, since the halves are rounded down.
struct Geometry {
    explicit Geometry(const FrameLayout& l)
        : width(static_cast<std::size_t>(l.width)),
          cellWidth(l.width / 2),
          cellHeight(l.height / 2),
          shift(CellShiftOf(l.oneByte ? 1 : 2)) {
        const std::size_t rowBytes = std::max<std::size_t>(width * 2, 1);
        // The count must be even, so that the two rows of a cell never fall into different pieces.
        // A width of 1000 samples is 2000 bytes a row: 131072 / 2000 = 65, made 64. Rows of 64 KiB
        // or more are read two at a time, whatever that takes.
        pieceRows = rowBytes >= kPieceBytes / 2 ? 2 : static_cast<int>(kPieceBytes / rowBytes) & ~1;
    }
    std::size_t width;
    int cellWidth, cellHeight;
    int shift;
    int pieceRows = 2;
    std::size_t cells() const {
        return static_cast<std::size_t>(cellWidth) * static_cast<std::size_t>(cellHeight);
    }
};

// What a frame's cells are made from: the dark subtracted, the hot pixels (by row) mended
// from their neighbours `period` samples away.
struct Calibration {
    const unsigned short* dark = nullptr;
    std::vector<PixelPosition> hot;
    int period = 2;
    // Extra rows needed above and below a piece for the mending; without hot pixels nothing more
    // than the piece is read.
    int margin() const { return hot.empty() ? 0 : period; }
};

// A member's buffers: a piece of rows with the mending's margin, and one frame's cells.
struct CellBuffers {
    CellBuffers(const Geometry& g, const Calibration& c)
        : landing(static_cast<std::size_t>(g.pieceRows + 2 * c.margin()) * g.width),
          cells(g.cells()) {
        // A piece can list no more hot pixels than the whole frame has, so filling the list never
        // allocates inside the reading loop.
        hot.reserve(c.hot.size());
    }
    std::vector<unsigned short> landing;
    std::vector<unsigned short> cells;
    std::vector<PixelPosition> hot;
};

// Reads frame f and makes its cells (after the dark and the mending), of all its rows or of
// cell rows firstCell .. endCell - 1 only; adds the statistics of its samples as read to
// `stats` unless that is null (all rows read). False when a read fails.
bool ReadCells(const FrameLayout& l, const Geometry& g, const Calibration& c, std::int64_t f,
               CellBuffers& b, SampleStatistics* stats, int firstCell = 0, int endCell = -1) {
    const int margin = c.margin();
    // A negative endCell means the whole frame, including an odd last row that counts in the
    // statistics but makes no cell. With a range given, the cells outside it keep what an earlier
    // frame left in the buffer.
    const int end = endCell < 0 ? l.height : 2 * endCell;
    for (int y = 2 * firstCell; y < end; y += g.pieceRows) {
        const int rows = std::min(g.pieceRows, end - y);
        // The piece with the rows above and below that its hot pixels' neighbours lie in.
        const int w0 = std::max(0, y - margin);
        const int w1 = std::min(l.height, y + rows + margin);
        const std::size_t at = static_cast<std::size_t>(w0) * g.width;
        const std::size_t n = static_cast<std::size_t>(w1 - w0) * g.width;
        if (!ReadFrameSamples(l, f, at, n, b.landing.data()).ok()) return false;
        // The piece proper starts below the upper margin: with y = 16 and a margin of 2, w0 is 14
        // and the piece begins two rows into the buffer. At the top of the frame w0 is 0 and there
        // is no margin to skip.
        unsigned short* piece = b.landing.data() + static_cast<std::size_t>(y - w0) * g.width;
        // Taken before the dark is subtracted, and from the piece without its margins; otherwise
        // rows shared by two pieces would count twice.
        if (stats) AddSampleStatistics(piece, static_cast<std::size_t>(rows) * g.width, stats);
        // The margins are calibrated too, because the mending takes its values from them.
        if (c.dark) SubtractDarkSpan(b.landing.data(), c.dark + at, n);
        if (margin > 0) {
            const auto byRow = [](const PixelPosition& p, int row) { return p.y < row; };
            // The binary search relies on the hot pixels being sorted by row, which FoldAligned
            // does before the first read. Only those in rows y to y + rows - 1 are mended here.
            auto first = std::lower_bound(c.hot.begin(), c.hot.end(), y, byRow);
            const auto last = std::lower_bound(first, c.hot.end(), y + rows, byRow);
            b.hot.clear();
            for (; first != last; ++first)
                b.hot.push_back({first->x, first->y - w0});
            if (!b.hot.empty())
                RepairHotPixels(b.landing.data(), l.width, w1 - w0, c.period, b.hot);
        }
        // Rows are taken in pairs; a single row left at the end of an odd height is passed over.
        for (int k = 0; k + 1 < rows; k += 2) {
            const int cellRow = (y + k) / 2;
            if (cellRow >= g.cellHeight) break;
            CellLuminanceRow(b.cells.data() + static_cast<std::size_t>(cellRow) * g.cellWidth,
                             piece + static_cast<std::size_t>(k) * g.width,
                             piece + static_cast<std::size_t>(k + 1) * g.width, g.cellWidth,
                             g.shift);
        }
    }
    return true;
}

// Progress over the three steps, in units of frames read, scaled to 0 .. frameCount.
struct Progress {
    const FoldHooks& hooks;
    std::int64_t frames;
    std::int64_t total;
    // Scales the work done to a number of frames. With 1000 frames of which 100 are kept, the
    // total is 1200 units, so the end of the first pass reports 1000 * 1000 / 1200 = 833.
    void Report(std::int64_t units) const {
        if (hooks.progress && total > 0) hooks.progress(std::min(frames, units * frames / total));
    }
};

// The outcome that all members of a team share. Flags are only ever set, so one FoldAligned call
// can use the same object for its successive passes, returning as soon as one of them is raised.
struct Flags {
    std::atomic<bool> failed{false};
    std::atomic<bool> stopped{false};
    std::atomic<bool> noMemory{false};
    bool Over() const { return failed.load() || stopped.load() || noMemory.load(); }
    bool StopAsked(const FoldHooks& hooks) {
        // Relaxed order is enough: the value is only a request to stop, and no other data is read
        // on the strength of it.
        if (!hooks.stop || hooks.stop->load(std::memory_order_relaxed) == 0) return false;
        stopped.store(true);
        return true;
    }
    // When several flags are set, lack of memory is reported before a read error, and a read error
    // before an interruption.
    Status Result() const {
        if (noMemory.load())
            return Status(StatusCode::kNoMemory, "cannot allocate the frames' cells");
        if (failed.load()) return Status(StatusCode::kReadError, "image read error");
        if (stopped.load()) return Status(StatusCode::kInterrupted, "interrupted");
        return Status();
    }
};

// Calls measure(k, buffers) for k = 0 .. count - 1 on a team whose members take the next k as
// they become free, each with buffers of its own; the member's nested image operations run on
// it alone. `done` is called on the calling thread with the count finished so far.
void ForEachFrame(std::size_t count, const Geometry& g, const Calibration& c, Flags& flags,
                  const FoldHooks& hooks,
                  const std::function<bool(std::size_t, CellBuffers&)>& measure,
                  const std::function<void(std::int64_t)>& done) {
    std::atomic<std::size_t> next{0};
    std::atomic<std::int64_t> finished{0};
#pragma omp parallel
    {
        // It has to stand inside the region, where it applies to the member's own task; otherwise
        // each member could start a team of its own in nested parallel code.
        omp_set_num_threads(1);
        // An exception must not leave an OpenMP region, so bad_alloc is caught in the member that
        // met it. The buffers are made inside the try for the same reason.
        try {
            CellBuffers buffers(g, c);
            for (;;) {
                // The atomic counter hands out each index once, so `measure` may write to element
                // k of a shared vector without a lock.
                const std::size_t k = next.fetch_add(1);
                if (k >= count || flags.Over() || flags.StopAsked(hooks)) break;
                if (!measure(k, buffers)) {
                    // A false result is always reported as a read error, so `measure` should
                    // return false for nothing else.
                    flags.failed.store(true);
                    break;
                }
                const std::int64_t n = finished.fetch_add(1) + 1;
                // Member 0 is the calling thread. Another member may finish the last frame, so
                // `done` need not see the full count.
                if (omp_get_thread_num() == 0) done(n);
            }
        } catch (const std::bad_alloc&) {
            flags.noMemory.store(true);
        }
    }
}

// Meant for a disc that was not found: everything but kAtEdge becomes kNoDisc, even kFound.
AlignFinding FindingOf(DiscFinding d) {
    return d == DiscFinding::kAtEdge ? AlignFinding::kDiscAtEdge : AlignFinding::kNoDisc;
}

AlignFinding FindingOf(SurfaceFinding s) {
    return s == SurfaceFinding::kNoOverlap ? AlignFinding::kNoOverlap
                                           : AlignFinding::kLowCorrelation;
}

}  // namespace

// Works in three steps: measure and select, find the shifts, fold. `acc` is not written before the
// selection is over, and a failure in a measuring pass returns with `result` partly filled.
// `frame` is used only when no alignment is asked for.
Status FoldAligned(const FrameLayout& l, const AlignPlan& plan, unsigned short* frame,
                   unsigned short* acc, AlignResult* result, const FoldHooks& hooks) {
    *result = AlignResult();
    const std::size_t frameCount = l.frameCount > 0 ? static_cast<std::size_t>(l.frameCount) : 0;
    const Geometry g(l);
    result->frames.assign(frameCount, FrameStats());
    result->alignment.assign(frameCount, FrameAlignment());
    std::vector<DiscPosition> discs(plan.method == AlignMethod::kDisc ? frameCount : 0);
    // Limited to 1 to 100, so that the share kept can neither vanish nor exceed the frames there
    // are.
    const int percent = std::clamp(plan.bestPercent, 1, 100);
    // The expected frames kept, for the progress of the selection pass.
    const auto expected = static_cast<std::int64_t>(frameCount) * percent / 100;
    Progress progress{hooks, static_cast<std::int64_t>(frameCount),
                      static_cast<std::int64_t>(frameCount) + 2 * expected};
    Flags flags;
    Calibration calibration;
    calibration.dark = plan.dark;
    calibration.period = plan.period;
    if (plan.hotPixels && plan.method != AlignMethod::kNone) {
        calibration.hot = *plan.hotPixels;
        // Sorted by row for the binary search in ReadCells; the plan's own list is left in its
        // order.
        std::stable_sort(calibration.hot.begin(), calibration.hot.end(),
                         [](const PixelPosition& a, const PixelPosition& b) { return a.y < b.y; });
    }
    const std::size_t samples = g.width * static_cast<std::size_t>(std::max(l.height, 0));

    // 1. Every frame measured.
    ForEachFrame(
        frameCount, g, calibration, flags, hooks,
        [&](std::size_t f, CellBuffers& b) {
            SampleStatistics s;
            if (!ReadCells(l, g, calibration, static_cast<std::int64_t>(f), b, &s)) return false;
            FrameStats& stats = result->frames[f];
            stats.sum = s.sum;
            stats.mean = static_cast<double>(s.sum) / static_cast<double>(samples);
            stats.min = s.min;
            stats.max = s.max;
            // Sharpness comes from the calibrated cells, whereas the statistics above come from
            // the samples as read.
            result->alignment[f].sharpness =
                CellSharpness(b.cells.data(), g.cellWidth, g.cellHeight);
            // The disc is located while the cells are at hand, which spares the disc method a
            // second reading in step 2.
            if (!discs.empty()) discs[f] = LocateDisc(b.cells.data(), g.cellWidth, g.cellHeight);
            return true;
        },
        [&](std::int64_t n) { progress.Report(n); });
    Status status = flags.Result();
    if (!status.ok()) return status;

    // The frames kept: not left out for their mean, and the sharpest of those.
    LeaveOutBrightFrames(&result->frames, plan.maxMean, plan.rejectBright);
    std::vector<std::int32_t> order;
    for (std::size_t f = 0; f < frameCount; ++f)
        if (result->frames[f].used) order.push_back(static_cast<std::int32_t>(f));
    // Sharpest first. Equal values stay in file order, so the choice does not depend on which
    // member measured a frame.
    std::stable_sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
        return result->alignment[a].sharpness > result->alignment[b].sharpness;
    });
    // Rounded down, but at least one: 10 percent of 250 frames is 25, and of 7 frames 0, raised to
    // 1. With no frame left, nothing is kept.
    const auto kept =
        order.empty() ? std::size_t{0} : std::max<std::size_t>(1, order.size() * percent / 100);
    order.resize(kept);
    result->kept = static_cast<std::int32_t>(kept);
    // Until here `used` meant not left out for brightness; from here on it marks the frames that
    // go into the stack.
    for (FrameStats& s : result->frames)
        s.used = false;
    // Each kept frame counts twice more, once for its shift and once for the fold. The true number
    // now replaces the expected one.
    progress.total = static_cast<std::int64_t>(frameCount) + 2 * static_cast<std::int64_t>(kept);
    const auto afterSelection = static_cast<std::int64_t>(frameCount);

    if (plan.method == AlignMethod::kNone) {
        for (const std::int32_t f : order) {
            result->frames[f].used = true;
            result->alignment[f].finding = AlignFinding::kAligned;
        }
        result->used = result->kept;
        result->reference = order.empty() ? -1 : order.front();
        // With nothing to fold, the outputs still get defined contents: the stack its mode's
        // initial value, and the minimum image, if wanted, the highest 16-bit value.
        if (order.empty()) {
            InitImage(acc, l.width, l.height,
                      StackInitialValue(plan.sigma ? StackMode::kAverage : plan.mode));
            if (plan.minimum) InitImage(plan.minimum, l.width, l.height, 65535);
            return Status();
        }
        FoldPlan fold;
        fold.mode = plan.mode;
        fold.dark = plan.dark;
        fold.minimum = plan.minimum;
        fold.known = &result->frames;
        fold.sigma = plan.sigma;
        FoldHooks scaled;
        scaled.stop = hooks.stop;
        // Maps the fold's count over the whole file onto the two units for each kept frame: with
        // 1000 frames and 100 kept, 500 done gives 1000 + 2 * 500 * 100 / 1000 = 1100.
        scaled.progress = [&](std::int64_t done) {
            progress.Report(afterSelection + 2 * done * static_cast<std::int64_t>(kept) /
                                                 std::max<std::int64_t>(1, l.frameCount));
        };
        FoldResult folded;
        return FoldFramesPlanned(l, fold, frame, acc, &folded, scaled);
    }

    // 2. The shifts, in cells: where each frame's object lies against the reference's.
    std::vector<double> offsetX(frameCount, 0.0), offsetY(frameCount, 0.0);
    std::vector<char> measured(frameCount, 0);
    if (plan.method == AlignMethod::kDisc) {
        for (const std::int32_t f : order) {
            if (discs[f].finding == DiscFinding::kFound) {
                measured[f] = 1;
                offsetX[f] = discs[f].x;
                offsetY[f] = discs[f].y;
                // The order is by sharpness, so the reference is the sharpest frame whose disc was
                // found, not necessarily the sharpest of all.
                if (result->reference < 0) result->reference = f;
            } else {
                result->alignment[f].finding = FindingOf(discs[f].finding);
            }
        }
        if (result->reference >= 0) {
            // Copied first, because the loop also reaches the reference and sets its own offset to
            // zero.
            const double rx = offsetX[result->reference], ry = offsetY[result->reference];
            for (const std::int32_t f : order) {
                offsetX[f] -= rx;
                offsetY[f] -= ry;
            }
        }
        // The positions came from the first pass, so this step's units are credited at once.
        progress.Report(afterSelection + static_cast<std::int64_t>(kept));
    } else {
        CellWindow window;
        if (!order.empty() && SurfaceWindowOf(g.cellWidth, g.cellHeight, &window)) {
            // The reference: the sharpest frame, then the next sharpest added at their offsets
            // against it, in the order of their sharpness.
            try {
                CellBuffers base(g, calibration);
                if (!ReadCells(l, g, calibration, order.front(), base, nullptr))
                    return Status(StatusCode::kReadError, "image read error");
                // `first` stays the sharpest frame alone, a fixed target for measuring the others,
                // while `reference` collects them.
                SurfaceReference first, reference;
                first.Start(window, base.cells.data(), g.cellWidth);
                first.Finish();
                reference.Start(window, base.cells.data(), g.cellWidth);
                // One in ten of the kept frames, between 1 and 8: 7 kept give 1, 45 give 4, 250
                // give 8. The sharpest is already in, so share - 1 more are taken, and order[k +
                // 1] stays within the list.
                const auto share = static_cast<std::size_t>(std::clamp<std::int32_t>(
                    static_cast<std::int32_t>(kept) / kReferenceShare, 1, kReferenceFrames));
                std::vector<SurfaceReference::Taken> taken(share - 1);
                ForEachFrame(
                    share - 1, g, calibration, flags, hooks,
                    [&](std::size_t k, CellBuffers& b) {
                        if (!ReadCells(l, g, calibration, order[k + 1], b, nullptr)) return false;
                        const SurfaceOffset o =
                            first.Measure(b.cells.data(), g.cellWidth, g.cellHeight);
                        // A frame that cannot be placed leaves its entry empty and is skipped when
                        // the reference is put together; that is no error.
                        if (o.finding == SurfaceFinding::kFound)
                            first.Take(b.cells.data(), g.cellWidth, g.cellHeight, o.dx, o.dy,
                                       &taken[k]);
                        return true;
                    },
                    [](std::int64_t) {});
                status = flags.Result();
                if (!status.ok()) return status;
                // Added in the order of sharpness, whichever member measured them.
                for (const SurfaceReference::Taken& t : taken)
                    if (!t.values.empty()) reference.Add(t);
                reference.Finish();
                std::vector<SurfaceOffset> offsets(order.size());
                int firstCell = 0, cellRows = 0;
                // Only the rows that the measurement needs are read from here on, which shortens
                // the pass over all kept frames.
                reference.RowsRead(g.cellHeight, &firstCell, &cellRows);
                ForEachFrame(
                    order.size(), g, calibration, flags, hooks,
                    [&](std::size_t k, CellBuffers& b) {
                        if (!ReadCells(l, g, calibration, order[k], b, nullptr, firstCell,
                                       firstCell + cellRows))
                            return false;
                        // The sharpest frame is measured like the rest: the reference may now hold
                        // other frames too, so its offset is not simply taken as zero.
                        offsets[k] = reference.Measure(b.cells.data(), g.cellWidth, g.cellHeight);
                        return true;
                    },
                    [&](std::int64_t n) { progress.Report(afterSelection + n); });
                status = flags.Result();
                if (!status.ok()) return status;
                for (std::size_t k = 0; k < order.size(); ++k) {
                    const std::int32_t f = order[k];
                    // Stored before the finding is looked at, so that a rejected frame also shows
                    // its correlation.
                    result->alignment[f].correlation = offsets[k].correlation;
                    if (offsets[k].finding != SurfaceFinding::kFound) {
                        result->alignment[f].finding = FindingOf(offsets[k].finding);
                        continue;
                    }
                    measured[f] = 1;
                    offsetX[f] = offsets[k].dx;
                    offsetY[f] = offsets[k].dy;
                }
                result->reference = order.front();
            } catch (const std::bad_alloc&) {
                return Status(StatusCode::kNoMemory, "cannot allocate the frames' cells");
            }
        } else {
            for (const std::int32_t f : order)
                result->alignment[f].finding = AlignFinding::kNoOverlap;
        }
    }

    // 3. The frames measured, in file order, each moved back by its offset: a cell is 2 pixels.
    std::vector<ShiftedFrame> shifted;
    for (std::size_t f = 0; f < frameCount; ++f) {
        if (!measured[f]) continue;
        ShiftedFrame s;
        s.index = static_cast<std::int32_t>(f);
        // The sign turns the object's displacement into the move that undoes it: an offset of 1.5
        // cells gives a shift of -3 pixels.
        s.x = ShiftStepsOf(-2 * offsetX[f]);
        s.y = ShiftStepsOf(-2 * offsetY[f]);
        shifted.push_back(s);
        FrameAlignment& a = result->alignment[f];
        a.finding = AlignFinding::kAligned;
        // Computed back from the steps handed to the fold, so the result reports the shift
        // applied, in pixels, rather than the raw measurement.
        a.shiftX = static_cast<double>(s.x) / kShiftSteps;
        a.shiftY = static_cast<double>(s.y) / kShiftSteps;
        result->frames[f].used = true;
    }
    result->used = static_cast<std::int32_t>(shifted.size());
    result->unmeasured = result->kept - result->used;
    ShiftedFoldPlan fold;
    fold.mode = plan.mode;
    fold.period = plan.period;
    fold.kernel = plan.kernel;
    fold.dark = plan.dark;
    fold.hotPixels = plan.hotPixels;
    fold.sigma = plan.sigma;
    FoldHooks scaled;
    scaled.stop = hooks.stop;
    const auto beforeFold = afterSelection + static_cast<std::int64_t>(kept);
    scaled.progress = [&](std::int64_t done) { progress.Report(beforeFold + done); };
    status = FoldShiftedFrames(l, fold, shifted, acc, scaled);
    // Frames that were kept but not measured are never folded, so the fold's own count can end
    // short of the total; this brings a successful run to the full frame count.
    if (status.ok()) progress.Report(progress.total);
    return status;
}
