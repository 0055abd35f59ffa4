#include "outputs/render.h"

#include <opencv2/imgproc.hpp>

cv::Mat RenderColour(const unsigned short* stack, int width, int height, float ratio) {
    const cv::Mat view(height, width, CV_16UC1, const_cast<unsigned short*>(stack));
    cv::Mat eight = view.clone();
    eight.convertTo(eight, CV_8U, static_cast<double>(ratio) * 0.0625, 0);
    cv::Mat colour;
    cv::cvtColor(eight, colour, cv::COLOR_BayerBG2BGR);
    return colour;
}
