#include "fits/fits_reader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fits/fits_exit.h"

fits Fits = {};

namespace {

constexpr std::size_t kBlockBytes = sizeof Fits.header;
constexpr std::size_t kCardBytes = 80;
constexpr std::size_t kCards = kBlockBytes / kCardBytes;
constexpr std::size_t kValueColumn = 10;  // column 11, counted from 0
constexpr std::size_t kValueChars = 19;   // columns 11 to 29, as the writer places values
constexpr std::size_t kNumberChars = 20;  // columns 11 to 30, where the standard ends them

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

[[noreturn]] void FailRead(int error) {
    errno = error;
    std::perror("read");
    FitsEndProcess(1);
}

void ReleaseImage() {
    std::free(Fits.image);
    Fits.image = nullptr;
    Fits.imageSize = 0;
}

const unsigned char* Card(const unsigned char* block, std::size_t slot) {
    return block + slot * kCardBytes;
}

// The integer of the first card whose keyword is the six-character `keyword`; 0 for none.
long long CardInteger(const char* keyword) {
    for (std::size_t slot = 0; slot < kCards; ++slot) {
        const unsigned char* card = Card(Fits.header, slot);
        if (std::memcmp(card, keyword, 6) != 0) continue;
        char text[kNumberChars + 1];
        std::memcpy(text, card + kValueColumn, kNumberChars);
        text[kNumberChars] = '\0';
        return std::strtoll(text, nullptr, 10);
    }
    return 0;
}

bool HoldsEndCard(const unsigned char* block) {
    for (std::size_t slot = 0; slot < kCards; ++slot) {
        if (std::memcmp(Card(block, slot), "END     ", 8) == 0) return true;
    }
    return false;
}

// Reads header blocks from the start of `file` up to the one holding END, which leaves the
// file at the first data byte, and returns how many bytes that header takes. A file without
// END has no data at all.
long long SkipHeader(std::FILE* file) {
    unsigned char block[kBlockBytes];
    long long bytes = 0;
    do {
        if (std::fread(block, 1, kBlockBytes, file) != kBlockBytes) {
            FailRead(std::ferror(file) ? errno : ENODATA);
        }
        bytes += static_cast<long long>(kBlockBytes);
    } while (!HoldsEndCard(block));
    return bytes;
}

// Byte pairs exchanged in place; an unpaired last byte stays.
void SwapPairs(unsigned char* bytes, std::int32_t size) {
    for (std::int32_t i = 0; i + 1 < size; i += 2) {
        const unsigned char first = bytes[i];
        bytes[i] = bytes[i + 1];
        bytes[i + 1] = first;
    }
}

// Samples stored most significant byte first into host order, on a host of either order.
void DecodeSamples(unsigned char* bytes, std::int32_t size) {
    for (std::int32_t i = 0; i + 1 < size; i += 2) {
        const auto sample = static_cast<std::uint16_t>(bytes[i] << 8 | bytes[i + 1]);
        std::memcpy(bytes + i, &sample, sizeof sample);
    }
}

}  // namespace

int getFisHeader(const char* path) {
    ReleaseImage();
    const std::size_t length = std::strlen(path);
    if (length >= sizeof Fits.path) {
        // Cutting the path could name another file.
        Fits.path[0] = '\0';
        std::fprintf(stderr, "serfold: %s: path longer than %zu characters\n", path,
                     sizeof Fits.path - 1);
        return 0;
    }
    std::memcpy(Fits.path, path, length + 1);
    std::printf("Path    %s\n", Fits.path);

    struct stat status;
    if (stat(Fits.path, &status) != 0) {
        const int error = errno;
        std::fflush(stdout);
        errno = error;
        std::perror("stat");
        return 0;
    }
    const auto size = static_cast<std::int32_t>(status.st_size);
    std::printf("FitsSize %d bytes\n", size);
    std::printf("FitsSize %d Blocks\n", size / static_cast<std::int32_t>(kBlockBytes));
    std::fflush(stdout);

    File file(std::fopen(Fits.path, "rb"));
    if (!file) return 0;
    const std::size_t got = std::fread(Fits.header, 1, kBlockBytes, file.get());
    if (got != kBlockBytes) {
        // Nothing of an earlier file's header stays behind the short one.
        std::memset(Fits.header + got, 0, kBlockBytes - got);
        return 0;
    }
    return 1;
}

void getFitsValue(const char* key, char* value) {
    std::strcpy(value, "Unknown");
    const std::size_t keyLength = std::strlen(key);
    if (keyLength > kCardBytes) return;
    for (std::size_t slot = 0; slot < kCards; ++slot) {
        const unsigned char* card = Card(Fits.header, slot);
        if (std::memcmp(card, key, keyLength) != 0) continue;
        std::memcpy(value, card + kValueColumn, kValueChars);
        value[kValueChars] = '\0';
        return;
    }
}

int getFitsImageSize() {
    const long long bitpix = CardInteger("BITPIX");
    const long long naxis1 = CardInteger("NAXIS1");
    const long long naxis2 = CardInteger("NAXIS2");
    long long bits = 0;
    long long length = 0;
    if (!__builtin_mul_overflow(naxis1, naxis2, &bits) &&
        !__builtin_mul_overflow(bits, bitpix, &bits)) {
        length = bits / 8;
    }
    Fits.imageSize =
        length >= INT32_MIN && length <= INT32_MAX ? static_cast<std::int32_t>(length) : 0;
    return Fits.imageSize;
}

unsigned char* getFitsImage() {
    if (Fits.image) return Fits.image;
    const std::int32_t length = Fits.imageSize;
    if (length <= 0) FailRead(EINVAL);

    File file(std::fopen(Fits.path, "rb"));
    if (!file) FailRead(errno);
    const long long dataStart = SkipHeader(file.get());
    struct stat status;
    if (fstat(fileno(file.get()), &status) != 0) FailRead(errno);
    if (status.st_size - dataStart < length) FailRead(ENODATA);

    auto* image = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(length)));
    if (!image) FailRead(errno);
    if (std::fread(image, static_cast<std::size_t>(length), 1, file.get()) != 1) {
        const int error = std::ferror(file.get()) ? errno : ENODATA;
        std::free(image);
        FailRead(error);
    }
    DecodeSamples(image, length);
    Fits.image = image;
    return image;
}

int getFits(const char* path) {
    if (getFisHeader(path) == 0) return 0;
    getFitsImageSize();
    getFitsImage();
    return 1;
}

void changeEndian(fits* record) {
    if (!record->image) return;
    SwapPairs(record->image, record->imageSize);
}
