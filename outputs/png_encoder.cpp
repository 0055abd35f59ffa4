#include "outputs/png_encoder.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <isa-l/igzip_lib.h>
#include <omp.h>
#include <zlib.h>

namespace {

constexpr unsigned char kSignature[8] = {137, 'P', 'N', 'G', '\r', '\n', 26, '\n'};
constexpr std::size_t kIhdrChunkBytes = 12 + 13;
constexpr std::size_t kIendChunkBytes = 12;
constexpr std::size_t kChunkOverhead = 12;  // length, type and CRC around a chunk's data

// Rows are filtered a few at a time, both ways, into two buffers that stay in the core's
// cache while ISA-L reads one of them, instead of a copy of the whole band in memory.
constexpr std::size_t kFilterBytes = 128 * 1024;
// The most filtered bytes of a band, unless a row alone is more: see png_encoder.h.
constexpr std::size_t kBandBytes = 128 * 1024;
// The bytes that a fresh stream is given alone before the rest of its band.
constexpr std::size_t kPrimeBytes = 16;
// Chunk lengths stop at 2^31 - 1; ISA-L counts its buffers in 32 bits.
constexpr std::size_t kMaxIdatBytes = std::size_t{1} << 30;
constexpr std::size_t kMaxCallBytes = std::size_t{1} << 30;
// Room that ISA-L is given at least for its output, block headers included.
constexpr std::size_t kMinOutputRoom = 16 * 1024;
// Far beyond any memory, and small enough that the sizes derived from it (the band buffers
// with their margins, the file, Adler-32's z_off_t lengths) cannot overflow.
constexpr std::uint64_t kMaxFilteredBytes = std::numeric_limits<std::ptrdiff_t>::max() / 4;

// The zlib header of a deflate stream with a 32 KiB window, marked as compressed fastest.
constexpr unsigned char kZlibHeader[2] = {0x78, 0x01};
constexpr unsigned char kFilterSub = 1;
constexpr unsigned char kFilterAverage = 3;

void Put32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

std::uint32_t Crc(const unsigned char* data, std::size_t size) {
    return static_cast<std::uint32_t>(crc32_z(crc32_z(0, nullptr, 0), data, size));
}

std::size_t ChunkCount(std::size_t dataBytes) {
    return dataBytes == 0 ? 1 : (dataBytes + kMaxIdatBytes - 1) / kMaxIdatBytes;
}

// The filters below work on a row's bytes where they stand, blue, green, red for colour:
// each channel is filtered alike, so the order of the channels does not matter until the
// bytes are stored (SwapRedBlue), and the loops over the bytes are left free to vectorise.
// Each returns how many of its `n` bytes come out within 2 of zero (modulo 256), the share
// of residuals that deflate can shrink well.

// Counts in 32 bits, which vectorises better than a count of the whole row, over spans short
// enough never to overflow one.
constexpr std::size_t kCountSpan = 64 * 1024;

bool Small(unsigned char residual) {
    return static_cast<unsigned char>(residual + 2) <= 4;
}

// PNG's Sub filter: each byte less the same channel's byte of the pixel before (0 for the
// first pixel), modulo 256.
std::size_t SubRow(const unsigned char* src, std::size_t n, std::size_t bpp, unsigned char* dst) {
    std::size_t small = 0;
    for (std::size_t i = 0; i < bpp; ++i)
        small += Small(dst[i] = src[i]);
    for (std::size_t start = bpp; start < n; start += kCountSpan) {
        const std::size_t end = std::min(n, start + kCountSpan);
        std::uint32_t span = 0;
#pragma omp simd reduction(+ : span)
        for (std::size_t i = start; i < end; ++i) {
            dst[i] = static_cast<unsigned char>(src[i] - src[i - bpp]);
            span += Small(dst[i]);
        }
        small += span;
    }
    return small;
}

// PNG's Average filter: each byte less the mean, rounded down, of the same channel's byte of
// the pixel before and the byte above, either 0 where there is none, modulo 256. `above` is
// the row before, or null for the image's first row.
std::size_t AverageRow(const unsigned char* src, const unsigned char* above, std::size_t n,
                       std::size_t bpp, unsigned char* dst) {
    std::size_t small = 0;
    for (std::size_t i = 0; i < bpp; ++i)
        small += Small(dst[i] = static_cast<unsigned char>(src[i] - (above ? above[i] >> 1 : 0)));
    for (std::size_t start = bpp; start < n; start += kCountSpan) {
        const std::size_t end = std::min(n, start + kCountSpan);
        std::uint32_t span = 0;
        if (above) {
#pragma omp simd reduction(+ : span)
            for (std::size_t i = start; i < end; ++i) {
                dst[i] = static_cast<unsigned char>(src[i] - ((src[i - bpp] + above[i]) >> 1));
                span += Small(dst[i]);
            }
        } else {
#pragma omp simd reduction(+ : span)
            for (std::size_t i = start; i < end; ++i) {
                dst[i] = static_cast<unsigned char>(src[i] - (src[i - bpp] >> 1));
                span += Small(dst[i]);
            }
        }
        small += span;
    }
    return small;
}

// From OpenCV's blue, green, red to PNG's red, green, blue, `pixels` of them.
void SwapRedBlue(unsigned char* row, std::size_t pixels) {
#pragma omp simd
    for (std::size_t x = 0; x < pixels; ++x)
        std::swap(row[3 * x], row[3 * x + 2]);
}

// Makes `buffer` hold at least `size` bytes; it never shrinks, so that the next image of the
// same size finds it ready.
void Grow(std::vector<unsigned char>* buffer, std::size_t size) {
    if (buffer->size() < size) buffer->resize(size);
}

}  // namespace

enum class PngEncoder::Ending { kNone, kSync, kFinal };

// What a thread keeps between calls: its stream and ISA-L's working memory, and the filter
// buffers.
struct PngEncoder::Worker {
    isal_zstream stream;
    std::vector<unsigned char> level;    // ISA-L's working memory for level 1
    std::vector<unsigned char> sub;      // the rows being deflated, with the Sub filter
    std::vector<unsigned char> average;  // the same rows with the Average filter

    void Start();
    void Deflate(const cv::Mat& image, int y0, int y1, bool first, bool last, Band* band);
};

// One band of rows: its part of the zlib stream, kept between calls for its memory.
struct PngEncoder::Band {
    // The header in the first band, the Adler-32 of all rows after the last band's final
    // block.
    std::vector<unsigned char> payload;
    std::size_t payloadBytes = 0;
    std::uint64_t filteredBytes = 0;
    std::uint32_t adler = 1;  // of this band's filtered rows
    std::size_t offset = 0;   // where the band's first chunk starts in the file
    bool primed = false;      // ISA-L took the band's first bytes into its history
    std::string failure;

    bool Feed(isal_zstream* stream, const unsigned char* in, std::size_t size, Ending ending);
    void WriteChunks(unsigned char* dst) const;
};

// A fresh raw deflate stream at level 1.
void PngEncoder::Worker::Start() {
    Grow(&level, ISAL_DEF_LVL1_DEFAULT);
    isal_deflate_init(&stream);
    stream.level = 1;
    stream.level_buf = level.data();
    stream.level_buf_size = ISAL_DEF_LVL1_DEFAULT;
    stream.gzip_flag = IGZIP_DEFLATE;
}

// Filters and deflates rows [y0, y1) of `image` into `band` on a fresh stream. Every band but
// the last ends with a sync flush, so on a byte boundary with no final block, and the next
// band's fresh stream can follow it directly; the last band ends with the final block. Leaves
// the reason in `band->failure` when ISA-L fails; throws std::bad_alloc when a buffer cannot
// grow.
void PngEncoder::Worker::Deflate(const cv::Mat& image, int y0, int y1, bool first, bool last,
                                 Band* band) {
    const int channels = image.channels();
    const auto bpp = static_cast<std::size_t>(channels);
    const auto width = static_cast<std::size_t>(image.cols);
    const std::size_t n = width * bpp;  // bytes of a row's pixels
    const std::size_t stride = 1 + n;
    const std::size_t rowsAtOnce = std::max<std::size_t>(1, kFilterBytes / stride);
    const std::uint64_t filteredBytes = static_cast<std::uint64_t>(y1 - y0) * stride;
    band->filteredBytes = filteredBytes;
    band->primed = false;
    const std::size_t filterBytes =
        std::min<std::size_t>(rowsAtOnce, static_cast<std::size_t>(y1 - y0)) * stride;
    Grow(&sub, filterBytes);
    Grow(&average, filterBytes);
    // Noise that deflate cannot shrink goes into stored blocks, a few bytes over the input;
    // a buffer short of that still grows in Feed.
    Grow(&band->payload, filteredBytes + filteredBytes / 16 + kMinOutputRoom);
    Start();

    band->payloadBytes = 0;
    if (first) {
        std::memcpy(band->payload.data(), kZlibHeader, sizeof kZlibHeader);
        band->payloadBytes = sizeof kZlibHeader;
    }
    std::uint32_t adler = 1;
    bool fresh = true;
    for (int y = y0; y < y1;) {
        const int rows = static_cast<int>(std::min<std::size_t>(rowsAtOnce, y1 - y));
        // Each run of rows takes the filter that leaves more small residuals, a cheap
        // stand-in for the one that deflates smaller: mostly Average on noisy sky, Sub on
        // flat or saturated areas. The row above a band's first row belongs to the band
        // before; it is read from the image, so that the bands need nothing from one another.
        std::size_t smallSub = 0, smallAverage = 0;
        for (int r = y; r < y + rows; ++r) {
            const unsigned char* src = image.ptr<unsigned char>(r);
            const unsigned char* above = r > 0 ? image.ptr<unsigned char>(r - 1) : nullptr;
            const std::size_t at = static_cast<std::size_t>(r - y) * stride;
            sub[at] = kFilterSub;
            smallSub += SubRow(src, n, bpp, &sub[at + 1]);
            average[at] = kFilterAverage;
            smallAverage += AverageRow(src, above, n, bpp, &average[at + 1]);
        }
        std::vector<unsigned char>& chosen = smallSub > smallAverage ? sub : average;
        const std::size_t bytes = static_cast<std::size_t>(rows) * stride;
        if (channels == 3)
            for (std::size_t at = 0; at < bytes; at += stride)
                SwapRedBlue(&chosen[at + 1], width);
        adler = isal_adler32(adler, chosen.data(), bytes);
        y += rows;
        const Ending ending = y < y1 ? Ending::kNone : last ? Ending::kFinal : Ending::kSync;
        std::size_t skip = 0;
        if (fresh && bytes > kPrimeBytes) {
            // The first bytes alone, flushed, so that ISA-L's finishing code (not its main
            // loop's first-byte path, which hashes from the stream's address) starts the
            // history: see png_encoder.h.
            if (!band->Feed(&stream, chosen.data(), kPrimeBytes, Ending::kSync)) return;
            band->primed = stream.internal_state.has_hist == IGZIP_HIST;
            skip = kPrimeBytes;
        }
        fresh = false;
        if (!band->Feed(&stream, chosen.data() + skip, bytes - skip, ending)) return;
    }
    band->adler = adler;
    if (last) Grow(&band->payload, band->payloadBytes + 4);
}

// Hands `size` bytes to `stream`, in pieces that ISA-L's 32-bit counts can hold, growing the
// payload buffer whenever ISA-L runs short of room. With an ending it drives the stream until
// the sync flush or the final block is out.
bool PngEncoder::Band::Feed(isal_zstream* stream, const unsigned char* in, std::size_t size,
                            Ending ending) {
    // ISA-L does not write through next_in; its field is merely not const.
    stream->next_in = const_cast<unsigned char*>(in);
    stream->avail_in = 0;
    std::size_t left = size;
    for (;;) {
        if (stream->avail_in == 0 && left > 0) {
            const std::size_t piece = std::min(left, kMaxCallBytes);
            stream->avail_in = static_cast<std::uint32_t>(piece);
            left -= piece;
        }
        const bool finishing = ending != Ending::kNone && left == 0;
        stream->flush = finishing && ending == Ending::kSync ? SYNC_FLUSH : NO_FLUSH;
        stream->end_of_stream = finishing && ending == Ending::kFinal;
        if (payload.size() - payloadBytes < kMinOutputRoom)
            Grow(&payload, payload.size() + payload.size() / 2 + kMinOutputRoom);
        stream->next_out = payload.data() + payloadBytes;
        stream->avail_out =
            static_cast<std::uint32_t>(std::min(payload.size() - payloadBytes, kMaxCallBytes));
        const int status = isal_deflate(stream);
        payloadBytes = static_cast<std::size_t>(stream->next_out - payload.data());
        if (status != COMP_OK) {
            failure = "ISA-L cannot deflate the rows (status " + std::to_string(status) + ")";
            return false;
        }
        if (stream->avail_in == 0 && left == 0) {
            // All input taken; a flush is complete once ISA-L stops short of the room it had.
            if (!finishing) return true;
            if (ending == Ending::kFinal ? stream->internal_state.state == ZSTATE_END
                                         : stream->avail_out > 0)
                return true;
        }
    }
}

// Writes the band's payload at `dst` as IDAT chunks of at most kMaxIdatBytes of data each.
void PngEncoder::Band::WriteChunks(unsigned char* dst) const {
    const unsigned char* src = payload.data();
    std::size_t left = payloadBytes;
    for (std::size_t i = ChunkCount(payloadBytes); i > 0; --i) {
        const std::size_t length = std::min(left, kMaxIdatBytes);
        Put32(dst, static_cast<std::uint32_t>(length));
        std::memcpy(dst + 4, "IDAT", 4);
        std::memcpy(dst + 8, src, length);
        Put32(dst + 8 + length, Crc(dst + 4, length + 4));
        dst += kChunkOverhead + length;
        src += length;
        left -= length;
    }
}

PngEncoder::PngEncoder() = default;
PngEncoder::~PngEncoder() = default;
PngEncoder::PngEncoder(PngEncoder&&) noexcept = default;
PngEncoder& PngEncoder::operator=(PngEncoder&&) noexcept = default;

bool PngEncoder::PrimingKeepsHistory() {
    try {
        auto worker = std::make_unique<Worker>();
        Band band;
        // A little more than is primed, of no particular content.
        const cv::Mat image(2, static_cast<int>(kPrimeBytes), CV_8UC1, cv::Scalar(7));
        worker->Deflate(image, 0, 2, true, true, &band);
        return band.failure.empty() && band.primed;
    } catch (const std::exception&) {
        return false;
    }
}

bool PngEncoder::Encode(const cv::Mat& image, std::vector<unsigned char>* out,
                        std::string* reason) {
    if (image.dims != 2) {
        *reason = "the image has " + std::to_string(image.dims) + " dimensions, not 2";
        return false;
    }
    if (image.empty()) {
        *reason = "the image is empty";
        return false;
    }
    if (image.type() != CV_8UC1 && image.type() != CV_8UC3) {
        *reason = "only 8-bit grey or colour images can be written as PNG, not " +
                  cv::typeToString(image.type());
        return false;
    }
    const int rows = image.rows;
    const std::uint64_t stride = 1 + static_cast<std::uint64_t>(image.cols) * image.channels();
    if (static_cast<std::uint64_t>(rows) > kMaxFilteredBytes / stride) {
        *reason = "the image is too large for a PNG file: " + std::to_string(image.cols) + " x " +
                  std::to_string(rows);
        return false;
    }
    const int rowsPerBand = static_cast<int>(std::max<std::uint64_t>(1, kBandBytes / stride));
    const int bandCount =
        static_cast<int>((static_cast<std::int64_t>(rows) + rowsPerBand - 1) / rowsPerBand);
    const int team = std::max(1, std::min(omp_get_max_threads(), bandCount));
    try {
        if (bands_.size() < static_cast<std::size_t>(bandCount)) bands_.resize(bandCount);
        if (workers_.size() < static_cast<std::size_t>(team)) workers_.resize(team);
    } catch (const std::exception&) {
        *reason = "out of memory for the band buffers";
        return false;
    }

    bool ok = true;
    std::string failure;
    // One region for both passes: the bands are deflated, then, once their sizes fix where
    // each goes, copied into the file together with their chunk headers and CRCs. Which
    // thread deflates a band does not matter: each starts a fresh stream.
#pragma omp parallel num_threads(team)
    {
        const int thread = omp_get_thread_num();
        std::unique_ptr<Worker>& worker = workers_[thread];
#pragma omp for schedule(dynamic, 1)
        for (int b = 0; b < bandCount; ++b) {
            Band& band = bands_[b];
            band.failure.clear();
            const int y0 = static_cast<int>(static_cast<std::int64_t>(rowsPerBand) * b);
            const int y1 = static_cast<int>(
                std::min<std::int64_t>(rows, static_cast<std::int64_t>(rowsPerBand) * (b + 1)));
            try {
                if (!worker) worker = std::make_unique<Worker>();
                worker->Deflate(image, y0, y1, b == 0, b == bandCount - 1, &band);
            } catch (const std::exception&) {
                band.failure = "out of memory for the band buffers";
            }
        }
#pragma omp single
        {
            for (int b = 0; ok && b < bandCount; ++b) {
                if (!bands_[b].failure.empty()) {
                    ok = false;
                    failure = bands_[b].failure;
                }
            }
            if (ok) {
                std::uint32_t adler = 1;
                std::size_t size = sizeof kSignature + kIhdrChunkBytes;
                for (int b = 0; b < bandCount; ++b) {
                    Band& band = bands_[b];
                    adler = static_cast<std::uint32_t>(adler32_combine(
                        adler, band.adler, static_cast<z_off_t>(band.filteredBytes)));
                    if (b == bandCount - 1) {
                        Put32(band.payload.data() + band.payloadBytes, adler);
                        band.payloadBytes += 4;
                    }
                    band.offset = size;
                    size += band.payloadBytes + kChunkOverhead * ChunkCount(band.payloadBytes);
                }
                size += kIendChunkBytes;
                try {
                    out->resize(size);
                } catch (const std::exception&) {
                    ok = false;
                    failure = "out of memory for the file of " + std::to_string(size) + " bytes";
                }
            }
            if (ok) {
                unsigned char* p = out->data();
                std::memcpy(p, kSignature, sizeof kSignature);
                unsigned char* ihdr = p + sizeof kSignature;
                Put32(ihdr, 13);
                std::memcpy(ihdr + 4, "IHDR", 4);
                Put32(ihdr + 8, static_cast<std::uint32_t>(image.cols));
                Put32(ihdr + 12, static_cast<std::uint32_t>(rows));
                ihdr[16] = 8;                              // bits per sample
                ihdr[17] = image.channels() == 3 ? 2 : 0;  // colour type: RGB or grey
                ihdr[18] = 0;                              // deflate
                ihdr[19] = 0;                              // adaptive filtering
                ihdr[20] = 0;                              // not interlaced
                Put32(ihdr + 21, Crc(ihdr + 4, 17));
                unsigned char* iend = p + out->size() - kIendChunkBytes;
                Put32(iend, 0);
                std::memcpy(iend + 4, "IEND", 4);
                Put32(iend + 8, Crc(iend + 4, 4));
            }
        }
#pragma omp for schedule(dynamic, 1)
        for (int b = 0; b < (ok ? bandCount : 0); ++b)
            bands_[b].WriteChunks(out->data() + bands_[b].offset);
    }
    if (!ok) *reason = failure;
    return ok;
}
