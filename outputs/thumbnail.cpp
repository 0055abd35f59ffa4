#include "outputs/thumbnail.h"

// clang-format off
#include <cstdio>  // before jpeglib.h, which uses FILE
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "fileio/atomic_file.h"

namespace {

// libjpeg reports an error by calling error_exit, which must not return: it jumps back to
// EncodeJpeg with the message.
struct JpegErrors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void JumpOnError(j_common_ptr info) {
    JpegErrors* errors = reinterpret_cast<JpegErrors*>(info->err);
    (*info->err->format_message)(info, errors->message);
    std::longjmp(errors->jump, 1);
}

// Encodes `image` (8-bit, one or three channels, blue-green-red) as a baseline JPEG file of
// `quality` into `out`. libjpeg itself, rather than OpenCV's imencode, whose first call in a
// process spends some 3 ms setting up every codec it has: a tenth of a whole short run's
// cost of the report. Only plain values live between setjmp and longjmp here.
bool EncodeJpeg(const cv::Mat& image, int quality, std::vector<unsigned char>* out,
                std::string* reason) {
    jpeg_compress_struct info;
    JpegErrors errors;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = JumpOnError;
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&info);
        std::free(buffer);
        *reason = errors.message;
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(image.cols);
    info.image_height = static_cast<JDIMENSION>(image.rows);
    info.input_components = image.channels();
    info.in_color_space = image.channels() == 3 ? JCS_EXT_BGR : JCS_GRAYSCALE;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row =
            const_cast<JSAMPROW>(image.ptr<unsigned char>(static_cast<int>(info.next_scanline)));
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    out->assign(buffer, buffer + size);
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return true;
}

bool Usable(const cv::Mat& image) {
    return !image.empty() && image.depth() == CV_8U &&
           (image.channels() == 1 || image.channels() == 3);
}

}  // namespace

Status ShrinkForThumbnail(const cv::Mat& image, cv::Mat* small) {
    if (!Usable(image)) return Status(StatusCode::kWriteError, "not an 8-bit grey or colour image");
    try {
        if (image.cols > kThumbnailWidth) {
            const double scale = static_cast<double>(kThumbnailWidth) / image.cols;
            const int rows = std::max(1, static_cast<int>(std::lround(image.rows * scale)));
            cv::resize(image, *small, cv::Size(kThumbnailWidth, rows), 0, 0, cv::INTER_AREA);
        } else {
            *small = image.clone();
        }
    } catch (const cv::Exception& e) {
        return Status(StatusCode::kWriteError, "OpenCV error: " + e.msg);
    }
    return Status();
}

Status WriteThumbnail(const cv::Mat& image, const std::string& path, cv::Size* size,
                      TemporaryFiles* temporaries) {
    cv::Mat small = image;
    if (!Usable(image) || image.cols > kThumbnailWidth) {
        const Status shrunk = ShrinkForThumbnail(image, &small);
        if (!shrunk.ok()) return shrunk;
    }
    std::vector<unsigned char> jpeg;
    std::string reason;
    if (!EncodeJpeg(small, 85, &jpeg, &reason))
        return Status(StatusCode::kWriteError, "JPEG error: " + reason);
    *size = small.size();
    return WriteFileAtomically(path, jpeg.data(), jpeg.size(), temporaries);
}
