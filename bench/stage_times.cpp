// stage_times: a run's two stages timed on their own, one recording after another.
//
//   stage_times WIDTH HEIGHT DIR sl|sd|avr
//
// Sets the run up as serfold does (operator, run video, buffers), then for each *.ser file of
// DIR in byte order folds its frames (FoldFrames) and writes its outputs
// (WriteRecordingOutputs), and prints the seconds spent in each stage, summed:
//   fold 0.123 outputs 0.456 recordings 100
// The whole-run benchmark sets a serfold run on the directory against their sum.
#include <fcntl.h>
#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "imagelib/imagelib.h"
#include "recording/fold_frames.h"
#include "recording/outputs.h"
#include "recording/run_state.h"
#include "recording/ser_reader.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "stage_times: %s\n", what.c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) Fail("usage: stage_times WIDTH HEIGHT DIR sl|sd|avr");
    const int width = std::atoi(argv[1]);
    const int height = std::atoi(argv[2]);
    const std::string dir = argv[3];
    const std::string mode = argv[4];
    StackImage = mode == "sl" ? SLImage : (mode == "sd" ? SDImage : AvrImage);
    InitVal = mode == "sd" ? 0xFFFF : 0;
    VideoFrameSize = cv::Size(width, height);
    writer.open(dir + "/out_" + mode + ".mp4", cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 30.0,
                VideoFrameSize, true);
    if (!GrowRunBuffers(static_cast<std::size_t>(width) * height)) Fail("no memory for buffers");

    glob_t found{};
    std::vector<std::string> paths;
    if (glob((dir + "/*.ser").c_str(), 0, nullptr, &found) == 0)
        paths.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);
    globfree(&found);
    std::sort(paths.begin(), paths.end());

    double fold = 0;
    double outputs = 0;
    for (const std::string& path : paths) {
        const int fd = open(path.c_str(), O_RDONLY);
        unsigned char raw[kSerHeaderBytes];
        if (fd < 0 || pread(fd, raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw))
            Fail(path + ": cannot read its header");
        SerHeader h;
        DecodeSerHeader(raw, &h);
        if (static_cast<std::size_t>(h.ImageWidth) * h.ImageHeight > BinCapacity)
            Fail(path + ": frames larger than WIDTH x HEIGHT");
        FrameLayout l;
        l.fd = fd;
        l.firstFrame = kSerHeaderBytes;
        l.width = h.ImageWidth;
        l.height = h.ImageHeight;
        l.oneByte = h.PixelDepthPerPlane <= 8;
        l.frameCount = h.FrameCount;
        auto start = std::chrono::steady_clock::now();
        if (!FoldFrames(l, StackImage, InitVal, BinImage, BinImage2)) Fail(path + ": cut short");
        fold += Seconds(start);
        close(fd);
        start = std::chrono::steady_clock::now();
        WriteRecordingOutputs(path.c_str(), l.width, l.height, h.PixelDepthPerPlane,
                              l.width * l.height * 2, 2.0f);
        outputs += Seconds(start);
    }
    writer.release();
    FreeRunBuffers();
    std::printf("fold %.4f outputs %.4f recordings %zu\n", fold, outputs, paths.size());
    return 0;
}
