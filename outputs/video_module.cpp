// libserfold-video.so: the run video's codecs and container, through FFmpeg's libraries
// (video_module.h). Built as a module of its own, loaded by RunVideo with dlopen.
//
// The MP4 muxer writes fragmented MP4: an empty `moov` at the start (empty_moov), a fragment
// cut by the caller after each frame (frag_custom), data offsets counted from each `moof`
// (default_base_moof), and no index after the last fragment (skip_trailer), which would
// have to be rewritten whenever the file is continued. The output has no seek function:
// every byte goes out once, in order, through the caller's write callback.
#include "outputs/video_module.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace {

// mp4v's fixed quantiser: 3 of 1 (best) to 31, at least the quality of the variable rate
// that the tool's earlier writer chose on its frames (the frame quality test measures it).
constexpr int kMp4vQuantiser = 3;
constexpr int kH264Crf = 23;
constexpr int kAvioBuffer = 1 << 16;

void SetError(char* error, size_t size, const std::string& text) {
    if (size == 0) return;
    std::snprintf(error, size, "%s", text.c_str());
}

std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

}  // namespace

struct SerfoldVideoEncoder {
    SerfoldVideoSettings settings{};
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVStream* stream = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    SwsContext* convert = nullptr;        // BGR24 to the encoder's YUV 4:2:0
    unsigned char* avioBuffer = nullptr;  // owned by format->pb once that exists
    int64_t next = 0;                     // the next frame's index (its time in frames)
    int writeError = 0;                   // the callback's errno, when it failed

    ~SerfoldVideoEncoder() {
        sws_freeContext(convert);
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&codec);
        if (format) {
            if (format->pb) {
                av_freep(&format->pb->buffer);
                avio_context_free(&format->pb);
            }
            avformat_free_context(format);
        }
        av_free(avioBuffer);
    }
};

namespace {

int WritePacket(void* opaque, uint8_t* bytes, int size) {
    auto* e = static_cast<SerfoldVideoEncoder*>(opaque);
    const int failed = e->settings.write(e->settings.opaque, bytes, size);
    if (failed == 0) return size;
    e->writeError = failed;
    return AVERROR(failed);
}

// The reason for a failed libav call `what` with `code`; the write callback's own error
// when it is the cause.
std::string Reason(const SerfoldVideoEncoder& e, const char* what, int code) {
    if (e.writeError != 0) return std::strerror(e.writeError);
    return std::string(what) + ": " + AvError(code);
}

bool OpenCodec(SerfoldVideoEncoder& e, std::string* error) {
    const SerfoldVideoSettings& s = e.settings;
    const AVCodec* codec = s.codec == kSerfoldVideoH264 ? avcodec_find_encoder_by_name("libx264")
                                                        : avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    if (!codec) {
        *error = s.codec == kSerfoldVideoH264 ? "FFmpeg has no libx264 encoder"
                                              : "FFmpeg has no MPEG-4 encoder";
        return false;
    }
    e.codec = avcodec_alloc_context3(codec);
    if (!e.codec) {
        *error = "out of memory";
        return false;
    }
    AVCodecContext* c = e.codec;
    c->width = s.width;
    c->height = s.height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, s.fps};
    c->framerate = AVRational{s.fps, 1};
    c->sample_aspect_ratio = AVRational{1, 1};
    // The frames are converted to BT.601 of limited range (OpenConversion); a player told
    // nothing would take BT.709 for frames of high definition.
    c->colorspace = AVCOL_SPC_SMPTE170M;
    c->color_range = AVCOL_RANGE_MPEG;
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;  // the `moov` carries the stream's headers
    c->thread_count = s.threads;
    c->max_b_frames = 0;  // each frame's packet comes out at once, for its own fragment
    int opened = 0;
    if (s.codec == kSerfoldVideoH264) {
        // A still per frame that the run's outputs do not wait for: the fastest preset, no
        // lookahead or frame threads (zerolatency: the packet comes out with its frame, and
        // the threads cut the frame into slices), and a keyframe every second for seeking.
        c->gop_size = s.fps;
        c->thread_type = FF_THREAD_SLICE;
        AVDictionary* options = nullptr;
        av_dict_set(&options, "preset", "ultrafast", 0);
        av_dict_set(&options, "tune", "zerolatency", 0);
        av_dict_set_int(&options, "crf", kH264Crf, 0);
        opened = avcodec_open2(c, codec, &options);
        av_dict_free(&options);
    } else {
        c->codec_tag = MKTAG('m', 'p', '4', 'v');
        c->gop_size = 0;  // intra only
        c->thread_type = FF_THREAD_SLICE;
        c->flags |= AV_CODEC_FLAG_QSCALE;
        c->global_quality = FF_QP2LAMBDA * kMp4vQuantiser;
        opened = avcodec_open2(c, codec, nullptr);
    }
    if (opened < 0) {
        *error = std::string("cannot open the encoder: ") + AvError(opened);
        return false;
    }
    return true;
}

bool OpenMuxer(SerfoldVideoEncoder& e, std::string* error) {
    int made = avformat_alloc_output_context2(&e.format, nullptr, "mp4", nullptr);
    if (made < 0 || !e.format) {
        *error = "no MP4 muxer: " + AvError(made);
        return false;
    }
    e.avioBuffer = static_cast<unsigned char*>(av_malloc(kAvioBuffer));
    if (!e.avioBuffer) {
        *error = "out of memory";
        return false;
    }
    e.format->pb =
        avio_alloc_context(e.avioBuffer, kAvioBuffer, 1, &e, nullptr, WritePacket, nullptr);
    if (!e.format->pb) {
        *error = "out of memory";
        return false;
    }
    e.avioBuffer = nullptr;  // the context owns it now
    e.stream = avformat_new_stream(e.format, nullptr);
    if (!e.stream) {
        *error = "out of memory";
        return false;
    }
    e.stream->time_base = e.codec->time_base;
    e.stream->avg_frame_rate = e.codec->framerate;
    made = avcodec_parameters_from_context(e.stream->codecpar, e.codec);
    if (made < 0) {
        *error = "codec parameters: " + AvError(made);
        return false;
    }
    AVDictionary* options = nullptr;
    // The fragments' numbers and times are the frames' own (frag_discont without an edit
    // list: each time from the frame's own timestamp), so that a continued file goes on
    // where it stopped, and a new file and a continued one have the same header.
    av_dict_set(&options, "movflags",
                "empty_moov+frag_custom+default_base_moof+skip_trailer+frag_discont", 0);
    av_dict_set_int(&options, "use_editlist", 0, 0);
    av_dict_set(&options, "avoid_negative_ts", "disabled", 0);
    av_dict_set_int(&options, "fragment_index", e.settings.firstFrame + 1, 0);
    made = avformat_write_header(e.format, &options);
    av_dict_free(&options);
    if (made < 0) {
        *error = Reason(e, "cannot write the header", made);
        return false;
    }
    avio_flush(e.format->pb);
    if (e.writeError != 0) {
        *error = std::strerror(e.writeError);
        return false;
    }
    return true;
}

// Muxes every packet the encoder has ready, each cut into a fragment of its own.
int DrainPackets(SerfoldVideoEncoder& e, std::string* error) {
    for (;;) {
        int got = avcodec_receive_packet(e.codec, e.packet);
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return 0;
        if (got < 0) {
            *error = "cannot encode the frame: " + AvError(got);
            return -1;
        }
        e.packet->stream_index = e.stream->index;
        e.packet->duration = 1;
        av_packet_rescale_ts(e.packet, e.codec->time_base, e.stream->time_base);
        got = av_write_frame(e.format, e.packet);
        av_packet_unref(e.packet);
        if (got >= 0) got = av_write_frame(e.format, nullptr);  // cut the fragment here
        if (got >= 0) avio_flush(e.format->pb);
        if (got < 0 || e.writeError != 0 || e.format->pb->error < 0) {
            *error = Reason(e, "cannot write the frame", got < 0 ? got : e.format->pb->error);
            return -1;
        }
    }
}

// The conversion of each frame from BGR24 to YUV 4:2:0 of BT.601, limited range, each
// chroma sample from the four pixels it covers (swscale's default filter).
bool OpenConversion(SerfoldVideoEncoder& e, std::string* error) {
    const SerfoldVideoSettings& s = e.settings;
    e.convert = sws_getContext(s.width, s.height, AV_PIX_FMT_BGR24, s.width, s.height,
                               AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
    e.frame->format = AV_PIX_FMT_YUV420P;
    e.frame->width = s.width;
    e.frame->height = s.height;
    const int made = e.convert ? av_frame_get_buffer(e.frame, 0) : AVERROR(ENOMEM);
    if (made < 0) {
        *error = "cannot set up the colour conversion: " + AvError(made);
        return false;
    }
    return true;
}

SerfoldVideoEncoder* Open(const SerfoldVideoSettings* settings, char* error, size_t errorSize) {
    auto* e = new (std::nothrow) SerfoldVideoEncoder;
    if (!e) {
        SetError(error, errorSize, "out of memory");
        return nullptr;
    }
    // Failures come back as the functions' reasons; the libraries' own lines would only
    // repeat them on standard error.
    av_log_set_level(AV_LOG_QUIET);
    e->settings = *settings;
    e->next = settings->firstFrame;
    std::string reason;
    e->frame = av_frame_alloc();
    e->packet = av_packet_alloc();
    if (!e->frame || !e->packet) reason = "out of memory";
    if (reason.empty() && OpenCodec(*e, &reason) && OpenMuxer(*e, &reason) &&
        OpenConversion(*e, &reason))
        return e;
    SetError(error, errorSize, reason);
    delete e;
    return nullptr;
}

int Append(SerfoldVideoEncoder* e, const uint8_t* bgr, int stride, char* error, size_t errorSize) {
    // The encoder may still hold the last frame's planes as a reference; it gets new ones.
    int made = av_frame_make_writable(e->frame);
    if (made < 0) {
        SetError(error, errorSize, "cannot convert the frame: " + AvError(made));
        return -1;
    }
    const uint8_t* const source[1] = {bgr};
    const int strides[1] = {stride};
    sws_scale(e->convert, source, strides, 0, e->settings.height, e->frame->data,
              e->frame->linesize);
    e->frame->pts = e->next++;
    e->frame->pict_type = AV_PICTURE_TYPE_NONE;
    // A fixed quantiser is taken from each frame (mp4v); x264 reads none.
    e->frame->quality = e->codec->global_quality;
    const int sent = avcodec_send_frame(e->codec, e->frame);
    if (sent < 0) {
        SetError(error, errorSize, "cannot encode the frame: " + AvError(sent));
        return -1;
    }
    std::string reason;
    if (DrainPackets(*e, &reason) != 0) {
        SetError(error, errorSize, reason);
        return -1;
    }
    return 0;
}

int Finish(SerfoldVideoEncoder* e, char* error, size_t errorSize) {
    std::string reason;
    const int sent = avcodec_send_frame(e->codec, nullptr);
    if (sent < 0 && sent != AVERROR_EOF) {
        SetError(error, errorSize, "cannot end the stream: " + AvError(sent));
        return -1;
    }
    if (DrainPackets(*e, &reason) != 0) {
        SetError(error, errorSize, reason);
        return -1;
    }
    const int ended = av_write_trailer(e->format);
    avio_flush(e->format->pb);
    if (ended < 0 || e->writeError != 0) {
        SetError(error, errorSize, Reason(*e, "cannot end the file", ended));
        return -1;
    }
    return 0;
}

void Close(SerfoldVideoEncoder* e) {
    delete e;
}

const SerfoldVideoModule kModule = {SERFOLD_VIDEO_MODULE_VERSION, Open, Append, Finish, Close};

}  // namespace

extern "C" __attribute__((visibility("default"))) const SerfoldVideoModule* serfold_video_module(
    void) {
    return &kModule;
}
