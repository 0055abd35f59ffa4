// libserfold-video.so: the run video's codecs through FFmpeg's libavcodec and libswscale
// (video_module.h). Built as a module of its own, loaded by RunVideo with dlopen.
//
// mp4v: FFmpeg's MPEG-4 Part 2 encoder, intra frames only at the fixed quantiser 3. The
// tool's earlier writer (OpenCV's, at a variable rate with a keyframe every 12 frames) gave
// a PSNR against the colour image of 35.3 dB on a star field at 640 x 480 and 34.7 at
// 4096 x 3000; quantiser 3 gives 35.4 at both (4 gives 35.2, below it), in files 1.1 to 1.2
// times as large. The frame is cut into slices, one per thread (the caller's count; run_video
// gives one: at 4096 x 3000 the first frame took 77 ms on one thread and 190 on two or
// more, later frames 57 against 46 to 54, on the shared machine under load).
//
// h264: libx264 with the preset ultrafast and the tune zerolatency, CRF 23 and a keyframe
// every second: a time-lapse of stills that the run's outputs do not wait for. ultrafast is
// the fastest preset (a 4096 x 3000 frame: 79 ms on one thread, 51 to 61 on 4 to 8, as
// above); zerolatency holds no frame back (no lookahead, no B-frames, the threads cut each
// frame into slices instead of working on several frames), so that each frame's packet,
// and its fragment in the file, comes with the frame; CRF 23 (x264's default) keeps the
// star fields at the earlier writer's PSNR (35.5 dB) in files of 0.95 its size; a keyframe
// a second lets a player seek. ultrafast's stream is of the Constrained Baseline profile,
// which every player decodes.
//
// Both: BGR24 to YUV 4:2:0 by swscale (BT.601, limited range: the matrix that the stream
// then names, each chroma sample filtered from the pixels it covers; OpenCV's
// COLOR_BGR2YUV_I420 takes one pixel of four and loses 2 dB on fine detail).
#include "outputs/video_module.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

namespace {

constexpr int kMp4vQuantiser = 3;
constexpr int kH264Crf = 23;

void SetError(char* error, size_t size, const std::string& text) {
    if (size > 0) std::snprintf(error, size, "%s", text.c_str());
}

std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// The NAL units of an H.264 byte stream (each after a start code 00 00 01 or 00 00 00 01).
std::vector<std::pair<const uint8_t*, size_t>> NalUnits(const uint8_t* p, size_t size) {
    std::vector<std::pair<const uint8_t*, size_t>> units;
    const uint8_t* const end = p + size;
    const auto next = [end](const uint8_t* from) {
        for (; from + 3 <= end; ++from) {
            if (from[0] == 0 && from[1] == 0 && from[2] == 1) return from;
        }
        return end;
    };
    const uint8_t* start = next(p);
    while (start < end) {
        const uint8_t* unit = start + 3;
        const uint8_t* following = next(unit);
        const uint8_t* last = following;
        // The zero byte of a four-byte start code, and any trailing zeros, are not the unit's.
        while (last > unit && last[-1] == 0)
            --last;
        if (last > unit) units.emplace_back(unit, static_cast<size_t>(last - unit));
        start = following;
    }
    return units;
}

void PutLength(std::vector<uint8_t>* out, size_t value, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
        out->push_back(static_cast<uint8_t>(value >> shift));
}

}  // namespace

struct SerfoldVideoEncoder {
    SerfoldVideoSettings settings{};
    AVCodecContext* codec = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    SwsContext* convert = nullptr;
    int64_t next = 0;                  // the next frame's index, its time in frames
    std::vector<uint8_t> config;       // the sample entry's configuration
    std::vector<uint8_t> lengthUnits;  // an h264 packet with lengths for start codes

    ~SerfoldVideoEncoder() {
        sws_freeContext(convert);
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&codec);
    }
};

namespace {

bool OpenCodec(SerfoldVideoEncoder& e, std::string* error) {
    const SerfoldVideoSettings& s = e.settings;
    const bool h264 = s.codec == kSerfoldVideoH264;
    const AVCodec* codec =
        h264 ? avcodec_find_encoder_by_name("libx264") : avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    if (!codec) {
        *error = h264 ? "FFmpeg has no libx264 encoder" : "FFmpeg has no MPEG-4 encoder";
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
    c->colorspace = AVCOL_SPC_SMPTE170M;
    c->color_range = AVCOL_RANGE_MPEG;
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;  // the configuration apart from the frames
    c->thread_count = s.threads;
    c->thread_type = FF_THREAD_SLICE;
    c->max_b_frames = 0;
    AVDictionary* options = nullptr;
    if (h264) {
        c->gop_size = s.fps;
        av_dict_set(&options, "preset", "ultrafast", 0);
        av_dict_set(&options, "tune", "zerolatency", 0);
        av_dict_set_int(&options, "crf", kH264Crf, 0);
    } else {
        c->gop_size = 0;  // intra frames only
        c->flags |= AV_CODEC_FLAG_QSCALE;
        c->global_quality = FF_QP2LAMBDA * kMp4vQuantiser;
    }
    const int opened = avcodec_open2(c, codec, &options);
    av_dict_free(&options);
    if (opened < 0) {
        *error = "cannot open the encoder: " + AvError(opened);
        return false;
    }
    if (!c->extradata || c->extradata_size <= 0) {
        *error = "the encoder gave no stream headers";
        return false;
    }
    if (!h264) {
        e.config.assign(c->extradata, c->extradata + c->extradata_size);
        return true;
    }
    // The AVCDecoderConfigurationRecord from the SPS and PPS of the byte stream's headers.
    std::vector<std::pair<const uint8_t*, size_t>> sps, pps;
    for (const auto& unit : NalUnits(c->extradata, static_cast<size_t>(c->extradata_size))) {
        const int type = unit.first[0] & 0x1f;
        if (type == 7) sps.push_back(unit);
        if (type == 8) pps.push_back(unit);
    }
    if (sps.empty() || pps.empty() || sps[0].second < 4 || sps.size() > 31 || pps.size() > 255) {
        *error = "the encoder's stream headers hold no usable SPS and PPS";
        return false;
    }
    std::vector<uint8_t>& r = e.config;
    const uint8_t* profile = sps[0].first;
    r = {1, profile[1], profile[2], profile[3], 0xfc | 3, static_cast<uint8_t>(0xe0 | sps.size())};
    for (const auto& unit : sps) {
        PutLength(&r, unit.second, 2);
        r.insert(r.end(), unit.first, unit.first + unit.second);
    }
    r.push_back(static_cast<uint8_t>(pps.size()));
    for (const auto& unit : pps) {
        PutLength(&r, unit.second, 2);
        r.insert(r.end(), unit.first, unit.first + unit.second);
    }
    if (profile[1] == 100 || profile[1] == 110 || profile[1] == 122 || profile[1] == 144) {
        // The high profiles' fields: 4:2:0, 8 bits, no SPS extensions.
        r.insert(r.end(), {0xfc | 1, 0xf8, 0xf8, 0});
    }
    return true;
}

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
    // Failures come back as the functions' reasons; the libraries' own lines would only
    // repeat them on standard error.
    av_log_set_level(AV_LOG_QUIET);
    auto* e = new (std::nothrow) SerfoldVideoEncoder;
    if (!e) {
        SetError(error, errorSize, "out of memory");
        return nullptr;
    }
    e->settings = *settings;
    e->next = settings->firstFrame;
    std::string reason;
    e->frame = av_frame_alloc();
    e->packet = av_packet_alloc();
    if (!e->frame || !e->packet) reason = "out of memory";
    if (reason.empty() && OpenCodec(*e, &reason) && OpenConversion(*e, &reason)) return e;
    SetError(error, errorSize, reason);
    delete e;
    return nullptr;
}

void Configuration(const SerfoldVideoEncoder* e, const uint8_t** bytes, size_t* size) {
    *bytes = e->config.data();
    *size = e->config.size();
}

int Encode(SerfoldVideoEncoder* e, const uint8_t* bgr, int stride, SerfoldVideoPacket* packet,
           char* error, size_t errorSize) {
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
    // mp4v's fixed quantiser is taken from each frame; x264 reads none.
    e->frame->quality = e->codec->global_quality;
    av_packet_unref(e->packet);
    made = avcodec_send_frame(e->codec, e->frame);
    if (made >= 0) made = avcodec_receive_packet(e->codec, e->packet);
    if (made == AVERROR(EAGAIN)) {
        SetError(error, errorSize, "the encoder held the frame back");
        return -1;
    }
    if (made < 0) {
        SetError(error, errorSize, "cannot encode the frame: " + AvError(made));
        return -1;
    }
    packet->keyframe = (e->packet->flags & AV_PKT_FLAG_KEY) != 0;
    if (e->settings.codec != kSerfoldVideoH264) {
        packet->data = e->packet->data;
        packet->size = static_cast<size_t>(e->packet->size);
        return 0;
    }
    e->lengthUnits.clear();
    for (const auto& unit : NalUnits(e->packet->data, static_cast<size_t>(e->packet->size))) {
        PutLength(&e->lengthUnits, unit.second, 4);
        e->lengthUnits.insert(e->lengthUnits.end(), unit.first, unit.first + unit.second);
    }
    packet->data = e->lengthUnits.data();
    packet->size = e->lengthUnits.size();
    return 0;
}

void Close(SerfoldVideoEncoder* e) {
    delete e;
}

const SerfoldVideoModule kModule = {SERFOLD_VIDEO_MODULE_VERSION, Open, Configuration, Encode,
                                    Close};

}  // namespace

extern "C" __attribute__((visibility("default"))) const SerfoldVideoModule* serfold_video_module(
    void) {
    return &kModule;
}
