#include "driver/run_driver.h"

#include <omp.h>

#include <cstdio>

#include "driver/interrupts.h"
#include "driver/recording_list.h"
#include "outputs/output_paths.h"
#include "recording/process_recording.h"

namespace {

// The driver's own lines on standard error: a warning, unless the run is quiet.
struct Warnings {
    bool quiet;
    void operator()(const std::string& line) const {
        if (quiet) return;
        std::fflush(stdout);
        std::fprintf(stderr, "serfold: %s\n", line.c_str());
    }
};

std::string Plural(int n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The line that says that a run stopped on a signal.
void ReportInterrupt(int signal, const std::string& where, int finished) {
    std::fflush(stdout);
    std::fprintf(stderr, "serfold: interrupted (%s) %s; %s finished, video closed\n",
                 SignalName(signal).c_str(), where.c_str(),
                 Plural(finished, "recording", "recordings").c_str());
}

}  // namespace

int RunRecordings(const Options& options, const std::vector<std::string>& warnings,
                  StopRequest* stop) {
    const Warnings warn{options.quiet};
    for (const std::string& line : warnings)
        warn(line);
    if (options.mode == StackMode::kAverage) std::puts("avr select");

    const std::string& dir = options.directory;
    RecordingList list;
    const Status listed = ListRecordings(dir, &list);
    if (!listed.ok()) {
        std::fflush(stdout);
        std::fprintf(stderr, "serfold: %s: cannot list directory: %s\n", dir.c_str(),
                     listed.message().c_str());
        return 1;
    }
    if (list.paths.empty()) warn(dir + ": holds no *.ser recording");
    if (list.otherCase > 0) {
        warn(dir + ": " + Plural(list.otherCase, "file ends", "files end") +
             " in another case of .ser (such as " + list.otherCaseExample + ") and " +
             (list.otherCase == 1 ? "was" : "were") + " left out: the match is case-sensitive");
    }

    const std::string& outputDir = options.outputs.outputDir;
    if (!outputDir.empty()) {
        const Status made = MakeDirectories(outputDir);
        if (!made.ok()) {
            std::fflush(stdout);
            std::fprintf(stderr, "serfold: %s: cannot create the output directory: %s\n",
                         outputDir.c_str(), made.message().c_str());
            return 1;
        }
    }
    if (options.threads > 0) omp_set_num_threads(options.threads);

    Run run(options, stop);
    if (options.quiet) run.outputs.preview.SetQuiet();
    const QualityOptions& quality = options.quality;
    if (!quality.dark.empty()) {
        const Status loaded = LoadMasterDark(quality.dark, &run.dark);
        if (!loaded.ok()) {
            Report(Status(loaded.code(), "cannot use as the dark: " + loaded.message()),
                   quality.dark);
            return 1;
        }
    }
    if (quality.hotPixels == HotPixelSource::kFile) {
        const Status loaded = LoadHotPixelList(quality.hotPixelFile, &run.hotPixels);
        if (!loaded.ok()) {
            Report(Status(loaded.code(), "cannot use as the hot-pixel list: " + loaded.message()),
                   quality.hotPixelFile);
            return 1;
        }
    }
    // The frame statistics of the recordings folded so far, however the run ends.
    const auto finish = [&run, &quality](int status) {
        if (quality.frameStats.empty()) return status;
        const Status written = run.frameStats.Write(quality.frameStats, run.outputs.temporaries);
        if (written.ok()) return status;
        std::fflush(stdout);
        std::fprintf(stderr, "serfold: %s: cannot write the frame statistics: %s\n",
                     quality.frameStats.c_str(), written.message().c_str());
        return status == 0 ? 1 : status;
    };
    const std::string video =
        (outputDir.empty() ? dir : outputDir) + "/out_" + options.modeText + ".mp4";
    if (!run.outputs.video.Open(video, cv::Size(options.videoWidth, options.videoHeight))) {
        std::fprintf(stderr, "serfold: %s: cannot open the run video; it gets no frames\n",
                     video.c_str());
    }
    const Status buffers =
        run.buffers.Reserve(static_cast<std::size_t>(options.videoWidth) * options.videoHeight);
    if (!buffers.ok()) {
        Report(buffers, dir);
        return 1;
    }

    int exitStatus = 0;
    int finished = 0;
    int failed = 0;
    const auto stopSignal = [stop] { return stop ? stop->signal.load() : 0; };
    const int count = static_cast<int>(list.paths.size());
    for (int i = 0; i < count; ++i) {
        const std::string& path = list.paths[static_cast<std::size_t>(i)];
        if (const int signal = stopSignal()) {
            run.outputs.video.Release();
            ReportInterrupt(signal, "before " + path, finished);
            return finish(128 + signal);
        }
        run.progress.SetRecording(i + 1, count);
        const Status status = ProcessRecording(run, path);
        if (status.code() == StatusCode::kInterrupted) {
            run.outputs.video.Release();
            ReportInterrupt(stopSignal(), "during " + path, finished);
            return finish(128 + stopSignal());
        }
        if (status.ok()) {
            ++finished;
        } else {
            Report(status, path);
            exitStatus = 1;
            ++failed;
            if (EndsTheRun(status) && !options.keepGoing) break;
        }
        if (const int signal = stopSignal()) {
            run.outputs.video.Release();
            ReportInterrupt(signal, "after " + path, finished);
            return finish(128 + signal);
        }
    }
    run.outputs.video.Release();
    if (options.keepGoing && failed > 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "serfold: %s of %d failed\n",
                     Plural(failed, "recording", "recordings").c_str(), count);
    }
    return finish(exitStatus);
}
