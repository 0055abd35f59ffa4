// libserfold-preview.so: the preview window through OpenCV's highgui (preview_module.h).
#include "outputs/preview_module.h"

#include <cstdio>

#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>

namespace {

int Show(const char* window, const unsigned char* pixels, int width, int height, int channels,
         size_t step, char* error, size_t errorSize) {
    try {
        // A header over the caller's pixels: imshow copies what it shows.
        const cv::Mat image(height, width, channels == 1 ? CV_8UC1 : CV_8UC3,
                            const_cast<unsigned char*>(pixels), step);
        cv::imshow(window, image);
        cv::waitKey(1);
    } catch (const cv::Exception& e) {
        if (errorSize > 0) std::snprintf(error, errorSize, "%s", e.what());
        return -1;
    }
    return 0;
}

const SerfoldPreviewModule kModule = {SERFOLD_PREVIEW_MODULE_VERSION, Show};

}  // namespace

extern "C" __attribute__((visibility("default"))) const SerfoldPreviewModule*
serfold_preview_module(void) {
    return &kModule;
}
