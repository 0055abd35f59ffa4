// trivial_opencv: the least a program linked to OpenCV's core and imgproc does, the yardstick
// of serfold's start-up (bench/targets.sh): it prints one line, as `serfold --version` does.
//
//   trivial_opencv [ANY...]
//
// Both libraries are linked and loaded (a call into each that never runs keeps the linker
// from dropping them).
#include <cstdio>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

int main(int argc, char** argv) {
    if (argc > 1000) {
        cv::Mat image(argc, argc, CV_8UC1, cv::Scalar(1));
        cv::resize(image, image, cv::Size(1, 1));
        return image.at<unsigned char>(0, 0);
    }
    std::printf("%s\n", argv[0]);
    return 0;
}
