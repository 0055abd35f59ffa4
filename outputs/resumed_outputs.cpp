#include "outputs/resumed_outputs.h"

#include <png.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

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

Status ReadColourImage(const std::string& path, cv::Mat* colour) {
    // libpng's simplified reader: the file's own form first, then its pixels as
    // blue-green-red. Only an 8-bit colour image without alpha is the image a recording's
    // outputs made (a palette image without transparency reads as one too).
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    const auto release = [](png_image* p) { png_image_free(p); };
    std::unique_ptr<png_image, decltype(release)> guard(&image, release);
    if (!png_image_begin_read_from_file(&image, path.c_str()))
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
