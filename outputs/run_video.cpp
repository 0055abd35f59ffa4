#include "outputs/run_video.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "outputs/module_loader.h"
#include "outputs/mp4_fragments.h"
#include "outputs/video_module.h"

namespace {

// The encoder's threads. mp4v takes one: its slices cost the first frame's encode more
// (each slice thread's memory) than they save on later frames, and the frame is encoded while
// the other outputs are written and the next recording is folded. x264's slice threads cost
// nothing of the kind: one per 1.5 megapixels, 1 to 8 (8 at 4096 x 3000). Either count
// depends on the frame size alone, so that the video's bytes are the same on every machine
// and at every --threads.
int EncoderThreads(VideoCodec codec, cv::Size frame) {
    if (codec != VideoCodec::kH264) return 1;
    const long long pixels = static_cast<long long>(frame.width) * frame.height;
    return static_cast<int>(std::clamp((pixels + 750000) / 1500000, 1LL, 8LL));
}

std::string SystemReason(int error) {
    return std::strerror(error);
}

// Writes all `size` bytes at the file's offset; 0 or the errno of the failure.
int WriteAll(int fd, const unsigned char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

struct EncoderCloser {
    const SerfoldVideoModule* module;
    void operator()(SerfoldVideoEncoder* e) const { module->close(e); }
};
using Encoder = std::unique_ptr<SerfoldVideoEncoder, EncoderCloser>;

// The video's thread's own state: the module, the encoder, and where the file stands.
class VideoWriter {
public:
    VideoWriter(int fd, const VideoSettings& settings, cv::Size encoded)
        : fd_(fd), settings_(settings), encoded_(encoded), regular_(IsRegular(fd)) {
        track_.width = encoded.width;
        track_.height = encoded.height;
        track_.fps = settings.fps;
        track_.h264 = settings.codec == VideoCodec::kH264;
    }

    // Loads the module, opens the encoder and starts the file: anew, or continuing the
    // frames already there. Returns the reason on failure.
    std::string Start() {
        void* entry = nullptr;
        const Status loaded =
            LoadModule("libserfold-video.so", settings_.module, SERFOLD_VIDEO_MODULE_ENTRY, &entry);
        if (!loaded.ok()) return loaded.message();
        module_ = reinterpret_cast<SerfoldVideoModuleEntry>(entry)();
        if (!module_ || module_->version != SERFOLD_VIDEO_MODULE_VERSION)
            return "the video module is of another version than serfold";
        std::string problem = OpenEncoder();
        if (!problem.empty()) return problem;
        header_ = Mp4Header(track_);
        // A file is touched only once there is an encoder.
        if (settings_.continueFile && regular_) {
            problem = MatchExistingFile();
            if (!problem.empty() || matching_) return problem;
        }
        struct stat st;
        if (regular_ && fstat(fd_, &st) == 0 && st.st_size > 0 &&
            (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0))
            return SystemReason(errno);
        if (const int failed = WriteAll(fd_, header_.data(), header_.size()))
            return SystemReason(failed);
        return "";
    }

    // Encodes `frame` (CV_8UC3 of the video's frame size) as the next frame, which Write then
    // writes or Drop forgets; while the file's frames match, only checks it against the
    // file's next frame. Returns the reason on failure.
    std::string Encode(const cv::Mat& frame) {
        const cv::Mat shaped = Shape(frame);
        tag_ = FrameTag(shaped);
        if (matching_ && next_ < layout_.frames.size() && layout_.frames[next_].tag == tag_) {
            held_ = Held::kInFile;
            return "";
        }
        // A frame after frames that were not encoded here, or after one that was dropped,
        // needs an encoder that starts afresh at it (its first frame a keyframe).
        if ((matching_ && next_ > 0) || reopen_) {
            encoder_.reset();
            const std::string problem = OpenEncoder();
            if (!problem.empty()) return problem;
            reopen_ = false;
        }
        char error[256] = {};
        if (module_->encode(encoder_.get(), shaped.ptr<std::uint8_t>(0),
                            static_cast<int>(shaped.step), &packet_, error, sizeof error) != 0)
            return error;
        held_ = Held::kEncoded;
        return "";
    }

    // Writes the frame that Encode made: its fragment and its tag (a frame already in the
    // file is passed over; the first that is not cuts the file off before it). Returns the
    // reason on failure.
    std::string Write() {
        const Held held = std::exchange(held_, Held::kNone);
        if (held == Held::kInFile) {
            position_ = layout_.frames[next_++].end;
            return "";
        }
        if (matching_) {
            matching_ = false;
            dirty_ = true;
            if (ftruncate(fd_, static_cast<off_t>(position_)) != 0 ||
                lseek(fd_, static_cast<off_t>(position_), SEEK_SET) < 0)
                return SystemReason(errno);
        }
        const std::vector<unsigned char> head =
            Mp4FragmentHead(next_, packet_.size, packet_.keyframe != 0);
        unsigned char box[kFrameTagBytes];
        FrameTagBox(tag_, box);
        int failed = WriteAll(fd_, head.data(), head.size());
        if (!failed) failed = WriteAll(fd_, packet_.data, packet_.size);
        if (!failed) failed = WriteAll(fd_, box, sizeof box);
        dirty_ = true;
        if (failed) return SystemReason(failed);
        // The fragment goes to the disk now, without waiting for it: a kill after this point
        // keeps it in any case, a power cut all but the last moments' fragments (which a
        // resumed run appends again from the PNG files).
        if (regular_) sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
        ++next_;
        return "";
    }

    // Forgets the frame that Encode made; the encoder, which holds it, is not used again.
    void Drop() {
        if (std::exchange(held_, Held::kNone) == Held::kEncoded) reopen_ = true;
    }

    // Ends the file: nothing follows the last fragment, except that a continued file loses
    // what it held beyond the run's frames; a file with new frames is forced to the disk.
    // Returns the reason on failure.
    std::string Finish() {
        if (matching_) {
            struct stat st;
            if (fstat(fd_, &st) != 0) return SystemReason(errno);
            if (static_cast<std::uint64_t>(st.st_size) > position_) {
                if (ftruncate(fd_, static_cast<off_t>(position_)) != 0) return SystemReason(errno);
                dirty_ = true;
            }
        }
        if (dirty_ && regular_ && fdatasync(fd_) != 0) return SystemReason(errno);
        return "";
    }

private:
    static bool IsRegular(int fd) {
        struct stat st;
        return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    }

    std::string OpenEncoder() {
        SerfoldVideoSettings s{};
        s.codec = track_.h264 ? kSerfoldVideoH264 : kSerfoldVideoMp4v;
        s.width = encoded_.width;
        s.height = encoded_.height;
        s.fps = settings_.fps;
        s.threads = EncoderThreads(settings_.codec, encoded_);
        s.firstFrame = static_cast<std::int64_t>(next_);
        char error[256] = {};
        encoder_ = Encoder(module_->open(&s, error, sizeof error), EncoderCloser{module_});
        if (!encoder_) return error;
        const std::uint8_t* bytes = nullptr;
        std::size_t size = 0;
        module_->configuration(encoder_.get(), &bytes, &size);
        const std::vector<unsigned char> configuration(bytes, bytes + size);
        // An encoder opened anew after a cut must describe its stream as the header does.
        if (!track_.configuration.empty() && configuration != track_.configuration)
            return "the encoder's stream headers changed";
        track_.configuration = configuration;
        return "";
    }

    // Compares the existing file's header with this encoder's; when they are the same, the
    // file's frames are kept for the appended frames to be compared with.
    std::string MatchExistingFile() {
        struct stat st;
        if (fstat(fd_, &st) != 0) return SystemReason(errno);
        const Status read = ReadMp4Layout(fd_, static_cast<std::uint64_t>(st.st_size), &layout_);
        if (!read.ok()) return read.message();
        if (layout_.headerEnd != header_.size()) return "";
        std::vector<unsigned char> header(header_.size());
        const ssize_t got = pread(fd_, header.data(), header.size(), 0);
        if (got < 0) return SystemReason(errno);
        if (static_cast<std::size_t>(got) != header.size() || header != header_) return "";
        matching_ = true;
        position_ = layout_.headerEnd;
        return "";
    }

    // The frame's size as the codec takes it: an odd last column and row dropped (mp4v) or
    // repeated (h264).
    cv::Mat Shape(const cv::Mat& frame) const {
        if (frame.size() == encoded_) return frame;
        const int width = std::min(frame.cols, encoded_.width);
        const int height = std::min(frame.rows, encoded_.height);
        const cv::Mat kept = frame(cv::Rect(0, 0, width, height));
        if (kept.size() == encoded_) return kept;
        cv::Mat padded;
        cv::copyMakeBorder(kept, padded, 0, encoded_.height - height, 0, encoded_.width - width,
                           cv::BORDER_REPLICATE);
        return padded;
    }

    int fd_;
    VideoSettings settings_;
    cv::Size encoded_;
    bool regular_;
    Mp4Track track_;
    std::vector<unsigned char> header_;
    const SerfoldVideoModule* module_ = nullptr;
    Encoder encoder_{nullptr, EncoderCloser{nullptr}};
    // Continuing a file: its frames, whether the frames appended so far are its first ones,
    // and the byte after the last of them.
    Mp4Layout layout_;
    bool matching_ = false;
    std::uint64_t position_ = 0;
    std::size_t next_ = 0;  // the frames appended so far
    bool dirty_ = false;    // bytes written or cut since the file was opened
    // The frame between Encode and Write: its packet (the module's memory, valid until the
    // encoder's next call) and its tag, or its place in the file.
    enum class Held { kNone, kEncoded, kInFile };
    Held held_ = Held::kNone;
    SerfoldVideoPacket packet_{};
    std::uint64_t tag_ = 0;
    bool reopen_ = false;  // the encoder holds a frame that was dropped
};

}  // namespace

cv::Size VideoFrameSize(VideoCodec codec, cv::Size requested) {
    cv::Size size;
    int limit = 0;
    if (codec == VideoCodec::kMp4v) {
        size = cv::Size(requested.width & ~1, requested.height & ~1);
        limit = 8190;  // MPEG-4 Part 2's 13-bit sizes, as FFmpeg's encoder takes them
    } else if (codec == VideoCodec::kH264) {
        size = cv::Size((requested.width + 1) & ~1, (requested.height + 1) & ~1);
        limit = 16384;  // libx264's largest side
    } else {
        return cv::Size();
    }
    // FFmpeg refuses a picture whose area with a margin of 128 does not fit its limit.
    const long long area = (static_cast<long long>(size.width) + 128) * (size.height + 128);
    if (size.width < 2 || size.height < 2 || size.width > limit || size.height > limit ||
        area >= INT_MAX / 8)
        return cv::Size();
    return size;
}

bool RunVideo::Open(const std::string& path, cv::Size frame, const VideoSettings& settings) {
    Release();
    failed_ = false;
    path_ = path;
    frame_ = frame;
    settings_ = settings;
    encoded_ = VideoFrameSize(settings.codec, frame);
    if (encoded_.empty() || settings.fps < 1 || settings.fps > 1000) return false;
    // An existing file is kept until the video's thread knows what to do with it; one that
    // this call creates is removed again when no encoder can be had.
    const int access = (settings.continueFile ? O_RDWR : O_WRONLY) | O_CLOEXEC | O_NONBLOCK;
    created_ = false;
    file_ = UniqueFd(open(path.c_str(), access | O_CREAT | O_EXCL, 0666));
    if (file_) {
        created_ = true;
    } else if (errno == EEXIST) {
        // An existing file, or a symbolic link (whose target may still have to be made).
        file_ = UniqueFd(open(path.c_str(), access | O_CREAT, 0666));
    }
    if (!file_) return false;
    // Writes block as usual (O_NONBLOCK only kept the open from waiting on a FIFO's reader).
    fcntl(file_.get(), F_SETFL, fcntl(file_.get(), F_GETFL) & ~O_NONBLOCK);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.release();
        closing_ = false;
        openProblem_.clear();
        frameProblem_.clear();
        reportedOpen_ = false;
    }
    open_ = true;
    made_ = false;
    worker_ = std::thread([this] { Work(); });
    return true;
}

void RunVideo::Work() {
    VideoWriter writer(file_.get(), settings_, encoded_);
    std::string problem = writer.Start();
    std::unique_lock<std::mutex> lock(mutex_);
    if (!problem.empty()) openProblem_ = problem;
    const auto working = [this] { return openProblem_.empty() && frameProblem_.empty(); };
    for (;;) {
        changed_.wait(lock, [this] { return !pending_.empty() || closing_; });
        if (!pending_.empty()) {
            // The run waits for this frame before it changes the memory behind it.
            const cv::Mat frame = pending_;
            if (working()) {
                lock.unlock();
                problem = writer.Encode(frame);
                lock.lock();
                if (!problem.empty()) frameProblem_ = problem;
            }
            frameEncoded_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return decision_ != Decision::kOpen; });
            if (decision_ == Decision::kWrite && working()) {
                lock.unlock();
                problem = writer.Write();
                lock.lock();
                if (!problem.empty()) frameProblem_ = problem;
            } else {
                writer.Drop();
            }
            pending_.release();
            changed_.notify_all();
            continue;
        }
        if (working()) {
            lock.unlock();
            problem = writer.Finish();
            lock.lock();
            if (!problem.empty()) frameProblem_ = problem;
        }
        return;
    }
}

void RunVideo::ReportProblems() {
    std::string open, frame;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!reportedOpen_) open = openProblem_;
        if (!failed_) frame = frameProblem_;
        if (!open.empty()) reportedOpen_ = true;
    }
    if (!open.empty()) {
        if (console_)
            console_->Error(path_, "cannot open the run video: " + open + "; it gets no frames");
        open_ = false;
    }
    if (!frame.empty()) {
        if (console_) console_->Error(path_, "cannot append a frame: " + frame);
        failed_ = true;
    }
}

void RunVideo::Flush() {
    if (!worker_.joinable()) return;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] {
            return pending_.empty() || (decision_ == Decision::kOpen && frameEncoded_);
        });
    }
    ReportProblems();
}

void RunVideo::Decide(Decision decision) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_.empty() || decision_ != Decision::kOpen) return;
    decision_ = decision;
    changed_.notify_all();
}

bool RunVideo::Prepare(const cv::Mat& colour) {
    Discard();
    Flush();
    if (!open_ || failed_) return false;
    cv::Mat frame;
    if (colour.channels() == 1) {
        // The video's frames are colour: a grey image's grey in each channel.
        cv::cvtColor(colour, frame, cv::COLOR_GRAY2BGR);
        if (frame.size() != frame_) frame = FitVideoFrame(frame, frame_);
    } else if (colour.size() == frame_) {
        frame = colour;  // shares the caller's memory until the frame is encoded
    } else {
        frame = FitVideoFrame(colour, frame_);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ = frame;
    decision_ = Decision::kOpen;
    frameEncoded_ = false;
    changed_.notify_all();
    return true;
}

bool RunVideo::Append(const cv::Mat& colour) {
    const bool taken = Prepare(colour);
    Commit();
    return taken;
}

void RunVideo::Commit() {
    Decide(Decision::kWrite);
}

void RunVideo::Discard() {
    Decide(Decision::kDrop);
}

void RunVideo::Release() {
    if (!worker_.joinable()) return;
    Discard();
    Flush();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
        changed_.notify_all();
    }
    worker_.join();
    ReportProblems();
    file_.Close();
    bool noVideo;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        noVideo = !openProblem_.empty();
    }
    if (noVideo && created_) unlink(path_.c_str());
    made_ = !noVideo;
    open_ = false;
}

cv::Mat FitVideoFrame(const cv::Mat& colour, cv::Size frame) {
    if (colour.size() == frame) return colour;
    const double scale = std::min(static_cast<double>(frame.width) / colour.cols,
                                  static_cast<double>(frame.height) / colour.rows);
    const cv::Size fitted(
        std::clamp(static_cast<int>(std::lround(colour.cols * scale)), 1, frame.width),
        std::clamp(static_cast<int>(std::lround(colour.rows * scale)), 1, frame.height));
    cv::Mat out(frame, colour.type(), cv::Scalar::all(0));
    cv::Mat inner = out(cv::Rect((frame.width - fitted.width) / 2,
                                 (frame.height - fitted.height) / 2, fitted.width, fitted.height));
    cv::resize(colour, inner, fitted, 0, 0, scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
    return out;
}
