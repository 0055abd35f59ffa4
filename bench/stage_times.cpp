// stage_times: a run's two stages timed on their own, one recording after another.
//
//   stage_times WIDTH HEIGHT DIR sl|sd|avr
//
// Builds the run as serfold does (its buffers and run video), then for each *.ser file of DIR
// in byte order opens it (OpenRecording), folds its frames (FoldRecording) and writes its
// outputs (WriteOutputs), and prints the seconds spent in the fold and in the outputs,
// summed, of the outputs' the wait for the video frame's encode after the other outputs, and
// the video's set-up (its module loaded, its encoder opened), which is not counted:
//   fold 0.123 outputs 0.456 recordings 100 video 0.045 set-up 0.030
// The whole-run benchmark sets a serfold run on the directory against their sum.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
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
    const std::string videoPath = options.directory + "/out_" + options.modeText + ".mp4";
    const auto opening = std::chrono::steady_clock::now();
    if (!run.outputs.video.Open(videoPath, cv::Size(options.videoWidth, options.videoHeight),
                                video))
        BenchFail(argv[0], videoPath + ": cannot open the run video");
    // The floor creates its video writer before it is timed; so does this: the video's
    // thread writes the file's header once its module is loaded and its encoder open (in a
    // run, while the listing and the first fold go on).
    struct stat st;
    while (stat(videoPath.c_str(), &st) != 0 || st.st_size == 0) {
        if (Seconds(opening) > 60) BenchFail(argv[0], videoPath + ": the video did not open");
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double setUp = Seconds(opening);
    if (!run.buffers.Reserve(static_cast<std::size_t>(options.videoWidth) * options.videoHeight)
             .ok())
        BenchFail(argv[0], "no memory for buffers");

    const std::vector<std::string> paths = BenchRecordings(options.directory);

    double fold = 0;
    double outputs = 0;
    double videoWait = 0;
    for (const std::string& path : paths) {
        OpenedRecording recording;
        fold += OpenAndFold(argv[0], run, path, &recording);
        const auto start = std::chrono::steady_clock::now();
        const WrittenOutputs written = WriteOutputs(run, recording);
        if (!written.status.ok()) BenchFail(argv[0], path + ": " + written.status.message());
        // The video frame is encoded meanwhile on the video's thread; the stage counts it.
        const auto flushing = std::chrono::steady_clock::now();
        run.outputs.video.Flush();
        videoWait += Seconds(flushing);
        outputs += Seconds(start);
    }
    run.outputs.video.Release();
    std::printf("fold %.4f outputs %.4f recordings %zu video %.4f set-up %.4f\n", fold, outputs,
                paths.size(), videoWait, setUp);
    return 0;
}
