// output_floor: the output stage done with plain calls one after the other, the floor that
// the run's own output stage is measured against.
//
//   output_floor WIDTH HEIGHT DIR sl|sd|avr
//
// For each *.ser file of DIR in byte order, folds its frames with the run's fold, then makes
// the outputs the plain way on one thread of control: the white balance, the 8-bit copy and
// the demosaic, the half-size preview, cv::imwrite of the PNG with OpenCV's defaults, the
// FITS file with InitFits and WriteFTS (a temporary, fsync and rename), and
// VideoWriter::write of the video frame. It writes the same files as serfold and prints the
// seconds of each stage, summed:
//   fold 0.123 outputs 0.456 recordings 100
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "bench/bench_run.h"
#include "fits/fits_writer.h"
#include "imagelib/imagelib.h"
#include "outputs/output_paths.h"
#include "recording/process_recording.h"

int main(int argc, char** argv) {
    const Options options = BenchOptions(argc, argv);
    Run run(options);
    const cv::Size frame(options.videoWidth, options.videoHeight);
    cv::VideoWriter video(options.directory + "/out_" + options.modeText + ".mp4",
                          cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 30.0, frame, true);

    const std::vector<std::string> paths = BenchRecordings(options.directory);

    double seconds = 0;
    double fold = 0;
    for (const std::string& path : paths) {
        OpenedRecording recording;
        fold += OpenAndFold(argv[0], run, path, &recording);
        const int width = recording.file.header.ImageWidth;
        const int height = recording.file.header.ImageHeight;
        unsigned short* stack = run.buffers.stack();

        const auto start = std::chrono::steady_clock::now();
        WBImageRG(stack, width, height);
        cv::Mat eight = cv::Mat(height, width, CV_16UC1, stack).clone();
        eight.convertTo(eight, CV_8U, 2.0 * 0.0625, 0);
        cv::Mat colour;
        cv::cvtColor(eight, colour, cv::COLOR_BayerBG2BGR);
        cv::Mat preview;
        cv::resize(colour, preview, cv::Size(0, 0), 0.5, 0.5, cv::INTER_LINEAR);
        cv::imwrite(OutputPath(path, "png"), colour);
        const std::string fts = OutputPath(path, "fts");
        InitFits(width * height * 2, width, height, fts.c_str());
        WriteFTS(reinterpret_cast<const unsigned char*>(stack), width * height * 2,
                 recording.file.header.PixelDepthPerPlane, fts.c_str());
        if (colour.size() == frame) video.write(colour);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    video.release();
    std::printf("fold %.4f outputs %.4f recordings %zu\n", fold, seconds, paths.size());
    return 0;
}
