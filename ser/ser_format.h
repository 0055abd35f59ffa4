// The SER recording format: the header as stored, decoded and encoded.
//
// A SER file is a 178-byte header (little-endian integers), then FrameCount frames of
// ImageWidth x ImageHeight samples, row after row from the top, and a trailer of FrameCount
// 64-bit timestamps, one per frame. Samples of depth 9 to 16 take two bytes (little-endian),
// samples of depth 1 to 8 one byte. Timestamps count ticks of 100 ns since
// 0001-01-01 00:00:00.
#ifndef SERFOLD_SER_SER_FORMAT_H
#define SERFOLD_SER_SER_FORMAT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

constexpr int kSerHeaderBytes = 178;

// The header as stored; text fields are fixed-length bytes without a required terminator.
struct SerHeader {
    char FileID[14];
    std::int32_t LuID;
    std::int32_t ColorID;
    std::int32_t LittleEndian;
    std::int32_t ImageWidth;
    std::int32_t ImageHeight;
    std::int32_t PixelDepthPerPlane;
    std::int32_t FrameCount;
    char Observer[40];
    char Instrument[40];
    char Telescope[40];
    std::int64_t DateTime;      // ticks of 100 ns since 0001-01-01 00:00:00
    std::int64_t DateTime_UTC;  // the same, in UTC
};

// The text of a fixed-length text field of the header (Observer, Instrument, Telescope,
// FileID): its bytes up to the first NUL, or all `length` of them when it holds none. The
// bytes are not otherwise changed; a reader that needs plain ASCII cleans them itself.
std::string SerFieldText(const char* field, std::size_t length);

// SerFieldText of a field of the header, whose length is known.
template <std::size_t N>
std::string SerFieldText(const char (&field)[N]) {
    return SerFieldText(field, N);
}

// Decodes the kSerHeaderBytes header bytes of a SER file, field by field in file order.
void DecodeSerHeader(const unsigned char* bytes, SerHeader* header);

// The kSerHeaderBytes bytes that store `header`.
std::array<unsigned char, kSerHeaderBytes> EncodeSerHeader(const SerHeader& header);

// Stores the low `bytes` bytes of `value` at `at`, least significant byte first.
inline void PutLittleEndian(unsigned char* at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        at[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Bytes a sample takes in a frame: 1 for depths up to 8, else 2.
inline int SerBytesPerSample(std::int32_t depth) {
    return depth <= 8 ? 1 : 2;
}

#endif
