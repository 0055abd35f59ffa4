/*
 * Maps a codec to its command-line name; a value outside the enum also gives "none".
 */
#include "outputs/video_settings.h"

const char* VideoCodecName(VideoCodec codec) {
    switch (codec) {
        case VideoCodec::kMp4v:
            return "mp4v";
        case VideoCodec::kH264:
            return "h264";
        case VideoCodec::kNone:
            break;
    }
    return "none";
}
