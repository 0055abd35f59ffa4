/*
 * Writes a recording in file order: a 178-byte header, the frames, then optional timestamps, and
 * finally cuts bytes off the end if asked. WriteSerRecording pulls one frame at a time from a
 * callback, so memory holds a single frame; WriteSerFrames feeds it from a list. Header fields can
 * be overridden separately from the real dimensions, which still decide how much data is written.
 */
#include "tools/ser_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace {

// Stores the low byte first whatever the host's order: 0x01020304 becomes 04 03 02 01. The caller
// must leave room for the four bytes.
void PutInt32(std::vector<unsigned char>& out, std::size_t at, std::int32_t value) {
    const auto v = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

void PutInt64(std::vector<unsigned char>& out, std::size_t at, std::int64_t value) {
    const auto v = static_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i)
        out[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// Longer text is cut and shorter text padded with zeros; text that fills the field has no
// terminator.
void PutText(std::vector<unsigned char>& out, std::size_t at, std::size_t length,
             const std::string& text) {
    for (std::size_t i = 0; i < length; ++i)
        out[at + i] = i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
}

// Closes the file when an exception, for instance from the frame source, leaves WriteSerRecording
// early.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::vector<unsigned char> EncodeSerHeader(const SerRecordingLayout& layout) {
    std::vector<unsigned char> h(178, 0);
    PutText(h, 0, 14, layout.fileId);
    PutInt32(h, 14, layout.luId);
    PutInt32(h, 18, layout.colorId);
    PutInt32(h, 22, layout.littleEndian);
    // An override changes only this field, so the header can disagree with the data on purpose.
    PutInt32(h, 26, layout.widthField.value_or(layout.width));
    PutInt32(h, 30, layout.heightField.value_or(layout.height));
    PutInt32(h, 34, layout.depth);
    PutInt32(h, 38, layout.frameCountField.value_or(layout.frames));
    PutText(h, 42, 40, layout.observer);
    PutText(h, 82, 40, layout.instrument);
    PutText(h, 122, 40, layout.telescope);
    PutInt64(h, 162, layout.dateTime);
    PutInt64(h, 170, layout.dateTimeUtc);
    return h;
}

bool WriteSerRecording(const std::string& path, const SerRecordingLayout& layout,
                       const SerFrameSource& source) {
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "wb"));
    if (!f) return false;
    const std::vector<unsigned char> header = EncodeSerHeader(layout);
    bool ok = std::fwrite(header.data(), 1, header.size(), f.get()) == header.size();

    const std::size_t samples = static_cast<std::size_t>(layout.width) * layout.height;
    // Depth 8 takes one byte a sample, depth 9 already two: 640 x 480 is then 614400 bytes a
    // frame.
    const bool oneByte = layout.depth <= 8;
    std::vector<std::uint16_t> frame(samples);
    std::vector<unsigned char> bytes(samples * (oneByte ? 1 : 2));
    for (int i = 0; ok && i < layout.frames; ++i) {
        // The buffer still holds the previous frame here, and the source must leave at least
        // `samples` elements in it.
        source(i, frame);
        for (std::size_t s = 0; s < samples; ++s) {
            if (oneByte) {
                bytes[s] = static_cast<unsigned char>(frame[s]);
            } else {
                bytes[2 * s] = static_cast<unsigned char>(frame[s]);
                bytes[2 * s + 1] = static_cast<unsigned char>(frame[s] >> 8);
            }
        }
        ok = std::fwrite(bytes.data(), 1, bytes.size(), f.get()) == bytes.size();
    }
    if (layout.trailer) {
        std::vector<unsigned char> stamp(8);
        for (int i = 0; ok && i < layout.frames; ++i) {
            // One frame every 10 ms after the start of the recording.
            PutInt64(stamp, 0, layout.dateTimeUtc + 100000LL * i);
            ok = std::fwrite(stamp.data(), 1, 8, f.get()) == 8;
        }
    }
    // Buffered bytes must reach the file before it is cut, or a later flush would write them after
    // the cut.
    if (std::fflush(f.get()) != 0) ok = false;
    if (ok && layout.cutBytes > 0) {
        const long end = std::ftell(f.get());
        // The cut eats the timestamps first, then the frames; one as large as the file leaves it
        // empty.
        const long cut = layout.cutBytes < end ? end - static_cast<long>(layout.cutBytes) : 0;
        ok = ftruncate(fileno(f.get()), cut) == 0;
    }
    // Closing may change errno, and callers report it, so the value from an earlier failure is put
    // back. If closing itself fails, its own errno stands.
    const int saved = errno;
    if (std::fclose(f.release()) != 0) return false;
    errno = saved;
    return ok;
}

// The number of frames comes from the list, replacing layout.frames; a frame count override still
// applies.
bool WriteSerFrames(const std::string& path, SerRecordingLayout layout,
                    const std::vector<std::vector<std::uint16_t>>& frames) {
    layout.frames = static_cast<std::int32_t>(frames.size());
    return WriteSerRecording(path, layout, [&](int index, std::vector<std::uint16_t>& frame) {
        frame = frames[static_cast<std::size_t>(index)];
        // Pads a short frame with zeros or trims a long one, so the writer can read a full frame.
        frame.resize(static_cast<std::size_t>(layout.width) * layout.height);
    });
}
