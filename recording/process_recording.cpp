#include "recording/process_recording.h"

#include <algorithm>
#include <new>
#include <optional>
#include <vector>

#include "imagelib/hot_pixels.h"
#include "outputs/output_paths.h"
#include "outputs/preview.h"
#include "outputs/resumed_outputs.h"
#include "recording/aligned_fold.h"
#include "recording/fold_frames.h"
#include "ser/ser_completeness.h"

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

// The line that counts the frames selected whose shift could not be measured, by why.
std::string UnalignedLine(const AlignResult& result) {
    const struct {
        AlignFinding finding;
        const char* why;
    } reasons[] = {
        {AlignFinding::kNoDisc, "no disc found"},
        {AlignFinding::kDiscAtEdge, "the disc at the frame's edge"},
        {AlignFinding::kLowCorrelation, "too unlike the reference"},
        {AlignFinding::kNoOverlap, "out of the reference's reach (or too small a frame)"},
    };
    std::string counts;
    for (const auto& reason : reasons) {
        const auto n =
            std::count_if(result.alignment.begin(), result.alignment.end(),
                          [&](const FrameAlignment& a) { return a.finding == reason.finding; });
        if (n > 0)
            counts +=
                (counts.empty() ? "" : ", ") + std::string(reason.why) + " in " + std::to_string(n);
    }
    return std::to_string(result.unmeasured) + " of " + std::to_string(result.kept) +
           (result.kept == 1 ? " frame" : " frames") + " could not be aligned and " +
           (result.unmeasured == 1 ? "was" : "were") + " left out: " + counts;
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
    // The pattern as the stack was balanced and rendered. Without --bayer every recording is
    // taken as RGGB, and only one that says it is monochrome (ColorID 0) is described as such.
    if (run.options.quality.bayer != BayerChoice::kFixed)
        o.bayerPattern =
            recording.pattern == BayerPattern::kMono ? "" : BayerPatternName(recording.pattern);
    else
        o.bayerPattern = h.ColorID == 0 ? "" : "RGGB";
    o.rowOrder = "TOP-DOWN";  // SER frames are stored top row first
    return o;
}

}  // namespace

Status OpenRecording(Run& run, const std::string& path, OpenedRecording* recording,
                     Arrival arrival) {
    recording->path = path;
    recording->timestamps.clear();
    if (arrival == Arrival::kWatchEnded) {
        // A recording whose header still counts no frames would fold none, silently.
        const Judgement j = JudgeRecordingFile(path);
        if (j.completeness == Completeness::kUncounted) {
            return Status(StatusCode::kReadError, "image read error",
                          j.detail + "; its capture was not finished");
        }
    }
    Status status = OpenSerFile(path, &recording->file);
    if (!status.ok()) return status;
    recording->stamp = StampOfOpenFile(recording->file.fd.get());
    const SerHeader& h = recording->file.header;
    status = ChooseBayerPattern(run.options.quality, h.ColorID, &recording->pattern);
    if (!status.ok()) return status;
    if (run.dark.loaded() && (run.dark.width != h.ImageWidth || run.dark.height != h.ImageHeight)) {
        return Status(StatusCode::kFailed, "the dark is " + std::to_string(run.dark.width) + " x " +
                                               std::to_string(run.dark.height) +
                                               ", the recording " + std::to_string(h.ImageWidth) +
                                               " x " + std::to_string(h.ImageHeight));
    }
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
    recording->observation = ObservationOf(run, *recording);
    return Status();
}

Status FoldRecording(Run& run, OpenedRecording& recording) {
    const FrameLayout layout = recording.file.layout();
    const QualityOptions& quality = run.options.quality;
    FoldPlan plan;
    plan.mode = run.options.mode;
    if (run.dark.loaded()) plan.dark = run.dark.samples.data();
    // Frames are measured in the same pass as the fold, for the frames left out and for the
    // observers that gather the frames' statistics.
    plan.measure = quality.leavesOutFrames();
    for (const RecordingObserver* observer : run.observers)
        plan.measure = plan.measure || observer->MeasuresFrames();
    plan.maxMean = quality.maxMean;
    plan.sigma = quality.sigma;
    // Aligned frames are mended one by one before they move (aligned_fold.h), of the hot
    // pixels listed or found in the dark; the options refuse --hot-pixels=auto with --align
    // and without a dark.
    const bool aligned = quality.align != AlignMethod::kNone;
    // Hot pixels found without a dark come from the minimum of the frames, which a stack of
    // the minimum already is.
    const bool fromMinimum =
        quality.hotPixels == HotPixelSource::kAuto && !run.dark.loaded() && !aligned;
    std::vector<unsigned short> minimum;
    if (fromMinimum && (plan.sigma || plan.mode != StackMode::kMin)) {
        minimum.resize(recording.file.samples());
        plan.minimum = minimum.data();
    }

    const int width = layout.width;
    const int height = layout.height;
    const unsigned fullScale = (1u << recording.file.header.PixelDepthPerPlane) - 1;
    std::vector<PixelPosition> found;
    const std::vector<PixelPosition>* hot = nullptr;
    if (quality.hotPixels == HotPixelSource::kFile) {
        hot = &run.hotPixels;
    } else if (quality.hotPixels == HotPixelSource::kAuto && run.dark.loaded()) {
        found = FindHotPixels(run.dark.samples.data(), width, height, run.dark.level, fullScale);
        recording.hotPixelsFound = found.size();
        hot = &found;
    }

    run.progress.Begin(layout.frameCount, layout.frameBytes());
    FoldHooks hooks;
    hooks.progress = [&run](std::int64_t done) { run.progress.Frames(done); };
    if (run.stop) hooks.stop = &run.stop->signal;
    Status status;
    std::vector<FrameStats> measured;
    AlignResult selected;
    if (quality.measuresSharpness()) {
        AlignPlan align;
        align.mode = plan.mode;
        align.bestPercent = quality.best.value_or(100);
        align.method = quality.align;
        align.period = IsMosaic(recording.pattern) ? 2 : 1;
        align.dark = plan.dark;
        align.maxMean = quality.maxMean;
        align.rejectBright = quality.rejectBright;
        align.sigma = quality.sigma;
        align.hotPixels = aligned ? hot : nullptr;
        align.minimum = plan.minimum;
        status =
            FoldAligned(layout, align, run.buffers.frame(), run.buffers.stack(), &selected, hooks);
        recording.fold.frames = std::move(selected.frames);
        recording.fold.used = selected.used;
        recording.sharpness.reserve(selected.alignment.size());
        for (const FrameAlignment& a : selected.alignment)
            recording.sharpness.push_back(a.sharpness);
    } else {
        if (quality.rejectBright) {
            status = MeasureFrames(layout, run.buffers.frame(), &measured, hooks);
            LeaveOutBrightFrames(&measured, std::nullopt, quality.rejectBright);
            plan.known = &measured;
        }
        if (status.ok()) {
            status = FoldFramesPlanned(layout, plan, run.buffers.frame(), run.buffers.stack(),
                                       &recording.fold, hooks, &run.foldScratch);
        }
    }
    run.progress.End();
    if (status.code() == StatusCode::kReadError)
        return Status(status.code(), status.message(), CutFrameDetail(recording.file));
    if (!status.ok()) return status;
    if (selected.unmeasured > 0) run.console.Warn(recording.path, UnalignedLine(selected));
    for (RecordingObserver* observer : run.observers)
        observer->Folded(recording);
    if (layout.frameCount > 0 && recording.fold.used == 0) {
        return Status(StatusCode::kFailed, "all " + std::to_string(layout.frameCount) +
                                               " frames were left out; no outputs");
    }

    unsigned short* stack = run.buffers.stack();
    if (fromMinimum) {
        const unsigned short* reference = plan.minimum ? plan.minimum : stack;
        found = FindHotPixels(reference, width, height,
                              RobustLevelOf(reference, recording.file.samples()), fullScale);
        recording.hotPixelsFound = found.size();
        hot = &found;
    }
    if (hot && !aligned)
        RepairHotPixels(stack, width, height, IsMosaic(recording.pattern) ? 2 : 1, *hot);
    recording.stack = stack;
    return Status();
}

WrittenOutputs WriteOutputs(Run& run, const OpenedRecording& recording) {
    StackedRecording stacked;
    stacked.path = recording.path;
    stacked.width = recording.file.header.ImageWidth;
    stacked.height = recording.file.header.ImageHeight;
    stacked.depth = recording.file.header.PixelDepthPerPlane;
    stacked.stack = run.buffers.stack();
    // The frames are folded: the frame buffer is free for the balanced stack.
    stacked.balanced = run.buffers.frame();
    stacked.observation = recording.observation;
    stacked.pattern = recording.pattern;
    return WriteRecordingOutputs(run.options.outputs, run.outputs, stacked);
}

namespace {

// Resumes the recording at `path` when the run resumes, its outputs are up to date and no
// observer needs its stack: its PNG file read back is shown as its preview, appended as its
// video frame and handed to the observers. Returns false when it is to be stacked.
bool Resume(Run& run, const std::string& path) {
    const OutputSettings& settings = run.options.outputs;
    if (!run.options.resume || !OutputsUpToDate(path, settings)) return false;
    for (RecordingObserver* observer : run.observers) {
        std::string why;
        if (!observer->CanResume(path, &why)) {
            run.console.Warn(path, why);
            return false;
        }
    }
    ResumedRecording resumed;
    resumed.path = path;
    resumed.pngPath = OutputPath(path, "png", settings.outputDir, settings.nameSuffix);
    resumed.fitsPath = OutputPath(path, "fts", settings.outputDir, settings.nameSuffix);
    const Status read = ReadColourImage(resumed.pngPath, &resumed.image);
    if (!read.ok()) {
        run.console.Warn(resumed.pngPath, read.message() + "; the recording is stacked again");
        return false;
    }
    run.console.Warn(path, "outputs up to date; not stacked again");
    if (run.options.outputs.preview) run.outputs.preview.Show(MakePreview(resumed.image));
    run.outputs.video.Append(resumed.image);
    // What the recording says of its observation, for the observers; nothing when it can no
    // longer be read.
    SerFile file;
    if (OpenSerFile(path, &file).ok()) {
        resumed.readable = true;
        resumed.header = file.header;
        if (!HasSerTrailer(file) || !ReadSerTrailer(file, &resumed.timestamps).ok())
            resumed.timestamps.clear();
    }
    for (RecordingObserver* observer : run.observers)
        observer->Resumed(resumed);
    return true;
}

// Opens, folds, mends and writes the recording; the observers hear of each step. `subject`
// receives the file that a failure concerns: the recording, or its FITS file.
Status Stack(Run& run, const std::string& path, Arrival arrival, std::string* subject) {
    *subject = path;
    OpenedRecording recording;
    Status status = OpenRecording(run, path, &recording, arrival);
    if (status.ok()) status = FoldRecording(run, recording);
    if (!status.ok()) return status;
    if (recording.hotPixelsFound) {
        const std::size_t n = *recording.hotPixelsFound;
        run.console.Warn(path, std::to_string(n) + " hot pixel" + (n == 1 ? "" : "s") +
                                   " found in the " +
                                   (run.dark.loaded() ? "dark" : "minimum of the frames"));
    }
    const WrittenOutputs written = WriteOutputs(run, recording);
    if (!written.pngFailure.ok()) {
        run.console.Error(written.pngPath,
                          "cannot write PNG file: " + written.pngFailure.message());
    }
    if (!written.status.ok()) {
        if (written.status.code() == StatusCode::kWriteError) *subject = written.fitsPath;
        return written.status;
    }
    for (RecordingObserver* observer : run.observers)
        observer->Written(recording, written);
    return Status();
}

}  // namespace

Status ProcessRecording(Run& run, const std::string& path, Arrival arrival) {
    run.console.Out(path);
    Status status;
    std::string subject = path;
    try {
        if (Resume(run, path)) return Status();
        status = Stack(run, path, arrival, &subject);
    } catch (const cv::Exception& e) {
        status = Status(StatusCode::kFailed, "OpenCV error: " + e.msg);
    }
    if (status.ok()) return status;
    if (status.code() == StatusCode::kInterrupted) {
        const int signal = run.stop ? run.stop->signal.load() : 0;
        status = Status(StatusCode::kInterrupted,
                        "interrupted (" + SignalName(signal) + "); abandoned without outputs");
    } else {
        run.console.Report(status, subject);
    }
    for (RecordingObserver* observer : run.observers)
        observer->Failed(path, status);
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
