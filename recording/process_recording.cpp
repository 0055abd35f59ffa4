#include "recording/process_recording.h"

#include <cstdio>

#include "recording/fold_frames.h"

Status OpenRecording(Run& run, const std::string& path, OpenedRecording* recording) {
    recording->path = path;
    Status status = OpenSerFile(path, &recording->file);
    if (!status.ok()) return status;
    const SerHeader& h = recording->file.header;
    status = run.buffers.Reserve(recording->file.samples());
    if (!status.ok()) {
        return Status(StatusCode::kFailed,
                      "cannot allocate buffers for " + std::to_string(h.ImageWidth) + " x " +
                          std::to_string(h.ImageHeight) + ": " + status.message());
    }
    return ReadSerTrailer(recording->file, nullptr);
}

Status FoldRecording(Run& run, const OpenedRecording& recording) {
    const FrameLayout layout = recording.file.layout();
    run.progress.Begin(layout.frameCount, layout.frameBytes());
    Status status = FoldFrames(layout, run.options.mode, run.buffers.frame(), run.buffers.stack(),
                               [&run](std::int64_t done) { run.progress.Frames(done); });
    run.progress.End();
    return status;
}

Status WriteOutputs(Run& run, const OpenedRecording& recording) {
    StackedRecording stacked;
    stacked.path = recording.path;
    stacked.width = recording.file.header.ImageWidth;
    stacked.height = recording.file.header.ImageHeight;
    stacked.depth = recording.file.header.PixelDepthPerPlane;
    stacked.stack = run.buffers.stack();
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
