/*
 * Opens a recording, checks its header, and reads its timestamps and frames by offset. OpenSerFile
 * fills a SerFile only once the header has passed CheckSerHeader, so the later readers take its
 * width, height and depth as valid. The header is taken with read, which moves the descriptor's
 * position; trailer and frames go through ReadAt at explicit offsets and leave that position
 * alone. ReadSerFrame checks the index and sizes the vector, then leaves the reading to
 * ReadFrameSamples, which checks neither the index nor the room in its buffer.
 */
#include "ser/ser_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "fileio/input_file.h"

namespace {

Status Refused(const std::string& reason) {
    return Status(StatusCode::kFailed, reason);
}

// Reads n bytes at offset into buf; false when the file ends first or a read fails.
bool ReadAt(int fd, void* buf, std::size_t n, off_t offset) {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        const ssize_t got = pread(fd, p, n, offset);
        // A signal can interrupt pread before a byte arrives, so the same read is tried again. A
        // return of 0 is the end of the file and fails, since n is still above 0.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
        offset += got;
    }
    return true;
}

// Widens n one-byte samples that lie at the start of dst's memory into dst, in place.
// Working from the end backwards, a block's bytes are copied aside before its 16-bit samples
// overwrite them, and the bytes still to come lie below every byte written so far.
void WidenInPlace(unsigned short* dst, std::size_t n) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(dst);
    for (std::size_t end = n; end > 0;) {
        // With n = 100 the blocks are samples 36 to 99, then 0 to 35. Writing the first block
        // touches bytes 72 to 199, which leaves bytes 0 to 35 intact for the second.
        const std::size_t begin = end > 64 ? end - 64 : 0;
        unsigned char block[64];
        std::memcpy(block, bytes + begin, end - begin);
        for (std::size_t i = begin; i < end; ++i)
            dst[i] = block[i - begin];
        end = begin;
    }
}

}  // namespace

Status CheckSerHeader(const SerHeader& h) {
    const std::int32_t width = h.ImageWidth;
    const std::int32_t height = h.ImageHeight;
    const std::int32_t depth = h.PixelDepthPerPlane;
    const std::string size = std::to_string(width) + " x " + std::to_string(height);
    if (width <= 0 || height <= 0) return Refused("invalid frame size " + size);
    if (depth < 1 || depth > 16)
        return Refused("unsupported sample depth " + std::to_string(depth));
    if (h.ColorID == 100 || h.ColorID == 101)
        return Refused("three-plane RGB frames (ColorID " + std::to_string(h.ColorID) +
                       ") are not supported");
    // The stack's byte count is handed on as a signed 32-bit count.
    if (static_cast<std::int64_t>(width) * height > INT32_MAX / 2)
        return Refused("frame size " + size + " is too large");
    return Status();
}

FrameLayout SerFile::layout() const {
    FrameLayout l;
    // Only the descriptor's number is copied; the SerFile still owns it, so a layout is usable
    // only while its SerFile is open.
    l.fd = fd.get();
    l.firstFrame = kSerHeaderBytes;
    l.width = header.ImageWidth;
    l.height = header.ImageHeight;
    l.oneByte = SerBytesPerSample(header.PixelDepthPerPlane) == 1;
    l.frameCount = header.FrameCount;
    return l;
}

Status OpenSerFile(const std::string& path, SerFile* file) {
    UniqueFd fd;
    std::int64_t fileBytes = 0;
    const Status opened = OpenRegularFile(path, &fd, &fileBytes);
    if (!opened.ok()) return opened;

    unsigned char raw[kSerHeaderBytes];
    std::size_t got = 0;
    while (got < sizeof raw) {
        const ssize_t n = read(fd.get(), raw + got, sizeof raw - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Refused(std::string("cannot read header: ") + std::strerror(errno));
        // The end of the file just leaves the loop, so that the message below can give the number
        // of bytes found.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got != sizeof raw)
        return Refused("header shorter than 178 bytes (" + std::to_string(got) + ")");
    SerHeader h;
    DecodeSerHeader(raw, &h);

    const Status checked = CheckSerHeader(h);
    if (!checked.ok()) return checked;

    // Set only after every check has passed: a refused recording leaves *file as it was.
    file->fd = std::move(fd);
    file->header = h;
    file->fileBytes = fileBytes;
    return Status();
}

bool HasSerTrailer(const SerFile& file) {
    const std::int64_t frames = file.header.FrameCount;
    if (frames <= 0) return false;
    // For 2 frames of 4 x 2 two-byte samples the file needs 178 + 32 + 16 = 226 bytes.
    const std::int64_t frameBytes = file.layout().frameBytes();
    // FrameCount and the frame size are at most 2^31 and 2^31 bytes, so this cannot overflow.
    return file.fileBytes >= kSerHeaderBytes + frames * frameBytes + 8 * frames;
}

Status ReadSerTrailer(const SerFile& file, std::vector<std::int64_t>* stamps) {
    const std::int32_t frameCount = file.header.FrameCount;
    if (stamps) stamps->clear();
    if (frameCount <= 0) return Status();
    const Status failed(StatusCode::kReadError, "trailer read error");
    const std::int64_t bytes = 8 * static_cast<std::int64_t>(frameCount);
    struct stat status;
    // The size is asked afresh instead of taken from fileBytes, so the trailer is found from the
    // file's present end. The comparison also keeps the offset below from going negative.
    if (fstat(file.fd.get(), &status) != 0 || status.st_size < bytes) return failed;
    // The size is a multiple of 8, as the trailer's is, so no timestamp is split between two
    // chunks.
    unsigned char chunk[8 * 4096];
    off_t at = static_cast<off_t>(status.st_size - bytes);
    for (std::int64_t left = bytes; left > 0;) {
        const std::size_t want = left < static_cast<std::int64_t>(sizeof chunk)
                                     ? static_cast<std::size_t>(left)
                                     : sizeof chunk;
        if (!ReadAt(file.fd.get(), chunk, want, at)) return failed;
        // Without a vector the bytes are still read, so a failing read is reported all the same.
        if (stamps) {
            for (std::size_t i = 0; i < want; i += 8) {
                std::uint64_t v = 0;
                for (int b = 7; b >= 0; --b)
                    v = v << 8 | chunk[i + static_cast<std::size_t>(b)];
                stamps->push_back(static_cast<std::int64_t>(v));
            }
        }
        at += static_cast<off_t>(want);
        left -= static_cast<std::int64_t>(want);
    }
    return Status();
}

Status ReadFrameSamples(const FrameLayout& l, std::int64_t index, std::size_t sampleOffset,
                        std::size_t samples, unsigned short* dst) {
    const std::int64_t bytesPerSample = l.oneByte ? 1 : 2;
    // In a recording of 8 x 6 two-byte samples, sample 10 of frame 2 lies at 178 + 2 x 96 + 20 =
    // 390.
    const off_t at = l.firstFrame + static_cast<off_t>(index * l.frameBytes()) +
                     static_cast<off_t>(sampleOffset) * bytesPerSample;
    // One-byte samples fill only the first half of dst here; WidenInPlace then spreads them over
    // all of it.
    if (!ReadAt(l.fd, dst, samples * static_cast<std::size_t>(bytesPerSample), at))
        return Status(StatusCode::kReadError, "image read error");
    if (l.oneByte) {
        WidenInPlace(dst, samples);
        return Status();
    }
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    for (std::size_t i = 0; i < samples; ++i)
        dst[i] = static_cast<unsigned short>(dst[i] << 8 | dst[i] >> 8);
#endif
    return Status();
}

Status ReadSerFrame(const SerFile& file, std::int64_t index, std::vector<std::uint16_t>* samples) {
    if (index < 0 || index >= file.header.FrameCount) {
        return Status(StatusCode::kFailed, "frame " + std::to_string(index) +
                                               " is not one of the recording's " +
                                               std::to_string(file.header.FrameCount));
    }
    try {
        samples->resize(file.samples());
    } catch (const std::bad_alloc&) {
        return SystemFailure(StatusCode::kNoMemory, ENOMEM);
    }
    return ReadFrameSamples(file.layout(), index, 0, samples->size(), samples->data());
}
