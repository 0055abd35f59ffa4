#include "driver/run_driver.h"

#include <omp.h>

#include <cstddef>

#include "driver/recording_source.h"
#include "fileio/file_names.h"
#include "recording/process_recording.h"
#include "recording/run.h"

namespace {

std::string Plural(int n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// How the recordings of a run went.
struct Tally {
    int status = 0;  // 1 once a recording failed or the run's source did
    int handled = 0;
    int finished = 0;
    int failed = 0;
};

// A run stopped by a signal: its number (0 for none) and where the run was.
struct Interruption {
    int signal = 0;
    std::string where;
};

int StopSignal(const Run& run) {
    return run.stop ? run.stop->signal.load() : 0;
}

// Everything the run needs before its first recording, in order: the output directory, the
// team size, the calibration files, the video, the buffers and the observers' beginnings.
// Returns false after the one line that says why the run cannot start.
bool StartRun(Run& run) {
    const Options& options = run.options;
    const Console& console = run.console;
    const std::string& outputDir = options.outputs.outputDir;
    if (!outputDir.empty()) {
        const Status made = MakeDirectories(outputDir);
        if (!made.ok()) {
            console.Error(outputDir, "cannot create the output directory: " + made.message());
            return false;
        }
    }
    if (options.threads > 0) omp_set_num_threads(options.threads);
    const QualityOptions& quality = options.quality;
    if (!quality.dark.empty()) {
        const Status loaded = LoadMasterDark(quality.dark, &run.dark);
        if (!loaded.ok()) {
            console.Report(Status(loaded.code(), "cannot use as the dark: " + loaded.message()),
                           quality.dark);
            return false;
        }
    }
    if (quality.hotPixels == HotPixelSource::kFile) {
        const Status loaded = LoadHotPixelList(quality.hotPixelFile, &run.hotPixels);
        if (!loaded.ok()) {
            console.Report(
                Status(loaded.code(), "cannot use as the hot-pixel list: " + loaded.message()),
                quality.hotPixelFile);
            return false;
        }
    }
    // A resumed run keeps the frames of its video that it appends again (run_video.h).
    VideoSettings videoSettings = options.outputs.video;
    videoSettings.continueFile = options.resume;
    const std::string video = "out_" + options.modeText + ".mp4";
    const std::string videoPath = options.productsDir() + "/" + video;
    if (videoSettings.codec == VideoCodec::kNone) {
        // No video file, and no video library loaded.
    } else if (run.outputs.video.Open(videoPath, cv::Size(options.videoWidth, options.videoHeight),
                                      videoSettings)) {
        run.products.video = video;
    } else {
        console.Error(videoPath, "cannot open the run video; it gets no frames");
    }
    const Status buffers =
        run.buffers.Reserve(static_cast<std::size_t>(options.videoWidth) * options.videoHeight);
    if (!buffers.ok()) {
        console.Report(buffers, options.directory);
        return false;
    }
    if (run.night) run.night->Begin();
    if (run.report) run.report->Begin();
    return true;
}

// The one end of every run: the video closed, the night's products, the frame statistics
// and the report written (with the recordings `notReached`), then the last line. Returns
// the run's exit status.
int FinishRun(Run& run, const Tally& tally, const Interruption& interruption,
              const std::vector<std::string>& notReached) {
    const Console& console = run.console;
    int status = tally.status;
    run.outputs.video.Release();
    if (run.outputs.video.failed()) status = 1;
    if (!run.outputs.video.made()) run.products.video.clear();
    if (run.night) {
        const Status products = run.night->Finish();
        if (!products.ok()) {
            console.Report(products, run.night->NightFitsPath());
            status = 1;
        }
    }
    if (run.frameStats) {
        const std::string& path = run.options.quality.frameStats;
        const Status written = run.frameStats->Write(path, run.outputs.temporaries);
        if (!written.ok()) {
            console.Error(path, "cannot write the frame statistics: " + written.message());
            status = 1;
        }
    }
    if (run.report) {
        run.report->NotProcessed(notReached);
        const Status written = run.report->Write(false);
        if (!written.ok()) {
            console.Error(run.report->PagePath(),
                          "cannot write the night report: " + written.message());
            status = 1;
        }
    }
    if (interruption.signal) {
        console.Error("", "interrupted (" + SignalName(interruption.signal) + ") " +
                              interruption.where + "; " +
                              Plural(tally.finished, "recording", "recordings") +
                              " finished, video closed");
        return 128 + interruption.signal;
    }
    if (run.options.keepGoing && tally.failed > 0) {
        console.Error("", Plural(tally.failed, "recording", "recordings") + " of " +
                              std::to_string(tally.handled) + " failed");
    }
    return status;
}

}  // namespace

int RunRecordings(const Options& options, const std::vector<std::string>& warnings,
                  StopRequest* stop) {
    const Console console(options.quiet);
    for (const std::string& line : warnings)
        console.Warn("", line);
    if (options.mode == StackMode::kAverage) console.Out("avr select");
    RecordingSource source;
    const Status started = source.Start(options, stop, console);
    if (!started.ok()) {
        console.Report(started, options.directory);
        return 1;
    }
    Run run(options, stop);
    if (!StartRun(run)) return 1;

    Tally tally;
    Interruption interruption;
    std::string path;
    Arrival arrival = Arrival::kListed;
    while (source.Next(&path, &arrival)) {
        ++tally.handled;
        if ((interruption.signal = StopSignal(run))) {
            interruption.where = "before " + path;
            break;
        }
        run.progress.SetRecording(tally.handled, source.Known(tally.handled));
        const Status status = ProcessRecording(run, path, arrival);
        if (status.code() == StatusCode::kInterrupted) {
            interruption = {StopSignal(run), "during " + path};
            break;
        }
        if (status.ok()) {
            ++tally.finished;
        } else {
            tally.status = 1;
            ++tally.failed;
            if (EndsTheRun(status) && !options.keepGoing) break;
        }
        if ((interruption.signal = StopSignal(run))) {
            interruption.where = "after " + path;
            break;
        }
    }
    if (source.end() == RecordingSource::End::kStopped)
        interruption = {StopSignal(run), "while watching " + options.directory};
    if (source.end() == RecordingSource::End::kLost) tally.status = 1;
    return FinishRun(run, tally, interruption, source.NotGiven());
}
