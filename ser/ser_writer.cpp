/*
 * Writes a recording front to back: header, frames, optional timestamps, then the cut that
 * shortens the finished file. HeaderOf builds the header, where the optional fields may claim
 * other numbers than those that size the frames written. WriteSerRecording asks its source for one
 * frame at a time and encodes it; WriteSerFrames supplies a source that copies from a vector. A
 * failed write clears ok, which skips the remaining writes and the cut but not the closing.
 */
#include "ser/ser_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "fileio/unique_fd.h"

namespace {

// Copies `text` into a fixed-length field, padded with NUL bytes.
void PutText(char* field, std::size_t length, const std::string& text) {
    // Longer text is cut, and text that fills the field gets no NUL: the 14 characters of
    // LUCAM-RECORDER fill FileID exactly.
    for (std::size_t i = 0; i < length; ++i)
        field[i] = i < text.size() ? text[i] : '\0';
}

}  // namespace

SerHeader HeaderOf(const SerRecordingLayout& layout) {
    SerHeader h{};
    PutText(h.FileID, sizeof h.FileID, layout.fileId);
    h.LuID = layout.luId;
    h.ColorID = layout.colorId;
    h.LittleEndian = layout.littleEndian;
    h.ImageWidth = layout.widthField.value_or(layout.width);
    h.ImageHeight = layout.heightField.value_or(layout.height);
    h.PixelDepthPerPlane = layout.depth;
    h.FrameCount = layout.frameCountField.value_or(layout.frames);
    PutText(h.Observer, sizeof h.Observer, layout.observer);
    PutText(h.Instrument, sizeof h.Instrument, layout.instrument);
    PutText(h.Telescope, sizeof h.Telescope, layout.telescope);
    h.DateTime = layout.dateTime;
    h.DateTime_UTC = layout.dateTimeUtc;
    return h;
}

bool WriteSerRecording(const std::string& path, const SerRecordingLayout& layout,
                       const SerFrameSource& source) {
    UniqueFile f(std::fopen(path.c_str(), "wb"));
    if (!f) return false;
    const auto header = EncodeSerHeader(HeaderOf(layout));
    bool ok = std::fwrite(header.data(), 1, header.size(), f.get()) == header.size();

    const std::size_t samples = static_cast<std::size_t>(layout.width) * layout.height;
    const bool oneByte = layout.depth <= 8;
    std::vector<std::uint16_t> frame(samples);
    std::vector<unsigned char> bytes(samples * (oneByte ? 1 : 2));
    for (int i = 0; ok && i < layout.frames; ++i) {
        // The same vector is passed each time, still holding the previous frame's samples, and
        // must keep its size.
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
        unsigned char stamp[8];
        for (int i = 0; ok && i < layout.frames; ++i) {
            // One frame every 10 ms after the start of the recording.
            PutLittleEndian(stamp, static_cast<std::uint64_t>(layout.dateTimeUtc + 100000LL * i),
                            8);
            ok = std::fwrite(stamp, 1, 8, f.get()) == 8;
        }
    }
    // The cut works on the descriptor, beneath the stream's buffer: bytes still buffered would be
    // written after it and lengthen the file again.
    if (std::fflush(f.get()) != 0) ok = false;
    if (ok && layout.cutBytes > 0) {
        const long end = std::ftell(f.get());
        // A cut of the whole length or more leaves an empty file.
        const long cut = layout.cutBytes < end ? end - static_cast<long>(layout.cutBytes) : 0;
        ok = ftruncate(fileno(f.get()), cut) == 0;
    }
    // fclose may change errno, so the value of an earlier failure is kept for the caller.
    const int saved = errno;
    if (std::fclose(f.release()) != 0) return false;
    errno = saved;
    return ok;
}

bool WriteSerFrames(const std::string& path, SerRecordingLayout layout,
                    const std::vector<std::vector<std::uint16_t>>& frames) {
    layout.frames = static_cast<std::int32_t>(frames.size());
    return WriteSerRecording(path, layout, [&](int index, std::vector<std::uint16_t>& frame) {
        frame = frames[static_cast<std::size_t>(index)];
        // A list of another length is cut or padded with zeros: {1, 2, 3} in a 4 x 2 frame gets
        // five zeros.
        frame.resize(static_cast<std::size_t>(layout.width) * layout.height);
    });
}
