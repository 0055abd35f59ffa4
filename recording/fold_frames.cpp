#include "recording/fold_frames.h"

#include <omp.h>

#include <atomic>
#include <cstddef>
#include <functional>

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
