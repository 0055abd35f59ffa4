/*
 * Renders one stacked recording from the accumulator BinImage2. The stack is white-balanced first,
 * then an 8-bit copy becomes a single colour image that the preview, the PNG file and the video
 * frame share, while the FITS file takes the 16-bit samples.
 */
#include "recording/outputs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "fits/fits_writer.h"
#include "imagelib/imagelib.h"
#include "recording/preview.h"
#include "recording/replace_file.h"
#include "recording/run_state.h"

namespace {

void WritePng(const std::string& path, const cv::Mat& colour) {
    std::vector<unsigned char> encoded;
    std::string reason = "the image cannot be encoded";
    // When encoding fails, ReplaceFile is not called, so the preset reason is the one printed.
    if (cv::imencode(".png", colour, encoded) &&
        ReplaceFile(path, encoded.data(), encoded.size(), &reason))
        return;
    std::fprintf(stderr, "serfold: %s: cannot write PNG file: %s\n", path.c_str(), reason.c_str());
}

// OpenCV's messages may span lines; the report is one line.
std::string OneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    // A final newline has become a space by now: "a\nb\n" ends as "a b".
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

}  // namespace

char* ChangeExt(const char* ext, char* path) {
    // Only three characters are copied; the terminator already there still ends the string, so its
    // length is unchanged.
    std::memcpy(path + std::strlen(path) - 3, ext, 3);
    return path;
}

cv::Mat FitVideoFrame(const cv::Mat& colour, cv::Size frame) {
    if (colour.size() == frame) return colour;
    const double scale = std::min(static_cast<double>(frame.width) / colour.cols,
                                  static_cast<double>(frame.height) / colour.rows);
    // An image of 1000 x 500 in a 640 x 480 frame has scale 0.64 and becomes 640 x 320, with 80
    // black rows above and below. The lower clamp keeps a very thin image from rounding to zero
    // pixels.
    const cv::Size fitted(
        std::clamp(static_cast<int>(std::lround(colour.cols * scale)), 1, frame.width),
        std::clamp(static_cast<int>(std::lround(colour.rows * scale)), 1, frame.height));
    cv::Mat out(frame, colour.type(), cv::Scalar::all(0));
    // A view into `out`: its size and type already suit the resize, which therefore writes into
    // the frame's own pixels.
    cv::Mat inner = out(cv::Rect((frame.width - fitted.width) / 2,
                                 (frame.height - fitted.height) / 2, fitted.width, fitted.height));
    cv::resize(colour, inner, fitted, 0, 0, scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
    return out;
}

int WriteRecordingOutputs(const char* path, int width, int height, int depth, int frameBytes,
                          float ratio) {
    WBImageRG(BinImage2, width, height);
    try {
        const cv::Mat view(height, width, CV_16UC1, BinImage2);
        cv::Mat eight = view.clone();
        // The factor 0.0625 is 1/16: with a ratio of 1, 4080 becomes 255 and larger samples
        // saturate there.
        eight.convertTo(eight, CV_8U, static_cast<double>(ratio) * 0.0625, 0);
        cv::Mat colour;
        // OpenCV names a mosaic by its second row's second and third pixels, so its BG code is the
        // one for RGGB.
        cv::cvtColor(eight, colour, cv::COLOR_BayerBG2BGR);
        ShowPreview(MakePreview(colour));

        std::string png = path;
        WritePng(ChangeExt("png", &png[0]), colour);

        std::string fts = path;
        ChangeExt("fts", &fts[0]);
        InitFits(frameBytes, width, height, fts.c_str());
        WriteFTS(reinterpret_cast<const unsigned char*>(BinImage2), frameBytes, depth, fts.c_str());

        if (writer.isOpened()) writer << FitVideoFrame(colour, VideoFrameSize);
    } catch (const cv::Exception& e) {
        std::fprintf(stderr, "serfold: %s: OpenCV error: %s\n", path, OneLine(e.what()).c_str());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "serfold: %s: %s\n", path, OneLine(e.what()).c_str());
        return 1;
    }
    return 0;
}
