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
#include <vector>

#include <opencv2/imgproc.hpp>

#include "outputs/module_loader.h"
#include "outputs/mp4_fragments.h"
#include "outputs/video_module.h"

namespace {

// The encoders' threads, and mp4v's slices: fixed, so that the video's bytes are the same
// on every machine and at every --threads.
constexpr int kEncoderThreads = 8;

std::string SystemReason(int error) {
    return std::strerror(error);
}

// Where the module's bytes go: the file at the sink's offset, memory (the header of a file
// that may be continued, compared before anything is written), or nowhere (the header of an
// encoder that continues a file).
struct Sink {
    enum class Mode { kFile, kCapture, kDiscard };
    int fd = -1;
    Mode mode = Mode::kFile;
    std::vector<unsigned char> captured;
};

int WriteToSink(void* opaque, const std::uint8_t* bytes, int size) {
    auto* sink = static_cast<Sink*>(opaque);
    if (sink->mode == Sink::Mode::kDiscard) return 0;
    if (sink->mode == Sink::Mode::kCapture) {
        sink->captured.insert(sink->captured.end(), bytes, bytes + size);
        return 0;
    }
    while (size > 0) {
        const ssize_t n = write(sink->fd, bytes, static_cast<std::size_t>(size));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        bytes += n;
        size -= static_cast<int>(n);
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
        : settings_(settings), encoded_(encoded), regular_(IsRegular(fd)) {
        sink_.fd = fd;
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
        // The header goes to memory first: a file is touched only once there is an encoder.
        sink_.mode = Sink::Mode::kCapture;
        std::string problem = OpenEncoder(0);
        if (!problem.empty()) return problem;
        if (settings_.continueFile && regular_) {
            problem = MatchExistingFile();
            if (!problem.empty() || matching_) return problem;
        }
        return WriteHeader();
    }

    // Encodes `frame` (CV_8UC3 of the video's frame size) as the next frame, or only checks
    // it against the file's next frame while the file's frames match. Returns the reason on
    // failure.
    std::string Append(const cv::Mat& frame) {
        cv::Mat shaped = Shape(frame);
        const std::uint64_t tag = FrameTag(shaped);
        if (matching_) {
            if (next_ < layout_.frames.size() && layout_.frames[next_].tag == tag) {
                position_ = layout_.frames[next_++].end;
                return "";
            }
            const std::string problem = CutHere();
            if (!problem.empty()) return problem;
        }
        char error[256] = {};
        if (module_->append(encoder_.get(), shaped.ptr<std::uint8_t>(0),
                            static_cast<int>(shaped.step), error, sizeof error) != 0)
            return error;
        unsigned char box[kFrameTagBytes];
        FrameTagBox(tag, box);
        if (const int failed = WriteToSink(&sink_, box, sizeof box)) return SystemReason(failed);
        ++next_;
        return Sync();
    }

    // Ends the file. Returns the reason on failure.
    std::string Finish() {
        if (matching_) {
            // The file ends with the run's frames: without those it held beyond them, or a
            // last one half-written.
            struct stat st;
            if (fstat(sink_.fd, &st) != 0) return SystemReason(errno);
            if (static_cast<std::uint64_t>(st.st_size) > position_ &&
                ftruncate(sink_.fd, static_cast<off_t>(position_)) != 0)
                return SystemReason(errno);
            return Sync();
        }
        char error[256] = {};
        if (module_->finish(encoder_.get(), error, sizeof error) != 0) return error;
        return Sync();
    }

private:
    static bool IsRegular(int fd) {
        struct stat st;
        return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    }

    std::string OpenEncoder(std::int64_t firstFrame) {
        SerfoldVideoSettings s{};
        s.codec = settings_.codec == VideoCodec::kH264 ? kSerfoldVideoH264 : kSerfoldVideoMp4v;
        s.width = encoded_.width;
        s.height = encoded_.height;
        s.fps = settings_.fps;
        s.threads = kEncoderThreads;
        s.firstFrame = firstFrame;
        s.write = WriteToSink;
        s.opaque = &sink_;
        char error[256] = {};
        encoder_ = Encoder(module_->open(&s, error, sizeof error), EncoderCloser{module_});
        if (!encoder_) return error;
        return "";
    }

    // Starts a new file with the header in memory.
    std::string WriteHeader() {
        if (regular_ && (ftruncate(sink_.fd, 0) != 0 || lseek(sink_.fd, 0, SEEK_SET) != 0))
            return SystemReason(errno);
        sink_.mode = Sink::Mode::kFile;
        if (const int failed =
                WriteToSink(&sink_, sink_.captured.data(), static_cast<int>(sink_.captured.size())))
            return SystemReason(failed);
        sink_.captured.clear();
        return Sync();
    }

    // Compares the existing file's header with the one in memory; when they are the same,
    // the file's frames are kept for the appended frames to be compared with.
    std::string MatchExistingFile() {
        struct stat st;
        if (fstat(sink_.fd, &st) != 0) return SystemReason(errno);
        const Status read =
            ReadMp4Layout(sink_.fd, static_cast<std::uint64_t>(st.st_size), &layout_);
        if (!read.ok()) return read.message();
        if (layout_.headerEnd != sink_.captured.size()) return "";
        std::vector<unsigned char> header(sink_.captured.size());
        const ssize_t got = pread(sink_.fd, header.data(), header.size(), 0);
        if (got < 0) return SystemReason(errno);
        if (static_cast<std::size_t>(got) != header.size() || header != sink_.captured) return "";
        matching_ = true;
        position_ = layout_.headerEnd;
        sink_.captured.clear();
        return "";
    }

    // The frame being appended is not the file's next one: the file ends before it, and an
    // encoder that starts at this frame writes the rest.
    std::string CutHere() {
        matching_ = false;
        if (ftruncate(sink_.fd, static_cast<off_t>(position_)) != 0 ||
            lseek(sink_.fd, static_cast<off_t>(position_), SEEK_SET) < 0)
            return SystemReason(errno);
        sink_.mode = Sink::Mode::kDiscard;
        if (next_ > 0) {
            encoder_.reset();
            const std::string problem = OpenEncoder(static_cast<std::int64_t>(next_));
            if (!problem.empty()) return problem;
        }
        sink_.mode = Sink::Mode::kFile;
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

    // Forces the file's bytes to the disk: a power cut keeps the frames written so far.
    std::string Sync() {
        if (regular_ && fdatasync(sink_.fd) != 0) return SystemReason(errno);
        return "";
    }

    VideoSettings settings_;
    cv::Size encoded_;
    bool regular_;
    Sink sink_;
    const SerfoldVideoModule* module_ = nullptr;
    Encoder encoder_{nullptr, EncoderCloser{nullptr}};
    // Continuing a file: its frames, whether the frames appended so far are its first ones,
    // and the byte after the last of them.
    Mp4Layout layout_;
    bool matching_ = false;
    std::uint64_t position_ = 0;
    std::size_t next_ = 0;  // the frames appended so far
};

}  // namespace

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
    worker_ = std::thread([this] { Work(); });
    return true;
}

void RunVideo::Work() {
    VideoWriter writer(file_.get(), settings_, encoded_);
    std::string problem = writer.Start();
    std::unique_lock<std::mutex> lock(mutex_);
    if (!problem.empty()) openProblem_ = problem;
    for (;;) {
        changed_.wait(lock, [this] { return !pending_.empty() || closing_; });
        if (!pending_.empty()) {
            // The run waits for this frame before it changes the memory behind it.
            const cv::Mat frame = pending_;
            if (openProblem_.empty() && frameProblem_.empty()) {
                lock.unlock();
                problem = writer.Append(frame);
                lock.lock();
                if (!problem.empty()) frameProblem_ = problem;
            }
            pending_.release();
            changed_.notify_all();
            continue;
        }
        if (openProblem_.empty() && frameProblem_.empty()) {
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
        std::fflush(stdout);
        std::fprintf(stderr, "serfold: %s: cannot open the run video: %s; it gets no frames\n",
                     path_.c_str(), open.c_str());
        open_ = false;
    }
    if (!frame.empty()) {
        std::fflush(stdout);
        std::fprintf(stderr, "serfold: %s: cannot append a frame: %s\n", path_.c_str(),
                     frame.c_str());
        failed_ = true;
    }
}

void RunVideo::Flush() {
    if (!worker_.joinable()) return;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return pending_.empty(); });
    }
    ReportProblems();
}

void RunVideo::Append(const cv::Mat& colour) {
    Flush();
    if (!open_ || failed_) return;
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
    changed_.notify_all();
}

void RunVideo::Release() {
    if (!worker_.joinable()) return;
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
