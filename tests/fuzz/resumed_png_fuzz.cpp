// Fuzz target: a PNG file read back as a recording's video frame on resume, through
// ReadColourImage (outputs/resumed_outputs.h) whatever decodes it.
//
// Each input is tried twice: as it stands, and with the CRC of each of its chunks made anew
// (as far as they go), since a decoder stops at the first chunk whose CRC does not match and
// a fuzzed file almost never has one that does.
//
// What must hold:
// - an image read back is an 8-bit colour image (CV_8UC3) of the width and height in the
//   file's PNG header (the file begins with the PNG signature and its IHDR chunk), and reading
//   the file again gives the same pixels;
// - a refusal is kFailed with one line and leaves the caller's image as it was;
// - an image read back and written again by the run's PNG writer reads back the same.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "outputs/png_file.h"
#include "outputs/resumed_outputs.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

std::uint32_t BigEndian32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

bool Same(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() &&
           (a.empty() || cv::countNonZero(a.reshape(1) != b.reshape(1)) == 0);
}

// `png` with the CRC of each whole chunk after the signature computed anew.
std::vector<std::uint8_t> WithChunkCrcs(std::vector<std::uint8_t> png) {
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::uint64_t length = BigEndian32(&png[at]);
        if (length > png.size() - at - 12) break;
        const std::size_t end = at + 8 + static_cast<std::size_t>(length);
        const auto crc =
            static_cast<std::uint32_t>(crc32(0, &png[at + 4], static_cast<uInt>(4 + length)));
        for (int i = 0; i < 4; ++i)
            png[end + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
        at = end + 4;
    }
    return png;
}

void TryOne(const std::uint8_t* data, std::size_t size) {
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
        return;
    }
    if (size < 24 || std::memcmp(data, kSignature, 8) != 0 ||
        std::memcmp(data + 12, "IHDR", 4) != 0)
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TryOne(data, size);
    if (size > 8 && std::memcmp(data, kSignature, 8) == 0) {
        const std::vector<std::uint8_t> fixed = WithChunkCrcs({data, data + size});
        if (!std::equal(fixed.begin(), fixed.end(), data)) TryOne(fixed.data(), fixed.size());
    }
    return 0;
}
