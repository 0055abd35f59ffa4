// Encoding 8-bit images as PNG files with the compression spread over the cores.
//
// A PNG file's pixels are one zlib stream, which a single-threaded writer deflates from the
// first row to the last. This encoder splits the filtered rows into bands of a fixed size
// (as many whole rows as fit in 128 KiB, or one row where a row alone is more), deflates
// each band with ISA-L (level 1) as a raw deflate stream that ends on a byte boundary, on the
// threads of an OpenMP team of the runtime's default size (fewer when there are fewer
// bands), and lets the last band end the stream. The bands, one after the other behind a
// zlib header and followed by the Adler-32 of all the rows, form the file's one zlib stream,
// which any PNG reader inflates as usual. Each run of rows (about 128 KiB) carries PNG's Sub
// or Average filter, whichever leaves more residuals near zero: Average suits noisy sky, Sub
// flat and saturated areas; with ISA-L, Sub alone (as OpenCV's writer uses it) would cost up
// to a sixth more on averaged stacks.
//
// The file holds the signature, IHDR, one IDAT chunk a band (more for a band beyond 1 GiB)
// and IEND, and nothing else. It decodes to the pixels of the image, as OpenCV's own PNG
// writer's file does (blue, green, red images are stored as red, green, blue), and is a few
// per cent larger than that file on noisy astronomical images.
//
// The bytes are a function of the image alone: the same at every team size, from run to run
// and wherever the encoder lies in memory. The bands depend on the image's size only (a
// 640 x 480 colour image makes 8 bands, 1920 x 1080 50, 4096 x 3000 300, enough to keep the
// cores of a large machine busy), and the thread that deflates a band does not matter. One
// thing needs care: ISA-L's level-1 main loop (2.30, igzip_icf_body_h1_gr_bt.asm), on the
// first call of a fresh stream, hashes the stream's third byte from a register that still
// holds the stream's address, so that one hash bucket depends on where the stream lies and
// the compressed bytes can change (never the rows they inflate to) with address-space
// randomisation. So each band's first 16 bytes are deflated alone with a sync flush: ISA-L's
// finishing code takes them and starts the history correctly, and the main loop, which then
// finds a history, never takes that path. A test checks that the history is there
// (PrimingKeepsHistory) and that thousands of stream addresses give one file. The cost is an
// extra small block a band, some 12 bytes (+0.02 % on a 4096 x 3000 image), and no speed
// measurable in bench/png_bench.cpp. The alternative, an ISA-L patched with the
// one-instruction fix, would mean carrying a build of our own.
//
// Against one band per thread (bench/png_bench.cpp, Banded/reused, 11 alternating runs of
// each on a 15-core machine shared with other builds at a load of about 30, with
// OMP_WAIT_POLICY=passive as serfold sets it), at 640 x 480, 1920 x 1080 and 4096 x 3000: at
// one thread 1.01, 0.96 and 1.02 of the time, with the runtime's default team 0.97, 0.95 and
// 0.68; the files -0.07 % to +0.07 % in size. To rerun, build bench/png_bench (cmake --preset
// release) of this encoder and of the earlier one, run the two in turn several times with
// --benchmark_filter=Banded/reused, and compare the medians.
//
// An encoder keeps its buffers from one call to the next, so that a run of images of one size
// allocates them once: some 1.2 times the largest image so far (each band's room for its
// output), plus some 600 KiB a thread. One encoder serves one call at a time; encoders on different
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

    // Whether ISA-L, given a fresh stream's first bytes alone with a sync flush, has taken
    // them into the stream's history, on which the encoder's bytes depend on the image alone
    // (see above). The files decode to the image either way; a test checks this, so that an
    // ISA-L that behaves otherwise is noticed instead of drifting silently. False also when
    // memory runs out.
    static bool PrimingKeepsHistory();

private:
    enum class Ending;
    struct Worker;
    struct Band;
    std::vector<std::unique_ptr<Worker>> workers_;  // one a thread of the team
    std::vector<Band> bands_;
};

#endif
