/*
 * Judges from a recording's header and length whether the frames it counts are there.
 * JudgeRecordingFile gathers the header bytes and the file size, and JudgeRecording decides from
 * those alone. Where no shortfall is found, or no judgement can be made, a default Judgement is
 * returned.
 */
#include "ser/ser_completeness.h"

#include <unistd.h>

#include <cerrno>

#include "fileio/input_file.h"
#include "fileio/unique_fd.h"
#include "ser/ser_file.h"
#include "ser/ser_format.h"

Judgement JudgeRecording(const unsigned char* header, std::size_t headerBytes,
                         std::int64_t fileBytes) {
    Judgement j;
    if (headerBytes < static_cast<std::size_t>(kSerHeaderBytes)) {
        j.completeness = Completeness::kShort;
        j.detail = "its header is not whole yet (" + std::to_string(headerBytes) + " of " +
                   std::to_string(kSerHeaderBytes) + " bytes)";
        return j;
    }
    SerHeader h;
    DecodeSerHeader(header, &h);
    // A whole header that fails its check is not reported as short, since j is still at its
    // defaults.
    if (!CheckSerHeader(h).ok()) return j;
    const std::int64_t frameBytes = static_cast<std::int64_t>(h.ImageWidth) * h.ImageHeight *
                                    SerBytesPerSample(h.PixelDepthPerPlane);
    const std::int64_t after = fileBytes - kSerHeaderBytes;
    if (h.FrameCount <= 0) {
        if (after > 0) {
            j.completeness = Completeness::kUncounted;
            j.detail = "its header counts no frames yet, though " + std::to_string(after) +
                       " bytes follow it";
        } else {
            j.completeness = Completeness::kNoCount;
            j.detail = "its header counts no frames yet";
        }
        return j;
    }
    // The division drops a partial last frame: 2500 bytes of 1000-byte frames hold 2, short of a
    // count of 3. Bytes beyond the counted frames do not matter.
    const std::int64_t whole = after / frameBytes;
    if (whole < h.FrameCount) {
        j.completeness = Completeness::kShort;
        j.detail = "holds " + std::to_string(whole) + " of the " + std::to_string(h.FrameCount) +
                   " frames its header counts";
    }
    return j;
}

Judgement JudgeRecordingFile(const std::string& path) {
    // Without blocking: a FIFO named *.ser must not stop the watch.
    UniqueFd fd;
    std::int64_t fileBytes = 0;
    if (!OpenRegularFile(path, &fd, &fileBytes).ok()) return Judgement();
    unsigned char header[kSerHeaderBytes];
    std::size_t got = 0;
    // A read may return less than asked, so it goes on from where it stopped. The end of the file
    // or an error ends the loop, and the bytes got so far are judged.
    while (got < sizeof header) {
        const ssize_t n =
            pread(fd.get(), header + got, sizeof header - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return JudgeRecording(header, got, fileBytes);
}
