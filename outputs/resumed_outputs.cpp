#include "outputs/resumed_outputs.h"

#include <png.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "fileio/input_file.h"
#include "outputs/output_paths.h"

bool OutputsUpToDate(const std::string& recording, const OutputSettings& settings) {
    const FileStamp ser = StampOf(recording);
    if (!ser.exists || recording.size() < 3) return false;
    for (const char* ext : {"png", "fts"}) {
        const FileStamp out =
            StampOf(OutputPath(recording, ext, settings.outputDir, settings.nameSuffix));
        if (!out.regular || out.mtimeNs <= ser.mtimeNs) return false;
    }
    return true;
}

namespace {

constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

std::uint32_t BigEndian32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// The checks of a PNG file's header before it is decoded: a PNG file, of a colour image of 8
// bits a channel (RGB, or a palette, which decodes to RGB), whose size its bytes could hold.
// Deflate packs at most 1032 bytes into one, so a file of N bytes cannot hold more than about
// 1032 N bytes of rows: a header that claims more is refused before its image is allocated.
Status CheckPngHeader(const std::vector<unsigned char>& png) {
    const Status notPng(StatusCode::kFailed, "cannot be read as a PNG image");
    if (png.size() < 8 + 8 + 13 || std::memcmp(png.data(), kPngSignature, 8) != 0 ||
        BigEndian32(&png[8]) != 13 || std::memcmp(&png[12], "IHDR", 4) != 0)
        return notPng;
    const std::uint64_t width = BigEndian32(&png[16]);
    const std::uint64_t height = BigEndian32(&png[20]);
    const int depth = png[24];
    const int colourType = png[25];
    if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX) return notPng;
    int bitsPerPixel = 0;
    if (colourType == 2 && depth == 8) bitsPerPixel = 24;
    if (colourType == 3 && (depth == 1 || depth == 2 || depth == 4 || depth == 8))
        bitsPerPixel = depth;
    if (bitsPerPixel == 0) return Status(StatusCode::kFailed, "is not an 8-bit colour image");
    // Rows of a filter byte and their pixels; below 2^31 x (1 + 2^31 x 3): no overflow.
    const std::uint64_t rowBytes = 1 + (width * static_cast<std::uint64_t>(bitsPerPixel) + 7) / 8;
    const std::uint64_t pixels = width * height;
    if (pixels > (std::uint64_t{1} << 30) || height > UINT64_MAX / rowBytes ||
        height * rowBytes / 1032 > png.size())
        return Status(StatusCode::kFailed, "claims " + std::to_string(width) + " x " +
                                               std::to_string(height) + " pixels, more than its " +
                                               std::to_string(png.size()) + " bytes can hold");
    return Status();
}

}  // namespace

Status ReadColourImage(const std::string& path, cv::Mat* colour) {
    std::vector<unsigned char> png;
    // Without blocking, and only a regular file: the name may have been replaced since the
    // outputs were found up to date.
    const Status read = ReadRegularFile(path, std::numeric_limits<std::size_t>::max(), &png);
    if (!read.ok())
        return Status(StatusCode::kFailed, "cannot be read as a PNG image: " + read.message());
    const Status header = CheckPngHeader(png);
    if (!header.ok()) return header;
    // libpng's simplified reader: the file's own form first, then its pixels as
    // blue-green-red. Only an 8-bit colour image without alpha is the image a recording's
    // outputs made (a palette image without transparency reads as one too).
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    const auto release = [](png_image* p) { png_image_free(p); };
    std::unique_ptr<png_image, decltype(release)> guard(&image, release);
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
        return Status(StatusCode::kFailed, "cannot be read as a PNG image");
    const png_uint_32 form = image.format;
    if (!(form & PNG_FORMAT_FLAG_COLOR) || (form & PNG_FORMAT_FLAG_ALPHA) ||
        (form & PNG_FORMAT_FLAG_LINEAR))
        return Status(StatusCode::kFailed, "is not an 8-bit colour image");
    // No recording's image is larger; the check comes before any memory is taken for it.
    if (image.width > 65535 || image.height > 65535)
        return Status(StatusCode::kFailed, "is larger than any recording's image");
    image.format = PNG_FORMAT_BGR;
    cv::Mat pixels;
    try {
        pixels.create(static_cast<int>(image.height), static_cast<int>(image.width), CV_8UC3);
    } catch (const cv::Exception&) {
        return Status(StatusCode::kFailed, "cannot be read: " + std::string(std::strerror(ENOMEM)));
    }
    if (!png_image_finish_read(&image, nullptr, pixels.data, static_cast<png_int_32>(pixels.step),
                               nullptr))
        return Status(StatusCode::kFailed, "cannot be read as a PNG image");
    *colour = pixels;
    return Status();
}
