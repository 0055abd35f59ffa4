/*
 * Reads and writes 16-bit FITS images as plain values, reporting each refusal as a status. A read
 * goes through one open stream in a fixed order: the cards first, then the checks that take size
 * and layout from them, then the samples. The data step depends on both earlier ones, on the
 * header length to know what the file still holds and on the layout to decide how stored bits
 * become values. A write checks that size and sample count agree and hands the work to the writer
 * of the chosen layout.
 */
#include "fits/fits_image.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <stdexcept>

#include "fileio/unique_fd.h"
#include "fits/fits_file_reader.h"
#include "fits/fits_file_writer.h"

namespace {

Status Refused(const std::string& reason) {
    return Status(StatusCode::kFailed, reason);
}

// Checks the cards of `image` and fills in its size and layout.
Status TakeHeader(FitsImage* image) {
    const std::vector<std::string>& cards = image->cards;
    // A keyword fills eight columns, so the two blanks keep a longer name that merely starts with
    // SIMPLE from passing.
    if (cards.empty() || cards.front().compare(0, 8, "SIMPLE  ") != 0 ||
        FitsCardValue(cards, "SIMPLE") != std::string("T"))
        return Refused("not a FITS file (no SIMPLE = T card first)");
    const std::optional<std::int64_t> bitpix = FitsCardIntegerValue(cards, "BITPIX");
    // An empty optional is unequal to 16, so an absent card also lands here and is reported as
    // "missing".
    if (bitpix != 16) {
        return Refused("BITPIX " + (bitpix ? std::to_string(*bitpix) : std::string("missing")) +
                       ": only 16-bit images are read");
    }
    const std::optional<std::int64_t> naxis = FitsCardIntegerValue(cards, "NAXIS");
    if (naxis != 2) {
        return Refused("NAXIS " + (naxis ? std::to_string(*naxis) : std::string("missing")) +
                       ": only two-dimensional images are read");
    }
    int* sizes[] = {&image->width, &image->height};
    const char* keywords[] = {"NAXIS1", "NAXIS2"};
    for (int i = 0; i < 2; ++i) {
        const std::optional<std::int64_t> length = FitsCardIntegerValue(cards, keywords[i]);
        // The upper limit makes the cast to int lossless and keeps width x height, and even twice
        // that, within 64 bits in TakeData.
        if (!length || *length < 0 || *length > INT32_MAX)
            return Refused(std::string(keywords[i]) + " missing or outside 0 to 2147483647");
        *sizes[i] = static_cast<int>(*length);
    }
    // Presence is asked apart from the number, because a card that is there but yields no number
    // must be refused, not taken for the default of an absent one.
    const bool hasZero = FitsCardValue(cards, "BZERO").has_value();
    const std::optional<double> zero = FitsCardRealValue(cards, "BZERO");
    const bool hasScale = FitsCardValue(cards, "BSCALE").has_value();
    const std::optional<double> scale = FitsCardRealValue(cards, "BSCALE");
    const bool unscaled = !hasScale || scale == 1.0;
    if (unscaled && (!hasZero || zero == 0.0)) {
        image->layout = FitsLayout::kLegacy;
    } else if (unscaled && zero == kFitsUnsignedZero) {
        image->layout = FitsLayout::kStandard;
    } else {
        return Refused(
            "BZERO and BSCALE describe neither unsigned nor plain 16-bit samples "
            "(BZERO 0 or 32768 and BSCALE 1 are read)");
    }
    return Status();
}

// Reads the image data that follow the header at the current position of `file`.
Status TakeData(std::FILE* file, std::int64_t headerBytes, FitsImage* image) {
    struct stat info;
    if (fstat(fileno(file), &info) != 0) return SystemFailure(StatusCode::kReadError, errno);
    const std::int64_t count = static_cast<std::int64_t>(image->width) * image->height;
    const std::int64_t available = info.st_size - headerBytes;
    // Checked before the allocation, so a short file whose header claims a huge image fails
    // without asking for the memory. With 7 bytes available, 7 / 2 = 3 samples fit and an image of
    // 4 is refused.
    if (count > available / 2) {
        return Status(StatusCode::kReadError, "the image needs " + std::to_string(count * 2) +
                                                  " bytes after the header; the file has " +
                                                  std::to_string(available));
    }
    // resize throws length_error for a count beyond what a vector can ever hold and bad_alloc when
    // memory runs out; both become the same status.
    try {
        image->samples.resize(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
        return SystemFailure(StatusCode::kNoMemory, ENOMEM);
    } catch (const std::length_error&) {
        return SystemFailure(StatusCode::kNoMemory, ENOMEM);
    }
    auto* bytes = reinterpret_cast<unsigned char*>(image->samples.data());
    const auto size = static_cast<std::size_t>(count) * 2;
    // The image is read as a single item, so a short read returns 0. An empty image skips the
    // call, since reading 0 bytes also returns 0 and would look like a failure.
    if (size > 0 && std::fread(bytes, size, 1, file) != 1) {
        if (std::ferror(file)) return SystemFailure(StatusCode::kReadError, errno);
        return Status(StatusCode::kReadError, "the file ends before the end of its image");
    }
    LoadBigEndian(bytes, static_cast<std::int64_t>(size));
    // The flip needs host-order values, so it follows the byte swap. Stored bytes 80 00 load as
    // 0x8000 and become 0; bytes 00 01 load as 1 and become 32769.
    if (image->layout == FitsLayout::kStandard) {
        for (std::uint16_t& value : image->samples)
            value = static_cast<std::uint16_t>(value ^ 0x8000u);
    }
    return Status();
}

}  // namespace

Status ReadFitsImage(const std::string& path, FitsImage* image) {
    *image = FitsImage();
    // Results gather here and move to the caller at the very end, so a failure after the cards
    // were read still leaves the caller's image empty.
    FitsImage read;
    UniqueFile file(std::fopen(path.c_str(), "rb"));
    if (!file) return SystemFailure(StatusCode::kReadError, errno);
    std::int64_t headerBytes = 0;
    Status status = ReadFitsHeaderCards(file.get(), &read.cards, &headerBytes);
    if (!status.ok()) {
        // With the stream's error flag set, the system's reason goes out as it is; any other
        // failure of the header read is reported as a missing END card.
        if (std::ferror(file.get())) return status;
        return Status(StatusCode::kReadError, "no END card in the header");
    }
    status = TakeHeader(&read);
    if (!status.ok()) return status;
    status = TakeData(file.get(), headerBytes, &read);
    if (!status.ok()) return status;
    *image = std::move(read);
    return Status();
}

Status WriteFitsImage(const std::string& path, int width, int height,
                      const std::vector<std::uint16_t>& samples, FitsLayout layout,
                      const FitsObservation& observation) {
    if (width < 0 || height < 0) {
        return Refused("invalid image size " + std::to_string(width) + " x " +
                       std::to_string(height));
    }
    // Widened before multiplying: 65536 x 65536 is 4294967296, which an int cannot hold.
    const std::int64_t count = static_cast<std::int64_t>(width) * height;
    // The writers get a bare pointer, so this check alone ties width x height to the vector's real
    // length.
    if (static_cast<std::int64_t>(samples.size()) != count) {
        return Refused("the image holds " + std::to_string(samples.size()) +
                       " samples, not width x height = " + std::to_string(count));
    }
    std::vector<unsigned char> data;
    if (layout == FitsLayout::kStandard)
        return WriteStandardFits(path, samples.data(), width, height, observation, &data);
    return WriteLegacyFits(path, samples.data(), width, height, &data);
}
