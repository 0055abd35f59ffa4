/*
 * Reads one SER recording and stacks it with the process-wide buffers and operator of run_state.h,
 * which must be set beforehand. readSer opens the file, decodes and checks the header, grows the
 * buffers, reads the trailer through, and only then has FoldFrames stack the frames into BinImage2
 * for the outputs. A recording that is refused goes through Skip and returns 1; a short trailer or
 * frame goes through Fail, which does not return.
 */
#include "recording/ser_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "imagelib/imagelib.h"
#include "recording/fold_frames.h"
#include "recording/outputs.h"
#include "recording/progress.h"
#include "recording/recording_exit.h"
#include "recording/run_state.h"

namespace {

// Putting the value together byte by byte works at any alignment and on any host byte order. The
// bytes are widened to unsigned first, since shifting a byte of 0x80 or more by 24 would overflow
// an int. FF FF FF FF gives -1.
std::int32_t Int32At(const unsigned char* p) {
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
        static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
}

// Starts from the most significant byte, p[7], and shifts each lower one in behind it.
std::int64_t Int64At(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return static_cast<std::int64_t>(v);
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Returns 1, readSer's result for a skipped recording, so that a caller can report and return in
// one statement.
int Skip(const char* path, const std::string& reason) {
    std::fprintf(stderr, "serfold: %s: %s\n", path, reason.c_str());
    return 1;
}

// What a file that is not a regular file is, for the report that skips it.
const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "a file of another kind";
}

// Opens the recording for reading. Only a regular file is read: opening a FIFO or a device
// could block or never end, so the file is opened without blocking and looked at before any
// byte is read. Returns null after the report that skips the recording.
File OpenRecording(const char* path) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        Skip(path, std::string("cannot open: ") + std::strerror(errno));
        return nullptr;
    }
    struct stat status;
    // Empty as long as the checks pass; the first failure fills it and the later checks are not
    // made. The last check clears O_NONBLOCK again before the stream is made.
    std::string reason;
    if (fstat(fd, &status) != 0) {
        reason = std::string("cannot open: ") + std::strerror(errno);
    } else if (!S_ISREG(status.st_mode)) {
        reason = std::string("not a regular file (") + KindOf(status.st_mode) + ")";
    } else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        reason = std::string("cannot open: ") + std::strerror(errno);
    }
    std::FILE* f = reason.empty() ? fdopen(fd, "rb") : nullptr;
    if (!f) {
        if (reason.empty()) reason = std::string("cannot open: ") + std::strerror(errno);
        // Without a stream nothing else owns the descriptor. The reason is built first because
        // close may change errno.
        close(fd);
        Skip(path, reason);
    }
    return File(f);
}

// Also called for a bad trailer, before ProgressBegin, so ProgressEnd has to work with no progress
// begun. If RecordingExit throws, the File in readSer closes the recording during the unwinding.
[[noreturn]] void Fail(const char* line) {
    ProgressEnd();
    std::puts(line);
    RecordingEndProcess(1);
}

// Reads and discards the FrameCount timestamps at the end of the file.
void ReadTrailer(std::FILE* f, std::int32_t frameCount) {
    if (frameCount <= 0) return;
    // Computed in 64 bits: 300,000,000 frames have 2,400,000,000 bytes of timestamps, more than an
    // int32 holds.
    const std::int64_t bytes = 8 * static_cast<std::int64_t>(frameCount);
    // Counted back from the end, so a file smaller than its trailer already fails at the seek.
    if (fseeko(f, -static_cast<off_t>(bytes), SEEK_END) != 0) Fail("trailer read error");
    unsigned char chunk[8 * 4096];
    for (std::int64_t left = bytes; left > 0;) {
        // A trailer of 5,000 timestamps, 40,000 bytes, is read as 32,768 and then 7,232.
        const std::size_t want = left < static_cast<std::int64_t>(sizeof chunk)
                                     ? static_cast<std::size_t>(left)
                                     : sizeof chunk;
        if (std::fread(chunk, 1, want, f) != want) Fail("trailer read error");
        left -= static_cast<std::int64_t>(want);
    }
}

}  // namespace

void DecodeSerHeader(const unsigned char* b, SerHeader* h) {
    // The offsets add up the stored field sizes: 14, then seven 4-byte integers up to 42, three
    // 40-byte texts up to 162 and two 8-byte times up to 178. Copying the bytes over the struct at
    // once would go wrong, as the compiler aligns LuID past offset 14.
    std::memcpy(h->FileID, b, 14);
    h->LuID = Int32At(b + 14);
    h->ColorID = Int32At(b + 18);
    h->LittleEndian = Int32At(b + 22);
    h->ImageWidth = Int32At(b + 26);
    h->ImageHeight = Int32At(b + 30);
    h->PixelDepthPerPlane = Int32At(b + 34);
    h->FrameCount = Int32At(b + 38);
    std::memcpy(h->Observer, b + 42, 40);
    std::memcpy(h->Instrument, b + 82, 40);
    std::memcpy(h->Telescope, b + 122, 40);
    h->DateTime = Int64At(b + 162);
    h->DateTime_UTC = Int64At(b + 170);
}

int readSer(const char* path, float ratio) {
    std::puts(path);
    // Flushed so that the path comes out ahead of any report on standard error.
    std::fflush(stdout);

    File f = OpenRecording(path);
    if (!f) return 1;

    unsigned char raw[kSerHeaderBytes];
    const std::size_t got = std::fread(raw, 1, sizeof raw, f.get());
    if (got != sizeof raw) {
        // A short count means either a read error or the end of the file; only the first has an
        // errno to report.
        if (std::ferror(f.get()))
            return Skip(path, std::string("cannot read header: ") + std::strerror(errno));
        return Skip(path, "header shorter than 178 bytes (" + std::to_string(got) + ")");
    }
    SerHeader h;
    DecodeSerHeader(raw, &h);

    const std::int32_t width = h.ImageWidth;
    const std::int32_t height = h.ImageHeight;
    const std::int32_t depth = h.PixelDepthPerPlane;
    const std::string size = std::to_string(width) + " x " + std::to_string(height);
    if (width <= 0 || height <= 0) return Skip(path, "invalid frame size " + size);
    if (depth < 1 || depth > 16)
        return Skip(path, "unsupported sample depth " + std::to_string(depth));
    if (h.ColorID == 100 || h.ColorID == 101)
        return Skip(path, "three-plane RGB frames (ColorID " + std::to_string(h.ColorID) +
                              ") are not supported");
    // The stack's byte count is handed on as a signed 32-bit count.
    const std::int64_t samples64 = static_cast<std::int64_t>(width) * height;
    // The limit is 1,073,741,823 samples, so that twice the count fits an int: 32768 x 32768 is
    // one sample too many.
    if (samples64 > INT32_MAX / 2) return Skip(path, "frame size " + size + " is too large");
    const auto samples = static_cast<std::size_t>(samples64);
    if (!GrowRunBuffers(samples))
        return Skip(path, "cannot allocate buffers for " + size + ": " + std::strerror(errno));

    ReadTrailer(f.get(), h.FrameCount);

    // The frames are read at their own offsets, whatever the stream's position.
    const bool oneByte = depth <= 8;
    // The stack has 16-bit samples whatever the file's depth, while the progress counts bytes of
    // the file: a one-byte 640 x 480 frame is 614,400 here and 307,200 there.
    const int frameBytes = static_cast<int>(samples * 2);
    ProgressBegin(h.FrameCount, static_cast<std::int64_t>(samples) * (oneByte ? 1 : 2));
    FrameLayout frames;
    // Borrowed from f, which must stay open until the fold has returned.
    frames.fd = fileno(f.get());
    frames.firstFrame = kSerHeaderBytes;
    frames.width = width;
    frames.height = height;
    frames.oneByte = oneByte;
    frames.frameCount = h.FrameCount;
    if (!FoldFrames(frames, StackImage, InitVal, BinImage, BinImage2, ProgressFrames))
        Fail("image read error");
    ProgressEnd();
    return WriteRecordingOutputs(path, width, height, depth, frameBytes, ratio);
}
