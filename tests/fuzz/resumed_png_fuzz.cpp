// Fuzz target: a PNG file read back as a recording's video frame on resume, through
// ReadColourImage (outputs/resumed_outputs.h) whatever decodes it.
//
// What must hold:
// - an image read back is an 8-bit colour image (CV_8UC3) of the width and height in the
//   file's PNG header (the file begins with the PNG signature and its IHDR chunk), and reading
//   the file again gives the same pixels;
// - a refusal is kFailed with one line and leaves the caller's image as it was;
// - an image read back and written again by the run's PNG writer reads back the same.
#include <cstdint>
#include <cstring>
#include <string>

#include <opencv2/core.hpp>

#include "outputs/png_file.h"
#include "outputs/resumed_outputs.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

std::uint32_t BigEndian32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

bool Same(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() &&
           (a.empty() || cv::countNonZero(a.reshape(1) != b.reshape(1)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = FuzzScratchDir() + "/resumed.png";
    static const std::string again = FuzzScratchDir() + "/written.png";
    static const cv::Mat earlier(2, 3, CV_8UC3, cv::Scalar(1, 2, 3));
    FuzzWriteFile(path, data, size);
    cv::Mat colour = earlier.clone();
    const Status status = ReadColourImage(path, &colour);
    if (!status.ok()) {
        if (status.code() != StatusCode::kFailed || status.message().empty() ||
            status.message().find('\n') != std::string::npos)
            FuzzFail("a refusal is not one line of kFailed");
        if (!Same(colour, earlier)) FuzzFail("a refused PNG file changed the caller's image");
        return 0;
    }
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (size < 24 || std::memcmp(data, signature, 8) != 0 || std::memcmp(data + 12, "IHDR", 4) != 0)
        FuzzFail("a file that is no PNG file was read as an image");
    if (colour.type() != CV_8UC3 || colour.empty() ||
        static_cast<std::uint32_t>(colour.cols) != BigEndian32(data + 16) ||
        static_cast<std::uint32_t>(colour.rows) != BigEndian32(data + 20))
        FuzzFail("the image is not an 8-bit colour image of the header's size");
    cv::Mat second;
    if (!ReadColourImage(path, &second).ok() || !Same(second, colour))
        FuzzFail("the same PNG file reads back otherwise");
    if (colour.total() <= (1u << 16)) {
        cv::Mat rewritten;
        if (!WritePngFile(again, colour).ok() || !ReadColourImage(again, &rewritten).ok() ||
            !Same(rewritten, colour))
            FuzzFail("an image written again by the PNG writer reads back otherwise");
    }
    return 0;
}
