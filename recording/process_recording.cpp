#include "recording/process_recording.h"

#include <cstdio>
#include <new>

#include "recording/fold_frames.h"

namespace {

// Where the frames of a recording whose fold failed end: the first frame that its file does
// not hold whole, with the bytes that frame needs and the bytes left for it.
std::string CutFrameDetail(const SerFile& file) {
    const FrameLayout layout = file.layout();
    const std::int64_t frameBytes = layout.frameBytes();
    const std::int64_t after = file.fileBytes - layout.firstFrame;
    const std::int64_t whole = after < 0 ? 0 : after / frameBytes;
    if (whole >= layout.frameCount)
        return "reading the frames failed although the file holds all " +
               std::to_string(layout.frameCount);
    const std::int64_t left = after < 0 ? 0 : after - whole * frameBytes;
    return "frame " + std::to_string(whole + 1) + " of " + std::to_string(layout.frameCount) +
           " needs " + std::to_string(frameBytes) + " bytes from byte " +
           std::to_string(layout.firstFrame + whole * frameBytes) + "; the file has " +
           std::to_string(left) + " bytes there";
}

// How a standard FITS file names the run's mode.
const char* StackModeName(StackMode mode) {
    switch (mode) {
        case StackMode::kMax:
            return "sl";
        case StackMode::kMin:
            return "sd";
        case StackMode::kAverage:
            break;
    }
    return "avr";
}

FitsObservation ObservationOf(const Run& run, const OpenedRecording& recording) {
    const SerHeader& h = recording.file.header;
    FitsObservation o;
    o.instrument = SerFieldText(h.Instrument);
    o.telescope = SerFieldText(h.Telescope);
    o.observer = SerFieldText(h.Observer);
    o.startTicks = h.DateTime_UTC;
    if (!recording.timestamps.empty()) o.endTicks = recording.timestamps.back();
    o.framesCombined = h.FrameCount > 0 ? h.FrameCount : 0;
    o.stackMode = StackModeName(run.options.mode);
    // Every recording is white-balanced and rendered as an RGGB mosaic; only one that says
    // it is monochrome (ColorID 0) is described as such.
    o.bayerPattern = h.ColorID == 0 ? "" : "RGGB";
    o.rowOrder = "TOP-DOWN";  // SER frames are stored top row first
    return o;
}

}  // namespace

Status OpenRecording(Run& run, const std::string& path, OpenedRecording* recording) {
    recording->path = path;
    recording->timestamps.clear();
    Status status = OpenSerFile(path, &recording->file);
    if (!status.ok()) return status;
    const SerHeader& h = recording->file.header;
    status = run.buffers.Reserve(recording->file.samples());
    if (!status.ok()) {
        return Status(StatusCode::kFailed,
                      "cannot allocate buffers for " + std::to_string(h.ImageWidth) + " x " +
                          std::to_string(h.ImageHeight) + ": " + status.message());
    }
    std::vector<std::int64_t>* stamps = nullptr;
    if (HasSerTrailer(recording->file)) {
        try {
            recording->timestamps.reserve(static_cast<std::size_t>(h.FrameCount));
            stamps = &recording->timestamps;
        } catch (const std::bad_alloc&) {
            // The recording is stacked all the same; only its end time is not known.
        }
    }
    status = ReadSerTrailer(recording->file, stamps);
    if (!status.ok()) {
        const std::int64_t need = 8 * static_cast<std::int64_t>(h.FrameCount);
        return Status(status.code(), status.message(),
                      "FrameCount " + std::to_string(h.FrameCount) + " needs a trailer of " +
                          std::to_string(need) + " bytes; the file has " +
                          std::to_string(recording->file.fileBytes) + " bytes in all");
    }
    return Status();
}

Status FoldRecording(Run& run, const OpenedRecording& recording) {
    const FrameLayout layout = recording.file.layout();
    run.progress.Begin(layout.frameCount, layout.frameBytes());
    FoldHooks hooks;
    hooks.progress = [&run](std::int64_t done) { run.progress.Frames(done); };
    if (run.stop) hooks.stop = &run.stop->signal;
    const Status status =
        FoldFrames(layout, run.options.mode, run.buffers.frame(), run.buffers.stack(), hooks);
    run.progress.End();
    if (status.code() != StatusCode::kReadError) return status;
    return Status(status.code(), status.message(), CutFrameDetail(recording.file));
}

Status WriteOutputs(Run& run, const OpenedRecording& recording) {
    StackedRecording stacked;
    stacked.path = recording.path;
    stacked.width = recording.file.header.ImageWidth;
    stacked.height = recording.file.header.ImageHeight;
    stacked.depth = recording.file.header.PixelDepthPerPlane;
    stacked.stack = run.buffers.stack();
    stacked.observation = ObservationOf(run, recording);
    return WriteRecordingOutputs(run.options.outputs, run.outputs, stacked);
}

Status ProcessRecording(Run& run, const std::string& path) {
    std::puts(path.c_str());
    std::fflush(stdout);
    OpenedRecording recording;
    Status status = OpenRecording(run, path, &recording);
    if (status.ok()) status = FoldRecording(run, recording);
    if (status.ok()) status = WriteOutputs(run, recording);
    return status;
}

bool EndsTheRun(const Status& status) {
    switch (status.code()) {
        case StatusCode::kReadError:
        case StatusCode::kWriteError:
        case StatusCode::kNoMemory:
        case StatusCode::kInterrupted:
            return true;
        case StatusCode::kOk:
        case StatusCode::kFailed:
            break;
    }
    return false;
}
