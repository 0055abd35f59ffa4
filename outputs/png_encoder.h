// Encoding 8-bit images as PNG files with the compression spread over the cores.
//
// A PNG file's pixels are one zlib stream, which a single-threaded writer deflates from the
// first row to the last. This encoder splits the filtered rows into bands, one per thread of
// an OpenMP parallel region of the runtime's default team size (fewer when the image has
// fewer rows, or less than 64 KiB of rows a band: a small image is one band), and deflates
// each band on its own thread with ISA-L (level 1) as a raw deflate stream that ends on a
// byte boundary; the last band ends the stream. The bands, one after the other behind a zlib
// header and followed by the Adler-32 of all the rows, form the file's one zlib stream, which
// any PNG reader inflates as usual. Each run of rows (about 128 KiB) carries PNG's Sub or
// Average filter, whichever leaves more residuals near zero: Average suits noisy sky, Sub flat
// and saturated areas; with ISA-L, Sub alone (as OpenCV's writer uses it) would cost up to a
// sixth more on averaged stacks.
//
// The file holds the signature, IHDR, the IDAT chunks (one or more a band) and IEND, and
// nothing else. It decodes to the pixels of the image, as OpenCV's own PNG writer's file does
// (blue, green, red images are stored as red, green, blue), and is a few per cent larger than
// that file on noisy astronomical images. The bytes depend on the number of bands, so on the
// team size, not only on the image.
//
// An encoder keeps its per-band buffers from one call to the next, so that a run of images of
// one size allocates them once: a little more than the largest image so far takes in
// memory, plus some 600 KiB a band. One encoder serves one call at a time; encoders on different
// threads are independent.
#ifndef SERFOLD_OUTPUTS_PNG_ENCODER_H
#define SERFOLD_OUTPUTS_PNG_ENCODER_H

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

class PngEncoder {
public:
    PngEncoder();
    ~PngEncoder();
    PngEncoder(PngEncoder&&) noexcept;
    PngEncoder& operator=(PngEncoder&&) noexcept;
    PngEncoder(const PngEncoder&) = delete;
    PngEncoder& operator=(const PngEncoder&) = delete;

    // Makes `*out` hold the PNG file of `image`: CV_8UC1 (grey, colour type 0) or CV_8UC3 (blue,
    // green, red, stored as colour type 2), of any size and row step. The vector is resized,
    // not cleared first: one passed again after a file at least as large is neither
    // reallocated nor zero-filled. Returns false with the reason in `*reason`, and `*out` as
    // it was, for an empty image or one of more than two dimensions, another type, an image
    // too large to encode, or a failure to obtain memory.
    bool Encode(const cv::Mat& image, std::vector<unsigned char>* out, std::string* reason);

private:
    struct Band;
    std::vector<std::unique_ptr<Band>> bands_;
};

#endif
