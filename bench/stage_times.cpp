// stage_times: a run's two stages timed on their own, one recording after another.
//
//   stage_times WIDTH HEIGHT DIR sl|sd|avr
//
// Builds the run as serfold does (its buffers and run video), then for each *.ser file of DIR
// in byte order opens it (OpenRecording), folds its frames (FoldRecording) and writes its
// outputs (WriteOutputs), and prints the seconds spent in the fold and in the outputs,
// summed:
//   fold 0.123 outputs 0.456 recordings 100
// The whole-run benchmark sets a serfold run on the directory against their sum.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_run.h"
#include "recording/process_recording.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = BenchOptions(argc, argv);
    Run run(options);
    VideoSettings video = options.outputs.video;
    video.module = SERFOLD_VIDEO_MODULE;
    run.outputs.video.Open(options.directory + "/out_" + options.modeText + ".mp4",
                           cv::Size(options.videoWidth, options.videoHeight), video);
    if (!run.buffers.Reserve(static_cast<std::size_t>(options.videoWidth) * options.videoHeight)
             .ok())
        BenchFail(argv[0], "no memory for buffers");

    const std::vector<std::string> paths = BenchRecordings(options.directory);

    double fold = 0;
    double outputs = 0;
    for (const std::string& path : paths) {
        OpenedRecording recording;
        Status status = OpenRecording(run, path, &recording);
        if (!status.ok()) BenchFail(argv[0], path + ": " + status.message());
        auto start = std::chrono::steady_clock::now();
        status = FoldRecording(run, recording);
        if (!status.ok()) BenchFail(argv[0], path + ": " + status.message());
        fold += Seconds(start);
        start = std::chrono::steady_clock::now();
        status = WriteOutputs(run, recording);
        if (!status.ok()) BenchFail(argv[0], path + ": " + status.message());
        // The video frame is encoded meanwhile on the video's thread; the stage counts it.
        run.outputs.video.Flush();
        outputs += Seconds(start);
    }
    run.outputs.video.Release();
    std::printf("fold %.4f outputs %.4f recordings %zu\n", fold, outputs, paths.size());
    return 0;
}
