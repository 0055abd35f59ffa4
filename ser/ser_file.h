// Reading a SER recording: opening it, the checks that refuse it, its trailer and its frames.
//
// A program reads a recording by opening it (OpenSerFile), which decodes and checks its
// header (the fields of ser_format.h: frame size, depth, FrameCount, the camera and
// observer texts, the start time), then takes its frames one by one (ReadSerFrame) and,
// when HasSerTrailer says the file holds one, the timestamps of its trailer
// (ReadSerTrailer). These functions keep no state, print nothing and never end the process;
// failures come back as a Status. Only a regular file is read: opening a FIFO or a device could
// block or never end, so the file is opened without blocking and looked at before any byte is read.
// Frames are read with pread at their own offsets, so one open recording may be read by many
// threads at once.
#ifndef SERFOLD_SER_SER_FILE_H
#define SERFOLD_SER_SER_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fileio/status.h"
#include "fileio/unique_fd.h"
#include "ser/ser_format.h"

// Where the frames of a recording lie in its open file and how its samples are stored.
struct FrameLayout {
    int fd = -1;                  // the recording, open for reading; only pread is used
    off_t firstFrame = 0;         // byte offset of frame 0
    int width = 0;                // samples per row, at least 1
    int height = 0;               // rows per frame, at least 1
    bool oneByte = false;         // one byte a sample (depth 1 to 8), else two, little-endian
    std::int32_t frameCount = 0;  // frames to read; 0 or less reads none

    std::int64_t frameBytes() const {
        return static_cast<std::int64_t>(width) * height * (oneByte ? 1 : 2);
    }
};

// An open recording whose header passed the checks.
struct SerFile {
    UniqueFd fd;
    SerHeader header{};
    std::int64_t fileBytes = 0;  // the file's size when it was opened

    std::size_t samples() const {
        return static_cast<std::size_t>(header.ImageWidth) *
               static_cast<std::size_t>(header.ImageHeight);
    }
    FrameLayout layout() const;
};

// The checks of a decoded header that refuse a recording whatever its file holds. Fails with
// kFailed and the reason when its frame size is 0 or less in either dimension ("invalid
// frame size W x H") or larger than a stack of 2^30 samples ("frame size W x H is too
// large"), its depth is outside 1 to 16 ("unsupported sample depth D"), or it holds
// three-plane RGB frames (ColorID 100 or 101). The watch of a directory asks the same of a
// recording still being written, so that it does not wait for one that the run refuses.
Status CheckSerHeader(const SerHeader& header);

// Opens the recording at `path` (fileio/input_file.h: never blocking on it) and reads and
// checks its header. Fails with kFailed and a reason when the file cannot be opened ("cannot
// open: <why>"), is not a regular file ("not a regular file (a FIFO)", a directory, a
// socket, a device), its header cannot be read or is shorter than 178 bytes, or
// CheckSerHeader refuses it.
Status OpenSerFile(const std::string& path, SerFile* file);

// True when the file was long enough when opened to hold its header, its FrameCount frames
// and a trailer after them: 178 + FrameCount x frame bytes + 8 x FrameCount bytes or more.
// Only then are the last 8 x FrameCount bytes really timestamps; in a shorter file they are
// the end of the frames. False when FrameCount is 0 or less.
bool HasSerTrailer(const SerFile& file);

// Reads the FrameCount timestamps that stand in the last 8 x FrameCount bytes of the file
// (nothing when FrameCount is 0 or less): one per frame, in frame order, each the UTC time
// the frame was taken in ticks of 100 ns since 0001-01-01 00:00:00. The trailer's presence
// is not checked here: any file of at least that many bytes passes (HasSerTrailer says
// whether the values are timestamps). `stamps`, when given, receives them. Fails with
// kReadError "trailer read error" when the file is shorter than that or a read fails.
Status ReadSerTrailer(const SerFile& file, std::vector<std::int64_t>* stamps);

// Reads frame `index` (0 for the first) of the recording into `samples`, resized to width x
// height host-order 16-bit samples, row after row from the top (one-byte samples widened,
// their values kept). Fails with kFailed when `index` is outside 0 to FrameCount - 1, with
// kNoMemory when the samples do not fit in memory, and with kReadError "image read error"
// when the file ends before the frame's last byte or a read fails; `samples` is then not
// to be used. Safe to call from several threads at once.
Status ReadSerFrame(const SerFile& file, std::int64_t index, std::vector<std::uint16_t>* samples);

// Reads `samples` samples that start `sampleOffset` samples into frame `index` into dst as
// host-order 16-bit samples (one-byte samples widened, their values kept). Fails with
// kReadError "image read error" when the file ends first or a read fails.
Status ReadFrameSamples(const FrameLayout& layout, std::int64_t index, std::size_t sampleOffset,
                        std::size_t samples, unsigned short* dst);

#endif
