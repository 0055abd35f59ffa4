/*
 * Reduces a 16-bit stack to 8 bits and demosaics it unless it is mono; RenderScale picks the
 * factor and RenderStack applies it, with no state kept between calls.
 */
#include "outputs/render.h"

#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "imagelib/levels.h"

namespace {

int DemosaicCode(BayerPattern pattern) {
    switch (pattern) {
        case BayerPattern::kGRBG:
            return cv::COLOR_BayerGB2BGR;
        case BayerPattern::kGBRG:
            return cv::COLOR_BayerGR2BGR;
        case BayerPattern::kBGGR:
            return cv::COLOR_BayerRG2BGR;
        case BayerPattern::kRGGB:
        // Mono never gets here from RenderStack, which returns before asking for a code.
        case BayerPattern::kMono:
            break;
    }
    return cv::COLOR_BayerBG2BGR;
}

}  // namespace

double RenderScale(const OutputSettings& settings, const unsigned short* samples, std::size_t n,
                   int depth) {
    switch (settings.brightness) {
        case Brightness::kRatio:
            break;
        case Brightness::kDepth:
            // The clamp keeps the shift valid and the divisor at least 1: depth 12 gives 255 /
            // 4095, depth 0 counts as 1 and gives 255.
            return 255.0 / static_cast<double>((1u << std::clamp(depth, 1, 16)) - 1);
        case Brightness::kAuto: {
            const unsigned short level = SampleQuantile(samples, n, 999);
            return 255.0 / (level > 0 ? level : 1);
        }
    }
    return static_cast<double>(settings.ratio) * 0.0625;
}

const cv::Mat& RenderStack(const unsigned short* stack, int width, int height, double scale,
                           BayerPattern pattern, cv::Mat* eight, cv::Mat* colour) {
    // Converting straight from a header over the stack gives the same samples as converting a
    // copy of it in place, without the copy.
    const cv::Mat view(height, width, CV_16UC1, const_cast<unsigned short*>(stack));
    // Saturates rather than wraps: at scale 0.0625, 4095 becomes 255.94, rounds to 256 and is
    // stored as 255.
    view.convertTo(*eight, CV_8U, scale, 0);
    if (pattern == BayerPattern::kMono) return *eight;
    cv::cvtColor(*eight, *colour, DemosaicCode(pattern));
    // The reference is to the caller's own image, so the next call with the same one overwrites
    // it.
    return *colour;
}
