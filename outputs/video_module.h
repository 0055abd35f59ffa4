// The video module: serfold's own shared object (libserfold-video.so) that encodes the run
// video's frames with FFmpeg's libraries and puts them in fragmented MP4.
//
// The executable does not link FFmpeg: starting a run would then load its libraries (and
// theirs) before main. RunVideo (run_video.h) opens this module with dlopen on the video's
// own thread when the run opens its video, and reaches it only through the table of
// functions below, a narrow C interface that both sides compile from this header.
//
// The module is the codec and the container, nothing else. Its bytes go to a callback; the
// caller decides where they land. Each frame becomes one fragment of its own (a `moof` and
// an `mdat` box), written out whole before Append returns, so that a file cut after any
// fragment plays every frame before the cut. The fragments do not depend on their place in
// the file (their data offsets are counted from their own `moof`), so a file can be
// continued after its last whole fragment by a later encoder that starts at that frame.
//
// Codecs:
// - kSerfoldVideoMp4v: MPEG-4 Part 2 (four-character code mp4v), every frame an intra
//   frame at a fixed quantiser, so that a frame's bytes depend only on its image; the frame
//   is cut into as many slices as the encoder has threads.
// - kSerfoldVideoH264: H.264 by libx264 (preset ultrafast, tune zerolatency, CRF 23, one
//   keyframe a second), which every browser plays.
// Both take frames of blue-green-red bytes, of even size, which become YUV 4:2:0 of
// BT.601, limited range (and say so in the stream), each chroma sample made from the four
// pixels it covers.
#ifndef SERFOLD_OUTPUTS_VIDEO_MODULE_H
#define SERFOLD_OUTPUTS_VIDEO_MODULE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The version of this interface; the module's table carries the one it was built with.
#define SERFOLD_VIDEO_MODULE_VERSION 1
// The function that the executable looks up with dlsym.
#define SERFOLD_VIDEO_MODULE_ENTRY "serfold_video_module"

enum SerfoldVideoCodec { kSerfoldVideoMp4v = 0, kSerfoldVideoH264 = 1 };

// Receives `size` bytes of the file in order; returns 0, or an errno value to fail the call
// that wrote them.
typedef int (*SerfoldVideoWrite)(void* opaque, const uint8_t* bytes, int size);

typedef struct SerfoldVideoSettings {
    int codec;  // a SerfoldVideoCodec
    int width;  // the frame size, even, within the codec's limits
    int height;
    int fps;      // frames per second, 1 to 1000
    int threads;  // the encoder's threads (and, for mp4v, slices), 1 to 16
    // The index of the first frame this encoder writes: 0 for a new file, or the number of
    // frames already in the file it continues (the fragments' numbers and times follow on).
    int64_t firstFrame;
    SerfoldVideoWrite write;
    void* opaque;
} SerfoldVideoSettings;

typedef struct SerfoldVideoEncoder SerfoldVideoEncoder;

typedef struct SerfoldVideoModule {
    int version;  // SERFOLD_VIDEO_MODULE_VERSION
    // Opens an encoder and writes the file's header (the `ftyp` and an empty `moov` box)
    // through `settings->write`. Returns null on failure, with the reason in `error` (a
    // string of at most `errorSize` bytes, terminated).
    SerfoldVideoEncoder* (*open)(const SerfoldVideoSettings* settings, char* error,
                                 size_t errorSize);
    // Encodes one frame, blue-green-red bytes at the settings' size with rows `stride`
    // bytes apart, and writes its fragment. Returns 0, or -1 with the reason in `error`;
    // the encoder is then of no further use.
    int (*append)(SerfoldVideoEncoder* encoder, const uint8_t* bgr, int stride, char* error,
                  size_t errorSize);
    // Ends the file: whatever the encoder still holds goes out as fragments (nothing is
    // written after the last fragment, so the file ends as a cut one does). Returns 0 or -1
    // with the reason.
    int (*finish)(SerfoldVideoEncoder* encoder, char* error, size_t errorSize);
    // Frees the encoder, finished or not (null does nothing).
    void (*close)(SerfoldVideoEncoder* encoder);
} SerfoldVideoModule;

typedef const SerfoldVideoModule* (*SerfoldVideoModuleEntry)(void);

#ifdef __cplusplus
}
#endif

#endif
