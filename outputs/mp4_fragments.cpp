#include "outputs/mp4_fragments.h"

#include <isa-l/crc64.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr char kTagMagic[8] = {'s', 'e', 'r', 'f', 'o', 'l', 'd', '1'};

std::uint64_t BigEndian(const unsigned char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = v << 8 | p[i];
    return v;
}

void PutBigEndian(std::uint64_t v, int bytes, unsigned char* p) {
    for (int i = bytes - 1; i >= 0; --i, v >>= 8)
        p[i] = static_cast<unsigned char>(v);
}

// One box header read at `at`: its type and its whole size, or false when it does not fit
// in the file's `size` bytes (or says it runs to the end of the file, as no box of ours does).
struct Box {
    char type[4];
    std::uint64_t size;
};

Status ReadBox(int fd, std::uint64_t at, std::uint64_t size, Box* box, bool* whole) {
    *whole = false;
    unsigned char head[16];
    if (size - at < 8) return Status();
    const std::size_t want = size - at >= 16 ? 16 : 8;
    const ssize_t got = pread(fd, head, want, static_cast<off_t>(at));
    if (got < 0) return SystemFailure(StatusCode::kFailed, errno);
    if (static_cast<std::size_t>(got) < 8) return Status();
    std::memcpy(box->type, head + 4, 4);
    box->size = BigEndian(head, 4);
    if (box->size == 1) {
        if (got < 16) return Status();
        box->size = BigEndian(head + 8, 8);
        if (box->size < 16) return Status();
    } else if (box->size < 8) {
        return Status();
    }
    *whole = box->size <= size - at;
    return Status();
}

bool Is(const Box& box, const char* type) {
    return std::memcmp(box.type, type, 4) == 0;
}

}  // namespace

void FrameTagBox(std::uint64_t tag, unsigned char box[kFrameTagBytes]) {
    PutBigEndian(kFrameTagBytes, 4, box);
    std::memcpy(box + 4, "free", 4);
    std::memcpy(box + 8, kTagMagic, sizeof kTagMagic);
    PutBigEndian(tag, 8, box + 16);
}

std::uint64_t FrameTag(const cv::Mat& frame) {
    unsigned char size[8];
    PutBigEndian(static_cast<std::uint32_t>(frame.cols), 4, size);
    PutBigEndian(static_cast<std::uint32_t>(frame.rows), 4, size + 4);
    std::uint64_t crc = crc64_ecma_refl(0, size, sizeof size);
    const std::size_t row = static_cast<std::size_t>(frame.cols) * frame.elemSize();
    for (int y = 0; y < frame.rows; ++y)
        crc = crc64_ecma_refl(crc, frame.ptr<unsigned char>(y), row);
    return crc;
}

Status ReadMp4Layout(int fd, std::uint64_t size, Mp4Layout* layout) {
    *layout = Mp4Layout();
    Box box;
    bool whole = false;
    std::uint64_t at = 0;
    Status read = ReadBox(fd, at, size, &box, &whole);
    if (!read.ok() || !whole || !Is(box, "ftyp")) return read;
    at += box.size;
    read = ReadBox(fd, at, size, &box, &whole);
    if (!read.ok() || !whole || !Is(box, "moov")) return read;
    at += box.size;
    layout->headerEnd = at;
    for (;;) {
        std::uint64_t next = at;
        for (const char* type : {"moof", "mdat"}) {
            read = ReadBox(fd, next, size, &box, &whole);
            if (!read.ok() || !whole || !Is(box, type)) return read;
            next += box.size;
        }
        unsigned char tag[kFrameTagBytes];
        if (size - next < kFrameTagBytes) return Status();
        const ssize_t got = pread(fd, tag, sizeof tag, static_cast<off_t>(next));
        if (got < 0) return SystemFailure(StatusCode::kFailed, errno);
        if (got != static_cast<ssize_t>(sizeof tag) || BigEndian(tag, 4) != kFrameTagBytes ||
            std::memcmp(tag + 4, "free", 4) != 0 || std::memcmp(tag + 8, kTagMagic, 8) != 0)
            return Status();
        at = next + kFrameTagBytes;
        layout->frames.push_back({BigEndian(tag + 16, 8), at});
    }
}
