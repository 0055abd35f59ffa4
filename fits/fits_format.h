// The FITS file format as far as serfold reads and writes it: blocks, cards, byte order.
//
// A FITS file is a sequence of 2880-byte blocks: header blocks of 36 cards of 80 ASCII
// characters, the last of which holds the END card, then the data, zero-padded to a whole
// block. 16-bit samples are stored most significant byte first, and FITS reads them as
// signed: an unsigned image is stored as value - 32768 with BZERO 32768, which readers add
// back.
#ifndef SERFOLD_FITS_FITS_FORMAT_H
#define SERFOLD_FITS_FITS_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr int kFitsBlockBytes = 2880;
constexpr int kFitsCardBytes = 80;
constexpr int kFitsCardsPerBlock = kFitsBlockBytes / kFitsCardBytes;

// The two layouts of the files serfold writes. kLegacy is the tool's own: one block of nine
// cards, values ending in column 29, BZERO 0 and the 16 bits of each value stored as they
// are, so that general FITS readers take values of 32768 and more as negative. kStandard is
// a standard unsigned 16-bit file: values in the fixed format, BZERO 32768, each value
// stored as value - 32768, and the cards that describe the observation.
enum class FitsLayout { kLegacy, kStandard };

// What BZERO holds in a standard unsigned 16-bit file.
constexpr int kFitsUnsignedZero = 32768;

// `bytes` rounded up to a whole number of blocks; 0 stays 0.
constexpr std::int64_t FitsPaddedBytes(std::int64_t bytes) {
    return (bytes + kFitsBlockBytes - 1) / kFitsBlockBytes * kFitsBlockBytes;
}

// Exchanges the two bytes of every pair of the `size` bytes at `bytes`, in place; an
// unpaired last byte stays.
inline void SwapBytePairs(unsigned char* bytes, std::int64_t size) {
    for (std::int64_t i = 0; i + 1 < size; i += 2) {
        const unsigned char first = bytes[i];
        bytes[i] = bytes[i + 1];
        bytes[i + 1] = first;
    }
}

// Copies `size` bytes of host-order 16-bit samples from src to dst, most significant byte
// first, on a host of either byte order; an unpaired last byte is copied as it is. The
// buffers do not overlap.
inline void StoreBigEndian(unsigned char* dst, const unsigned char* src, std::int64_t size) {
    std::int64_t i = 0;
    for (; i + 1 < size; i += 2) {
        std::uint16_t sample;
        std::memcpy(&sample, src + i, sizeof sample);
        dst[i] = static_cast<unsigned char>(sample >> 8);
        dst[i + 1] = static_cast<unsigned char>(sample & 0xff);
    }
    if (i < size) dst[i] = src[i];
}

// Copies `count` host-order unsigned 16-bit values to dst as a standard unsigned file stores
// them: value - 32768 as a signed 16-bit integer, most significant byte first (which is the
// value with its top bit flipped). dst holds 2 x count bytes.
inline void StoreBigEndianOffset(unsigned char* dst, const std::uint16_t* values,
                                 std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) {
        const auto stored = static_cast<std::uint16_t>(values[i] ^ 0x8000u);
        dst[2 * i] = static_cast<unsigned char>(stored >> 8);
        dst[2 * i + 1] = static_cast<unsigned char>(stored & 0xff);
    }
}

// Turns `size` bytes of samples stored most significant byte first into host order, in
// place; an unpaired last byte stays.
inline void LoadBigEndian(unsigned char* bytes, std::int64_t size) {
    for (std::int64_t i = 0; i + 1 < size; i += 2) {
        const auto sample = static_cast<std::uint16_t>(bytes[i] << 8 | bytes[i + 1]);
        std::memcpy(bytes + i, &sample, sizeof sample);
    }
}

#endif
