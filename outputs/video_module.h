// The video module: serfold's own shared object (libserfold-video.so) that encodes the run
// video's frames with FFmpeg's codec library (libavcodec, with libswscale for the colour
// conversion).
//
// The executable does not link FFmpeg: starting a run would then load its libraries (and
// theirs, about a hundred) before main. RunVideo (run_video.h) opens this module with dlopen
// on the video's own thread when the run opens its video, and reaches it only through the
// table of functions below, a narrow C interface that both sides compile from this header.
// The module is the codec and nothing else: it turns frames into packets. The file, its
// fragmented MP4 boxes and where they land are the executable's (mp4_fragments.h), which
// spares the process FFmpeg's container library and the forty libraries more that it loads.
//
// Codecs:
// - kSerfoldVideoMp4v: MPEG-4 Part 2 (four-character code mp4v), every frame an intra frame
//   at a fixed quantiser, so that a frame's bytes depend only on its image; each frame cut
//   into as many slices as the encoder has threads.
// - kSerfoldVideoH264: H.264 by libx264, which every browser plays (see video_module.cpp for
//   its settings).
// Both take frames of blue-green-red bytes, of even size, and convert them to YUV 4:2:0 of
// BT.601, limited range (and say so in the stream), each chroma sample made from the four
// pixels it covers. Each frame gives one packet at once: no frame is held back, so that its
// fragment can be on the disk before the next frame comes.
#ifndef SERFOLD_OUTPUTS_VIDEO_MODULE_H
#define SERFOLD_OUTPUTS_VIDEO_MODULE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The version of this interface; the module's table carries the one it was built with.
#define SERFOLD_VIDEO_MODULE_VERSION 2
// The function that the executable looks up with dlsym.
#define SERFOLD_VIDEO_MODULE_ENTRY "serfold_video_module"

enum SerfoldVideoCodec { kSerfoldVideoMp4v = 0, kSerfoldVideoH264 = 1 };

typedef struct SerfoldVideoSettings {
    int codec;  // a SerfoldVideoCodec
    int width;  // the frame size, even, within the codec's limits
    int height;
    int fps;      // frames per second, 1 to 1000
    int threads;  // the encoder's threads (and slices), 1 to 16
    // The index of the first frame, its time in frames: 0 for a new file, or the number of
    // frames already in the file that this encoder continues (mp4v's frames carry their time).
    int64_t firstFrame;
} SerfoldVideoSettings;

// One encoded frame, valid until the next call on its encoder.
typedef struct SerfoldVideoPacket {
    const uint8_t* data;
    size_t size;
    int keyframe;  // decodes without any other frame
} SerfoldVideoPacket;

typedef struct SerfoldVideoEncoder SerfoldVideoEncoder;

typedef struct SerfoldVideoModule {
    int version;  // SERFOLD_VIDEO_MODULE_VERSION
    // Opens an encoder. Returns null on failure, with the reason in `error` (a string of at
    // most `errorSize` bytes, terminated).
    SerfoldVideoEncoder* (*open)(const SerfoldVideoSettings* settings, char* error,
                                 size_t errorSize);
    // The stream's configuration as an MP4 sample entry holds it, valid while the encoder
    // is open: for h264 an AVCDecoderConfigurationRecord (the `avcC` box's contents, NAL
    // units of 4-byte lengths); for mp4v the decoder-specific information of its `esds`
    // box (the video object layer headers).
    void (*configuration)(const SerfoldVideoEncoder* encoder, const uint8_t** bytes, size_t* size);
    // Encodes one frame, blue-green-red bytes at the settings' size with rows `stride`
    // bytes apart, into `*packet` (for h264, NAL units each after its 4-byte big-endian
    // length). Returns 0, or -1 with the reason in `error`; the encoder is then of no
    // further use.
    int (*encode)(SerfoldVideoEncoder* encoder, const uint8_t* bgr, int stride,
                  SerfoldVideoPacket* packet, char* error, size_t errorSize);
    // Frees the encoder (null does nothing).
    void (*close)(SerfoldVideoEncoder* encoder);
} SerfoldVideoModule;

typedef const SerfoldVideoModule* (*SerfoldVideoModuleEntry)(void);

#ifdef __cplusplus
}
#endif

#endif
