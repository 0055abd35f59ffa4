// The SER encoder: writes whole recordings, for tests, benchmarks and sample nights.
//
// A recording is the 178-byte header (little-endian integers), FrameCount frames of
// width x height samples (one byte a sample for depths 1 to 8, two bytes little-endian for
// 9 to 16) and, optionally, the trailer of FrameCount 64-bit timestamps. Every header field
// can be chosen, so that tests can write recordings that lie about themselves, and the file
// can be cut short.
#ifndef SERFOLD_SER_SER_WRITER_H
#define SERFOLD_SER_SER_WRITER_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ser/ser_format.h"

struct SerRecordingLayout {
    std::int32_t width = 4;
    std::int32_t height = 2;
    std::int32_t depth = 16;  // PixelDepthPerPlane; also decides 1 or 2 bytes a sample
    std::int32_t frames = 1;  // frames written to the file
    // Written as FrameCount; by default the number of frames written.
    std::optional<std::int32_t> frameCountField;
    // Width and height written to the header; by default width and height.
    std::optional<std::int32_t> widthField;
    std::optional<std::int32_t> heightField;
    std::int32_t colorId = 8;  // 8: Bayer RGGB
    std::int32_t luId = 0;
    std::int32_t littleEndian = 0;
    std::string fileId = "LUCAM-RECORDER";
    std::string observer;
    std::string instrument;
    std::string telescope;
    std::int64_t dateTime = 0;
    std::int64_t dateTimeUtc = 0;
    bool trailer = true;
    std::int64_t cutBytes = 0;  // bytes removed from the end of the finished file
};

// Fills `frame` (width x height samples, already sized) with frame number `index`.
using SerFrameSource = std::function<void(int index, std::vector<std::uint16_t>& frame)>;

// The header of a recording with this layout (EncodeSerHeader of ser_format.h stores it).
SerHeader HeaderOf(const SerRecordingLayout& layout);

// Writes the recording to path, one frame at a time from `source`. Samples are stored as
// their low byte for depths 1 to 8. Returns false with errno set when the file cannot be
// written.
bool WriteSerRecording(const std::string& path, const SerRecordingLayout& layout,
                       const SerFrameSource& source);

// Writes the given frames (each width x height samples); layout.frames is taken from them.
bool WriteSerFrames(const std::string& path, SerRecordingLayout layout,
                    const std::vector<std::vector<std::uint16_t>>& frames);

#endif
