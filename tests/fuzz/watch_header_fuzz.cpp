// Fuzz target: the watch's judgement of a recording still being written (JudgeRecordingFile
// and JudgeRecording of driver/watch.h), against the header checks of the reader that the run
// then applies (OpenSerFile of ser/ser_file.h) and the file's own bytes.
//
// What must hold, computed here from the bytes alone:
// - the judgement of the file and that of its bytes are the same;
// - a file shorter than a header is short (the rest of the header may still come);
// - a header that the reader refuses is complete at once: there is nothing to wait for;
// - a header the reader takes that counts no frames is waiting for its count (with or without
//   bytes after it, as they are there or not); one that counts frames is complete exactly
//   when the file holds them all, 178 + FrameCount x the frame's bytes;
// - a complete recording's last frame can be read, and a short one's cannot;
// - every judgement but a complete one says what the file holds, on one line.
#include <cstdint>
#include <string>
#include <vector>

#include "ser/ser_completeness.h"
#include "ser/ser_file.h"
#include "ser/ser_format.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

std::int32_t Int32(const std::uint8_t* p) {
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
        static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = FuzzScratchDir() + "/capture.ser";
    FuzzWriteFile(path, data, size);
    const Judgement fromFile = JudgeRecordingFile(path);
    const std::size_t headerBytes = size < kSerHeaderBytes ? size : kSerHeaderBytes;
    const Judgement fromBytes = JudgeRecording(data, headerBytes, static_cast<std::int64_t>(size));
    if (fromFile.completeness != fromBytes.completeness || fromFile.detail != fromBytes.detail)
        FuzzFail("the file and its bytes are judged otherwise");
    const Completeness got = fromFile.completeness;
    if ((got == Completeness::kComplete) != fromFile.detail.empty() ||
        fromFile.detail.find('\n') != std::string::npos)
        FuzzFail("a judgement does not say what the file holds on one line");

    if (size < kSerHeaderBytes) {
        if (got != Completeness::kShort) FuzzFail("a file shorter than a header is not short");
        return 0;
    }
    SerFile file;
    const Status opened = OpenSerFile(path, &file);
    if (!opened.ok()) {
        if (got != Completeness::kComplete) FuzzFail("the watch waits for a refused recording");
        return 0;
    }
    const std::int32_t width = Int32(data + 26);
    const std::int32_t height = Int32(data + 30);
    const std::int32_t depth = Int32(data + 34);
    const std::int32_t frames = Int32(data + 38);
    if (frames <= 0) {
        const Completeness expected =
            size > kSerHeaderBytes ? Completeness::kUncounted : Completeness::kNoCount;
        if (got != expected) FuzzFail("a recording without a count is not waiting for one");
        return 0;
    }
    const std::int64_t frameBytes =
        static_cast<std::int64_t>(width) * height * (depth <= 8 ? 1 : 2);
    const bool whole =
        static_cast<std::int64_t>(size) - static_cast<std::int64_t>(kSerHeaderBytes) >=
        frames * frameBytes;
    if (whole != (got == Completeness::kComplete))
        FuzzFail("a recording is judged complete without all its frames, or the reverse");
    // The reader agrees: the last frame lies in the file exactly when it is complete. The
    // frame is read only when the file holds it, so its buffer is never more than the input.
    std::vector<std::uint16_t> last;
    if (whole && !ReadSerFrame(file, frames - 1, &last).ok())
        FuzzFail("the last frame of a complete recording cannot be read");
    if (!whole && frameBytes <= static_cast<std::int64_t>(size)) {
        if (ReadSerFrame(file, frames - 1, &last).ok())
            FuzzFail("the last frame of a short recording was read");
    }
    return 0;
}
