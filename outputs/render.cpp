#include "outputs/render.h"

#include <opencv2/imgproc.hpp>

void RenderColour(const unsigned short* stack, int width, int height, float ratio, cv::Mat* eight,
                  cv::Mat* colour) {
    // Converting straight from a header over the stack gives the same samples as converting a
    // copy of it in place, without the copy.
    const cv::Mat view(height, width, CV_16UC1, const_cast<unsigned short*>(stack));
    view.convertTo(*eight, CV_8U, static_cast<double>(ratio) * 0.0625, 0);
    cv::cvtColor(*eight, *colour, cv::COLOR_BayerBG2BGR);
}
