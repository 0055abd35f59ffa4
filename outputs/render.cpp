#include "outputs/render.h"

#include <opencv2/imgproc.hpp>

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
        case BayerPattern::kMono:
            break;
    }
    return cv::COLOR_BayerBG2BGR;
}

}  // namespace

const cv::Mat& RenderStack(const unsigned short* stack, int width, int height, float ratio,
                           BayerPattern pattern, cv::Mat* eight, cv::Mat* colour) {
    // Converting straight from a header over the stack gives the same samples as converting a
    // copy of it in place, without the copy.
    const cv::Mat view(height, width, CV_16UC1, const_cast<unsigned short*>(stack));
    view.convertTo(*eight, CV_8U, static_cast<double>(ratio) * 0.0625, 0);
    if (pattern == BayerPattern::kMono) return *eight;
    cv::cvtColor(*eight, *colour, DemosaicCode(pattern));
    return *colour;
}
