// How the run video is made: what the command line says of it (run_video.h makes it).
#ifndef SERFOLD_OUTPUTS_VIDEO_SETTINGS_H
#define SERFOLD_OUTPUTS_VIDEO_SETTINGS_H

#include <string>

enum class VideoCodec {
    kMp4v,  // MPEG-4 Part 2, four-character code mp4v: the tool's video as it always was
    kH264,  // H.264 (libx264), which browsers play
    kNone,  // no video file
};

// The name of `codec` on the command line: "mp4v", "h264", "none".
const char* VideoCodecName(VideoCodec codec);

// How the run video is made.
struct VideoSettings {
    VideoCodec codec = VideoCodec::kMp4v;
    int fps = 30;               // frames per second, 1 to 1000
    bool continueFile = false;  // keep the frames of an existing file that are appended again
    // The video module's path; empty: libserfold-video.so where the executable's installed
    // layout or its build tree puts it (module_loader.h).
    std::string module;
};

#endif
