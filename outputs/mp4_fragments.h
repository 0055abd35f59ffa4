// The run video's file: fragmented MP4 (ISO/IEC 14496-12, the H.264 and MPEG-4 Visual
// sample entries of 14496-15 and 14496-14), written box by box, and read back so that a
// resumed run can continue it.
//
// The file is a header, an `ftyp` and a `moov` box that describes one video track and holds
// no samples, then for each frame a fragment, a `moof` and an `mdat` box, and a 24-byte
// `free` box, its tag: "serfold1" and a 64-bit name of the frame's pixels (FrameTag).
// Players skip `free` boxes. Each fragment holds one sample, numbered and timed by the
// frame's index, with its data offset counted from its own `moof`: a fragment's bytes do not
// depend on where it lies, nor on the frames before it. Nothing follows the last fragment,
// so a file cut after any fragment is whole. A frame whose tag is not in the file was not
// finished: its fragment may be cut short or missing.
#ifndef SERFOLD_OUTPUTS_MP4_FRAGMENTS_H
#define SERFOLD_OUTPUTS_MP4_FRAGMENTS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "fileio/status.h"

// The video track that a header describes.
struct Mp4Track {
    int width = 0;  // the frames' size
    int height = 0;
    int fps = 30;
    // The sample entry: `avc1` with an `avcC` box (H.264), or `mp4v` with an `esds` box
    // (MPEG-4 Part 2); `configuration` is that box's record (video_module.h).
    bool h264 = false;
    std::vector<unsigned char> configuration;
};

// The file's header for `track`: its `ftyp` and `moov` boxes.
std::vector<unsigned char> Mp4Header(const Mp4Track& track);

// The boxes of the fragment of frame `index` (from 0) up to its data: the `moof` box and
// the header of the `mdat` box, which `size` bytes of the frame's packet complete.
// `keyframe`: the frame decodes without any other.
std::vector<unsigned char> Mp4FragmentHead(std::uint64_t index, std::size_t size, bool keyframe);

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
