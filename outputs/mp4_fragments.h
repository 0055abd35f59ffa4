// The run video's fragmented MP4 file read back, so that a resumed run can continue it.
//
// RunVideo writes a header (an `ftyp` and a `moov` box), then for each frame a `moof` and
// an `mdat` box (its fragment) and a 24-byte `free` box, its tag: "serfold1" and a 64-bit
// name of the frame's pixels (FrameTag). Players skip `free` boxes. A frame whose tag is
// not in the file was not finished: its fragment may be cut short or missing.
#ifndef SERFOLD_OUTPUTS_MP4_FRAGMENTS_H
#define SERFOLD_OUTPUTS_MP4_FRAGMENTS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "fileio/status.h"

constexpr std::size_t kFrameTagBytes = 24;

// The tag box of a frame named `tag`.
void FrameTagBox(std::uint64_t tag, unsigned char box[kFrameTagBytes]);

// A name for the pixels of `frame` (CV_8UC3, any layout in memory): the CRC-64 (ECMA) of
// its width, height and rows.
std::uint64_t FrameTag(const cv::Mat& frame);

// What a file holds that RunVideo wrote: its header and each finished frame.
struct Mp4Layout {
    std::uint64_t headerEnd = 0;  // the byte after the `moov` box; 0: not such a file
    struct Frame {
        std::uint64_t tag;  // from the frame's tag box
        std::uint64_t end;  // the byte after its tag box
    };
    std::vector<Frame> frames;  // in the file's order
};

// Reads the layout of the first `size` bytes of the file open on `fd` (with pread; only the
// boxes' headers and the tags are read). A file that does not begin with an `ftyp` box and
// a `moov` box has a headerEnd of 0; the frames end before the first box that is cut short
// or is not the next of a fragment and its tag. Fails only when the file cannot be read
// (kFailed with the system's reason).
Status ReadMp4Layout(int fd, std::uint64_t size, Mp4Layout* layout);

#endif
