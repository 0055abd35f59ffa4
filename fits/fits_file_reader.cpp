/*
 * Reads FITS files through two separate paths. One takes a single block already in memory and
 * picks values out of fixed columns, which gives the image length from the BITPIX, NAXIS1 and
 * NAXIS2 cards. The other, LoadFitsData, takes that length, opens the file again, walks the header
 * blocks up to END and reads the samples that follow. The cards gathered on that walk decide
 * whether the samples need the unsigned offset before they are put into host order.
 */
#include "fits/fits_file_reader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fileio/unique_fd.h"
#include "fits/fits_cards.h"
#include "fits/fits_format.h"

namespace {

constexpr std::size_t kValueColumn = 10;  // column 11, counted from 0
constexpr std::size_t kValueChars = 19;   // columns 11 to 29, as the writer places values
constexpr std::size_t kNumberChars = 20;  // columns 11 to 30, where the standard ends them

const unsigned char* Card(const unsigned char* block, int slot) {
    return block + static_cast<std::ptrdiff_t>(slot) * kFitsCardBytes;
}

Status ReadFailure(int error) {
    return SystemFailure(StatusCode::kReadError, error);
}

}  // namespace

Status ReadFitsHeaderCards(std::FILE* file, std::vector<std::string>* cards, std::int64_t* bytes) {
    unsigned char block[kFitsBlockBytes];
    cards->clear();
    *bytes = 0;
    for (;;) {
        // A file that merely ends sets no errno, so ENODATA stands in for it unless ferror reports
        // a real read error.
        if (std::fread(block, 1, kFitsBlockBytes, file) != kFitsBlockBytes)
            return ReadFailure(std::ferror(file) ? errno : ENODATA);
        *bytes += kFitsBlockBytes;
        for (int slot = 0; slot < kFitsCardsPerBlock; ++slot) {
            const unsigned char* card = Card(block, slot);
            // All eight keyword characters must match, so a card such as ENDING does not stop the
            // walk. The whole block has been read by now, which leaves the file at the first data
            // byte.
            if (std::memcmp(card, "END     ", 8) == 0) return Status();
            cards->emplace_back(reinterpret_cast<const char*>(card), kFitsCardBytes);
        }
    }
}

bool HoldsUnsignedOffset(const std::vector<std::string>& cards) {
    const std::optional<std::int64_t> bitpix = FitsCardIntegerValue(cards, "BITPIX");
    const std::optional<double> zero = FitsCardRealValue(cards, "BZERO");
    // A header without a BSCALE value counts as unscaled. A value that is no number reads as an
    // empty optional, which never equals 1.0, so the result is then false.
    const bool unscaled =
        !FitsCardValue(cards, "BSCALE") || FitsCardRealValue(cards, "BSCALE") == 1.0;
    return bitpix == 16 && zero == kFitsUnsignedZero && unscaled;
}

Status ReadFirstFitsBlock(const char* path, unsigned char* block) {
    UniqueFile file(std::fopen(path, "rb"));
    if (!file) return ReadFailure(errno);
    const std::size_t got = std::fread(block, 1, kFitsBlockBytes, file.get());
    if (got != kFitsBlockBytes) {
        // Nothing of an earlier file's header stays behind the short one.
        std::memset(block + got, 0, kFitsBlockBytes - got);
        return Status(StatusCode::kReadError, "file shorter than one block");
    }
    return Status();
}

std::string FitsCardText(const unsigned char* block, const char* key) {
    const std::size_t keyLength = std::strlen(key);
    if (keyLength > kFitsCardBytes) return "Unknown";
    for (int slot = 0; slot < kFitsCardsPerBlock; ++slot) {
        const unsigned char* card = Card(block, slot);
        // Only the length of the key is compared, so NAXIS also matches a NAXIS1 card if that
        // comes first. The length check above keeps the comparison inside the card.
        if (std::memcmp(card, key, keyLength) != 0) continue;
        return std::string(reinterpret_cast<const char*>(card + kValueColumn), kValueChars);
    }
    return "Unknown";
}

long long FitsCardInteger(const unsigned char* block, const char* keyword) {
    for (int slot = 0; slot < kFitsCardsPerBlock; ++slot) {
        const unsigned char* card = Card(block, slot);
        if (std::memcmp(card, keyword, 6) != 0) continue;
        char text[kNumberChars + 1];
        std::memcpy(text, card + kValueColumn, kNumberChars);
        // The card has no terminator of its own, and without this one strtoll could run on into
        // the comment or the next card.
        text[kNumberChars] = '\0';
        return std::strtoll(text, nullptr, 10);
    }
    return 0;
}

std::int32_t FitsImageLength(const unsigned char* block) {
    const long long bitpix = FitsCardInteger(block, "BITPIX");
    const long long naxis1 = FitsCardInteger(block, "NAXIS1");
    const long long naxis2 = FitsCardInteger(block, "NAXIS2");
    long long bits = 0;
    long long length = 0;
    // The products are checked in 64 bits because the factors come straight from the file. For
    // 1000 x 500 at 16 bits, 8000000 bits give 1000000 bytes; 40000 x 40000 gives 3200000000
    // bytes, beyond 32 bits, so the result is 0.
    if (!__builtin_mul_overflow(naxis1, naxis2, &bits) &&
        !__builtin_mul_overflow(bits, bitpix, &bits)) {
        length = bits / 8;
    }
    return length >= INT32_MIN && length <= INT32_MAX ? static_cast<std::int32_t>(length) : 0;
}

Status LoadFitsData(const char* path, std::int32_t length, MallocBytes* image) {
    image->reset();
    if (length <= 0) return ReadFailure(EINVAL);
    UniqueFile file(std::fopen(path, "rb"));
    if (!file) return ReadFailure(errno);
    std::vector<std::string> cards;
    std::int64_t dataStart = 0;
    Status status = ReadFitsHeaderCards(file.get(), &cards, &dataStart);
    if (!status.ok()) return status;
    struct stat info;
    if (fstat(fileno(file.get()), &info) != 0) return ReadFailure(errno);
    // Comparing with the file size first means that a header promising too much costs no
    // allocation.
    if (info.st_size - dataStart < length) return ReadFailure(ENODATA);

    MallocBytes bytes(static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(length))));
    if (!bytes) return ReadFailure(errno);
    if (std::fread(bytes.get(), static_cast<std::size_t>(length), 1, file.get()) != 1)
        return ReadFailure(std::ferror(file.get()) ? errno : ENODATA);
    // This must come before the byte order changes, while the first byte of each pair is still the
    // high one. Stored bytes 80 05, or -32763, become 00 05, the value 5.
    if (HoldsUnsignedOffset(cards)) {
        // The most significant byte comes first: flipping its top bit adds 32768.
        for (std::int32_t i = 0; i + 1 < length; i += 2)
            bytes.get()[i] ^= 0x80;
    }
    LoadBigEndian(bytes.get(), length);
    *image = std::move(bytes);
    return Status();
}
