#include "driver/run_driver.h"

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/recording_list.h"
#include "recording/process_recording.h"

int RunRecordings(const Options& options) {
    if (options.mode == StackMode::kAverage) std::puts("avr select");

    const std::string& dir = options.directory;
    DIR* listing = opendir(dir.c_str());
    if (!listing) {
        std::fflush(stdout);
        std::fprintf(stderr, "serfold: %s: cannot list directory: %s\n", dir.c_str(),
                     std::strerror(errno));
        return 1;
    }
    closedir(listing);

    Run run(options);
    const std::string video = dir + "/out_" + options.modeText + ".mp4";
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
    const std::vector<std::string> recordings = ListRecordings(dir);
    for (std::size_t i = 0; i < recordings.size(); ++i) {
        run.progress.SetRecording(static_cast<int>(i + 1), static_cast<int>(recordings.size()));
        const Status status = ProcessRecording(run, recordings[i]);
        if (status.ok()) continue;
        Report(status, recordings[i]);
        exitStatus = 1;
        if (EndsTheRun(status)) break;
    }
    run.outputs.video.Release();
    return exitStatus;
}
