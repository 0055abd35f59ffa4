#include "tools/ser_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace {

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

void PutText(std::vector<unsigned char>& out, std::size_t at, std::size_t length,
             const std::string& text) {
    for (std::size_t i = 0; i < length; ++i)
        out[at + i] = i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::vector<unsigned char> EncodeSerHeader(const SerRecordingSpec& spec) {
    std::vector<unsigned char> h(178, 0);
    PutText(h, 0, 14, spec.fileId);
    PutInt32(h, 14, spec.luId);
    PutInt32(h, 18, spec.colorId);
    PutInt32(h, 22, spec.littleEndian);
    PutInt32(h, 26, spec.widthField.value_or(spec.width));
    PutInt32(h, 30, spec.heightField.value_or(spec.height));
    PutInt32(h, 34, spec.depth);
    PutInt32(h, 38, spec.frameCountField.value_or(spec.frames));
    PutText(h, 42, 40, spec.observer);
    PutText(h, 82, 40, spec.instrument);
    PutText(h, 122, 40, spec.telescope);
    PutInt64(h, 162, spec.dateTime);
    PutInt64(h, 170, spec.dateTimeUtc);
    return h;
}

bool WriteSerRecording(const std::string& path, const SerRecordingSpec& spec,
                       const SerFrameSource& source) {
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "wb"));
    if (!f) return false;
    const std::vector<unsigned char> header = EncodeSerHeader(spec);
    bool ok = std::fwrite(header.data(), 1, header.size(), f.get()) == header.size();

    const std::size_t samples = static_cast<std::size_t>(spec.width) * spec.height;
    const bool oneByte = spec.depth <= 8;
    std::vector<std::uint16_t> frame(samples);
    std::vector<unsigned char> bytes(samples * (oneByte ? 1 : 2));
    for (int i = 0; ok && i < spec.frames; ++i) {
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
    if (spec.trailer) {
        std::vector<unsigned char> stamp(8);
        for (int i = 0; ok && i < spec.frames; ++i) {
            // One frame every 10 ms after the start of the recording.
            PutInt64(stamp, 0, spec.dateTimeUtc + 100000LL * i);
            ok = std::fwrite(stamp.data(), 1, 8, f.get()) == 8;
        }
    }
    if (std::fflush(f.get()) != 0) ok = false;
    if (ok && spec.cutBytes > 0) {
        const long end = std::ftell(f.get());
        const long cut = spec.cutBytes < end ? end - static_cast<long>(spec.cutBytes) : 0;
        ok = ftruncate(fileno(f.get()), cut) == 0;
    }
    const int saved = errno;
    if (std::fclose(f.release()) != 0) return false;
    errno = saved;
    return ok;
}

bool WriteSerFrames(const std::string& path, SerRecordingSpec spec,
                    const std::vector<std::vector<std::uint16_t>>& frames) {
    spec.frames = static_cast<std::int32_t>(frames.size());
    return WriteSerRecording(path, spec, [&](int index, std::vector<std::uint16_t>& frame) {
        frame = frames[static_cast<std::size_t>(index)];
        frame.resize(static_cast<std::size_t>(spec.width) * spec.height);
    });
}
