/*
 * Sets up a run's memory and wiring: Reserve grows the two sample buffers, and the constructor
 * ties the outputs to the run's console and makes the observers asked for. The outputs hold
 * pointers into the Run itself, so it must stay where it was built.
 */
#include "recording/run.h"

#include <cerrno>
#include <utility>

Status RunBuffers::Reserve(std::size_t samples) {
    if (samples <= capacity_ && frame_ && stack_) return Status();
    // Dividing the limit keeps the byte count below from wrapping round.
    if (samples > static_cast<std::size_t>(-1) / sizeof(unsigned short))
        return SystemFailure(StatusCode::kNoMemory, ENOMEM);
    // malloc, not a container that zeroes: the pages are touched first by the fold.
    const std::size_t bytes = samples * sizeof(unsigned short);
    Samples frame(static_cast<unsigned short*>(std::malloc(bytes)));
    if (!frame) return SystemFailure(StatusCode::kNoMemory, errno);
    Samples stack(static_cast<unsigned short*>(std::malloc(bytes)));
    if (!stack) return SystemFailure(StatusCode::kNoMemory, errno);
    // Replaced only once both allocations have succeeded; the moves free the old buffers.
    frame_ = std::move(frame);
    stack_ = std::move(stack);
    capacity_ = samples;
    return Status();
}

Run::Run(Options runOptions, StopRequest* stopRequest)
    : options(std::move(runOptions)), console(options.quiet), stop(stopRequest) {
    outputs.console = &console;
    if (stop) outputs.temporaries = &stop->temporaries;
    outputs.preview.SetConsole(&console);
    outputs.video.SetConsole(&console);
    // The order of these blocks is the order of notification, with the report last.
    if (options.nightStack || options.keogram) {
        night.emplace(options, console, outputs.temporaries, &products);
        observers.push_back(&*night);
    }
    if (!options.quality.frameStats.empty()) {
        frameStats.emplace(options.quality.measuresSharpness());
        observers.push_back(&*frameStats);
    }
    if (options.report) {
        report.emplace(options, console, outputs.temporaries, &products);
        observers.push_back(&*report);
    }
}
