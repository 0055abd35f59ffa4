#include "outputs/mp4_fragments.h"

#include <isa-l/crc64.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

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

// A file's bytes being made, box by box: Open writes a box's header with room for its size,
// which Close fills in.
class Boxes {
public:
    void Open(const char* type) {
        open_.push_back(bytes_.size());
        U32(0);
        Text(type);
    }
    void OpenFull(const char* type, int version, std::uint32_t flags) {
        Open(type);
        U32(static_cast<std::uint32_t>(version) << 24 | flags);
    }
    void Close() {
        const std::size_t at = open_.back();
        open_.pop_back();
        PutBigEndian(bytes_.size() - at, 4, &bytes_[at]);
    }
    void U8(unsigned v) { bytes_.push_back(static_cast<unsigned char>(v)); }
    void U16(unsigned v) { Put(v, 2); }
    void U32(std::uint64_t v) { Put(v, 4); }
    void U64(std::uint64_t v) { Put(v, 8); }
    void Zeros(std::size_t n) { bytes_.insert(bytes_.end(), n, 0); }
    void Text(const char* text) { bytes_.insert(bytes_.end(), text, text + std::strlen(text)); }
    void Bytes(const std::vector<unsigned char>& b) {
        bytes_.insert(bytes_.end(), b.begin(), b.end());
    }
    // The unity matrix of mvhd and tkhd.
    void Matrix() {
        for (std::uint32_t v : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, 0u, 0u, 0x40000000u})
            U32(v);
    }
    // An MPEG-4 descriptor's header (14496-1): its tag and a length of four bytes.
    void Descriptor(unsigned tag, std::size_t length) {
        U8(tag);
        for (int shift = 21; shift > 0; shift -= 7)
            U8(0x80 | ((length >> shift) & 0x7f));
        U8(length & 0x7f);
    }
    std::size_t size() const { return bytes_.size(); }
    std::vector<unsigned char> Take() { return std::move(bytes_); }

private:
    void Put(std::uint64_t v, int bytes) {
        bytes_.resize(bytes_.size() + static_cast<std::size_t>(bytes));
        PutBigEndian(v, bytes, &bytes_[bytes_.size() - static_cast<std::size_t>(bytes)]);
    }
    std::vector<unsigned char> bytes_;
    std::vector<std::size_t> open_;
};

// A frame's duration in the track's time scale: a thousandth of a second per frame's
// thousandth, so that every frame rate from 1 to 1000 has a whole one.
constexpr std::uint32_t kTicksPerFrame = 1000;

}  // namespace

std::vector<unsigned char> Mp4Header(const Mp4Track& t) {
    Boxes b;
    b.Open("ftyp");
    b.Text("isom");
    b.U32(0x200);
    // iso5: data offsets from the moof (default-base-is-moof); iso6: the rest of fragments.
    b.Text(t.h264 ? "isomiso5iso6avc1mp41" : "isomiso5iso6mp41");
    b.Close();

    b.Open("moov");
    b.OpenFull("mvhd", 0, 0);
    b.U32(0);  // creation and modification times: none, so that a header is the same each time
    b.U32(0);
    b.U32(1000);  // the movie's time scale
    b.U32(0);     // its duration: the fragments tell
    b.U32(0x10000);
    b.U16(0x100);
    b.Zeros(10);
    b.Matrix();
    b.Zeros(24);
    b.U32(2);  // the next track's ID
    b.Close();

    b.Open("trak");
    b.OpenFull("tkhd", 0, 3);  // enabled, in the movie
    b.U32(0);
    b.U32(0);
    b.U32(1);  // track ID
    b.U32(0);
    b.U32(0);  // duration
    b.Zeros(8);
    b.U16(0);  // layer
    b.U16(0);  // alternate group
    b.U16(0);  // volume
    b.U16(0);
    b.Matrix();
    b.U32(static_cast<std::uint32_t>(t.width) << 16);
    b.U32(static_cast<std::uint32_t>(t.height) << 16);
    b.Close();
    b.Open("mdia");
    b.OpenFull("mdhd", 0, 0);
    b.U32(0);
    b.U32(0);
    b.U32(static_cast<std::uint32_t>(t.fps) * kTicksPerFrame);
    b.U32(0);
    b.U16(0x55c4);  // language "und"
    b.U16(0);
    b.Close();
    b.OpenFull("hdlr", 0, 0);
    b.U32(0);
    b.Text("vide");
    b.Zeros(12);
    b.Text("VideoHandler");
    b.U8(0);
    b.Close();
    b.Open("minf");
    b.OpenFull("vmhd", 0, 1);
    b.Zeros(8);
    b.Close();
    b.Open("dinf");
    b.OpenFull("dref", 0, 0);
    b.U32(1);
    b.OpenFull("url ", 0, 1);  // the data is in this file
    b.Close();
    b.Close();
    b.Close();
    b.Open("stbl");
    b.OpenFull("stsd", 0, 0);
    b.U32(1);
    b.Open(t.h264 ? "avc1" : "mp4v");
    b.Zeros(6);
    b.U16(1);  // data reference index
    b.Zeros(16);
    b.U16(static_cast<unsigned>(t.width));
    b.U16(static_cast<unsigned>(t.height));
    b.U32(0x480000);  // 72 dpi
    b.U32(0x480000);
    b.U32(0);
    b.U16(1);     // frames per sample
    b.Zeros(32);  // compressor name: none
    b.U16(0x18);  // colour, no alpha
    b.U16(0xffff);
    if (t.h264) {
        b.Open("avcC");
        b.Bytes(t.configuration);
        b.Close();
    } else {
        // ES_Descriptor > DecoderConfigDescriptor (MPEG-4 Visual, a visual stream) >
        // DecoderSpecificInfo, and the SLConfigDescriptor that MP4 files carry.
        const std::size_t info = t.configuration.size();
        b.OpenFull("esds", 0, 0);
        b.Descriptor(0x03, 3 + 5 + 13 + 5 + info + 5 + 1);
        b.U16(1);  // ES_ID: the track's
        b.U8(0);
        b.Descriptor(0x04, 13 + 5 + info);
        b.U8(0x20);          // MPEG-4 Visual
        b.U8(0x11);          // a visual stream, upstream 0, reserved 1
        b.Zeros(3 + 4 + 4);  // buffer size, maximum and average bit rates: not given
        b.Descriptor(0x05, info);
        b.Bytes(t.configuration);
        b.Descriptor(0x06, 1);
        b.U8(2);
        b.Close();
    }
    b.Open("pasp");  // square pixels
    b.U32(1);
    b.U32(1);
    b.Close();
    b.Close();
    b.Close();
    for (const char* table : {"stts", "stsc", "stco"}) {
        b.OpenFull(table, 0, 0);
        b.U32(0);  // no samples here: they are in the fragments
        b.Close();
    }
    b.OpenFull("stsz", 0, 0);
    b.U32(0);
    b.U32(0);
    b.Close();
    b.Close();  // stbl
    b.Close();  // minf
    b.Close();  // mdia
    b.Close();  // trak

    b.Open("mvex");
    b.OpenFull("trex", 0, 0);
    b.U32(1);  // track ID
    b.U32(1);  // sample description
    b.U32(kTicksPerFrame);
    b.U32(0);
    b.U32(0);
    b.Close();
    b.Close();
    b.Close();  // moov
    return b.Take();
}

std::vector<unsigned char> Mp4FragmentHead(std::uint64_t index, std::size_t size, bool keyframe) {
    Boxes b;
    b.Open("moof");
    b.OpenFull("mfhd", 0, 0);
    b.U32(index + 1);  // the sequence number, from 1
    b.Close();
    b.Open("traf");
    b.OpenFull("tfhd", 0, 0x020000);  // default-base-is-moof
    b.U32(1);
    b.Close();
    b.OpenFull("tfdt", 1, 0);
    b.U64(index * kTicksPerFrame);
    b.Close();
    // One sample with its data offset, duration, size and flags.
    b.OpenFull("trun", 0, 0x000001 | 0x000100 | 0x000200 | 0x000400);
    b.U32(1);
    const std::size_t offset = b.size();
    b.U32(0);
    b.U32(kTicksPerFrame);
    b.U32(size);
    // Depends on no other sample, or depends on others and is not a sync sample.
    b.U32(keyframe ? 0x02000000 : 0x01010000);
    b.Close();
    b.Close();  // traf
    b.Close();  // moof
    std::vector<unsigned char> head = b.Take();
    // The data begins after the moof and the mdat's 8-byte header.
    PutBigEndian(head.size() + 8, 4, &head[offset]);
    const std::size_t mdat = head.size();
    head.resize(mdat + 8);
    PutBigEndian(size + 8, 4, &head[mdat]);
    std::memcpy(&head[mdat + 4], "mdat", 4);
    return head;
}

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
