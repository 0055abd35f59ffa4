#include "driver/run_driver.h"

#include <omp.h>

#include <cstdio>
#include <memory>

#include "driver/interrupts.h"
#include "driver/recording_list.h"
#include "driver/watch.h"
#include "outputs/output_paths.h"
#include "recording/night_session.h"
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

// Says why the watch ended and fills `left` with the recordings to process after it: those it
// still holds when it ended of itself (idle or --until), none after a signal or when the
// directory was lost. Returns false when the end is a failure of the run.
bool WatchEnded(const Options& options, DirectoryWatch& watch, std::vector<std::string>* left) {
    const Warnings warn{options.quiet};
    char text[64];
    switch (watch.end()) {
        case DirectoryWatch::End::kIdle:
            std::snprintf(text, sizeof text, "%g", options.idleSeconds);
            warn("no new recording for " + std::string(text) + " s; the watch of " +
                 options.directory + " ends");
            break;
        case DirectoryWatch::End::kUntil:
            std::snprintf(text, sizeof text, "%02d:%02d", options.untilMinute / 60,
                          options.untilMinute % 60);
            warn("it is " + std::string(text) + "; the watch of " + options.directory + " ends");
            break;
        case DirectoryWatch::End::kLost:
            std::fflush(stdout);
            std::fprintf(stderr, "serfold: %s: %s; the watch ends\n", options.directory.c_str(),
                         watch.lost().c_str());
            return false;
        case DirectoryWatch::End::kStopped:
        case DirectoryWatch::End::kNone:
            return true;
    }
    *left = watch.Remaining();
    return true;
}

}  // namespace

int RunRecordings(const Options& options, const std::vector<std::string>& warnings,
                  StopRequest* stop) {
    const Warnings warn{options.quiet};
    for (const std::string& line : warnings)
        warn(line);
    if (options.mode == StackMode::kAverage) std::puts("avr select");

    const std::string& dir = options.directory;
    // A watch starts before the listing, so that no recording created meanwhile is missed.
    DirectoryWatch watch;
    if (options.watch) {
        DirectoryWatch::Settings settings;
        settings.settleSeconds = options.settleSeconds;
        settings.idleSeconds = options.idleSeconds;
        settings.untilMinute = options.untilMinute;
        if (stop) {
            settings.stop = &stop->signal;
            settings.stopFd = stop->raised.get();
        }
        const Status watching = watch.Start(dir, settings, warn);
        if (!watching.ok()) {
            std::fflush(stdout);
            std::fprintf(stderr, "serfold: %s: cannot watch directory: %s\n", dir.c_str(),
                         watching.message().c_str());
            return 1;
        }
    }
    RecordingList list;
    const Status listed = ListRecordings(dir, &list);
    if (!listed.ok()) {
        std::fflush(stdout);
        std::fprintf(stderr, "serfold: %s: cannot list directory: %s\n", dir.c_str(),
                     listed.message().c_str());
        return 1;
    }
    if (list.paths.empty() && !options.watch) warn(dir + ": holds no *.ser recording");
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
    const std::string& productsDir = outputDir.empty() ? dir : outputDir;
    if (options.report) run.report.Begin(options, productsDir);
    // The night's page (--report); `live` while a watch goes on. A page that cannot be
    // written is reported on one line; the next one may succeed.
    const auto writePage = [&run](bool live) {
        const Status written = run.report.Write(live, run.outputs.temporaries);
        if (written.ok()) return true;
        std::fflush(stdout);
        std::fprintf(stderr, "serfold: %s: cannot write the night report: %s\n",
                     run.report.PagePath().c_str(), written.message().c_str());
        return false;
    };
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
    // A resumed run keeps the frames of its video that it appends again (run_video.h).
    VideoSettings videoSettings = options.outputs.video;
    videoSettings.continueFile = options.resume;
    if (videoSettings.codec != VideoCodec::kNone &&
        !run.outputs.video.Open(video, cv::Size(options.videoWidth, options.videoHeight),
                                videoSettings)) {
        std::fprintf(stderr, "serfold: %s: cannot open the run video; it gets no frames\n",
                     video.c_str());
    }
    const Status buffers =
        run.buffers.Reserve(static_cast<std::size_t>(options.videoWidth) * options.videoHeight);
    if (!buffers.ok()) {
        Report(buffers, dir);
        return 1;
    }

    // Resuming, the night stack and the keogram take the recordings through a night session;
    // an ordinary run has none.
    std::unique_ptr<NightSession> night;
    if (options.watch || options.resume || options.nightStack || options.keogram) {
        night = std::make_unique<NightSession>(options, productsDir, warn);
        night->Begin();
    }
    if (options.watch) watch.AddPresent(list.paths);
    if (options.watch && options.report) writePage(true);

    int exitStatus = 0;
    int finished = 0;
    int failed = 0;
    int handled = 0;
    const auto stopSignal = [stop] { return stop ? stop->signal.load() : 0; };
    // The run's end: the video closed, then the night's products.
    const auto closeRun = [&] {
        run.outputs.video.Release();
        if (run.outputs.video.failed()) exitStatus = 1;
        if (night) {
            const Status products = night->Finish(run);
            if (!products.ok()) {
                Report(products, night->NightFitsPath());
                exitStatus = 1;
            }
        }
        if (options.report && !writePage(false)) exitStatus = 1;
    };

    // The recordings in turn: the listing's; or the watch's, and when the watch ends of
    // itself, whatever it leaves (WatchEnded).
    const int count = static_cast<int>(list.paths.size());
    std::vector<std::string> left;
    std::size_t nextLeft = 0;
    bool watching = options.watch;
    const auto nextPath = [&](std::string* path) {
        if (!options.watch) {
            if (handled >= count) return false;
            *path = list.paths[static_cast<std::size_t>(handled)];
            return true;
        }
        if (watching) {
            if (watch.Next(path)) return true;
            watching = false;
            if (!WatchEnded(options, watch, &left)) exitStatus = 1;
        }
        if (nextLeft >= left.size()) return false;
        *path = left[nextLeft++];
        return true;
    };
    const auto process = [&](const std::string& path) {
        if (options.watch && !watching) {
            // A recording whose header still counts no frames would fold none, silently.
            const Judgement j = JudgeRecordingFile(path);
            if (j.completeness == Completeness::kUncounted) {
                std::puts(path.c_str());
                std::fflush(stdout);
                return Status(StatusCode::kReadError, "image read error",
                              j.detail + "; its capture was not finished");
            }
        }
        return night ? night->Process(run, path) : ProcessRecording(run, path);
    };

    for (int i = 0;; ++i) {
        std::string path;
        if (!nextPath(&path)) break;
        ++handled;
        if (const int signal = stopSignal()) {
            closeRun();
            ReportInterrupt(signal, "before " + path, finished);
            return finish(128 + signal);
        }
        const int known = options.watch
                              ? i + 1 + watch.queued() + static_cast<int>(left.size() - nextLeft)
                              : count;
        run.progress.SetRecording(i + 1, known);
        const Status status = process(path);
        if (status.code() == StatusCode::kInterrupted) {
            if (options.report) {
                run.report.Failed(path, Status(StatusCode::kInterrupted,
                                               "interrupted (" + SignalName(stopSignal()) +
                                                   "); abandoned without outputs"));
            }
            closeRun();
            ReportInterrupt(stopSignal(), "during " + path, finished);
            return finish(128 + stopSignal());
        }
        if (status.ok()) {
            ++finished;
        } else {
            Report(status, path);
            exitStatus = 1;
            ++failed;
            if (options.report) run.report.Failed(path, status);
            if (EndsTheRun(status) && !options.keepGoing) break;
        }
        if (options.watch && options.report) writePage(true);
        if (const int signal = stopSignal()) {
            closeRun();
            ReportInterrupt(signal, "after " + path, finished);
            return finish(128 + signal);
        }
    }
    if (options.watch && watch.end() == DirectoryWatch::End::kStopped) {
        const int signal = stopSignal();
        closeRun();
        ReportInterrupt(signal, "while watching " + dir, finished);
        return 128 + signal;
    }
    closeRun();
    if (options.keepGoing && failed > 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "serfold: %s of %d failed\n",
                     Plural(failed, "recording", "recordings").c_str(), handled);
    }
    return finish(exitStatus);
}
