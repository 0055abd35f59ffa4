// The run video: one MP4 file that collects one colour frame per recording of a run.
//
// Its frames have the size given at Open (see VideoFrameSize for the codecs' rounding), at
// the settings' frames per second, in fragmented MP4 (mp4_fragments.h): a header, then one
// fragment per frame, each written once its frame is encoded and its writing to the disk
// started at once (the file is forced to the disk at Release), so that a run killed at any
// moment (SIGKILL, an out-of-memory kill) leaves a file that plays every frame finished
// before it. A recording of another size is scaled to fit the frame with its aspect ratio
// kept, centred on black.
//
// The codecs live in the video module (video_module.h), which Open loads with dlopen on
// the video's own thread, so that its libraries load while the run lists its recordings and
// folds the first one. A frame is encoded on that thread while the run goes on with the next
// recording (one frame at most waits), in the order of the Append calls. A module or encoder
// that cannot be had, found out on that thread, is reported on the next call from the run
// (one line, "cannot open the run video: <reason>; it gets no frames") and leaves a run
// without a video: its file is left as it was, and one that Open created is removed.
//
// Continuing a file (VideoSettings::continueFile, for a resumed run): each fragment is
// followed by a small `free` box that names the frame it holds (a CRC-64 of its pixels and
// its size), which players skip. Open keeps the existing file when its header is the one
// this encoder writes, and the frames appended are then compared, in order, with the
// fragments there: a frame already in the file is not encoded again, and at the first one
// that differs, or that the file does not hold whole (a fragment half-written by a kill),
// the file is cut off there and the run's frames are appended from that point. At Release
// the file holds exactly the frames appended, as if it had been written anew.
#ifndef SERFOLD_OUTPUTS_RUN_VIDEO_H
#define SERFOLD_OUTPUTS_RUN_VIDEO_H

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <opencv2/core.hpp>

#include "fileio/console.h"
#include "fileio/status.h"
#include "fileio/unique_fd.h"
#include "outputs/video_settings.h"

// The size of the frames that `codec` encodes for a video of `requested` size, or an empty
// size when the codec cannot encode it. mp4v drops an odd last column and row, as the
// tool's video always did (1 to 8191 becomes 2 to 8190, one pixel none); h264 repeats the
// last column and row instead (up to 16384); both within FFmpeg's limit on a picture's
// area.
cv::Size VideoFrameSize(VideoCodec codec, cv::Size requested);

class RunVideo {
public:
    RunVideo() = default;
    RunVideo(const RunVideo&) = delete;
    RunVideo& operator=(const RunVideo&) = delete;
    ~RunVideo() { Release(); }

    // Opens the video at `path` with frames of `frame` size, finishing one opened before, and
    // starts loading the video module on the video's thread. Returns false, and the video
    // then takes no frames, when the codec is kNone, cannot encode frames of that size, or
    // the file cannot be opened for writing.
    bool Open(const std::string& path, cv::Size frame, const VideoSettings& settings = {});

    bool isOpen() const { return open_; }

    // Appends `colour` (CV_8UC3, or CV_8UC1 whose grey fills the three channels; any size)
    // as the next frame, encoded meanwhile. An image of the video's size is encoded from the
    // caller's own memory, which must not change until Flush or the next Append has returned;
    // another is fitted into a frame of the video's own first. Returns false, taking nothing,
    // when the video is not open or has failed. The same as Prepare, then Commit.
    bool Append(const cv::Mat& colour);

    // Starts encoding `colour` as the next frame (as Append does), but holds it back: the
    // frame goes into the file only at Commit, and never after Discard, so that it can be
    // encoded while the outputs it must follow are still being written. An uncommitted frame
    // is discarded by the next Prepare or Append and by Release. Returns false, taking
    // nothing, when the video is not open or has failed.
    bool Prepare(const cv::Mat& colour);
    void Commit();
    void Discard();

    // Waits for the frame being encoded (a committed one: until it is in the file).
    void Flush();

    // Waits for the frame being encoded and finishes the file; later Appends do nothing.
    void Release();

    // True once a frame could not be encoded or written; that frame and the later ones are
    // missing from the video, and the failure was reported on `console`'s standard error.
    bool failed() const { return failed_; }

    // After Release: true when the video file was made (false when the video was never
    // opened, or no module or encoder could be had for it).
    bool made() const { return made_; }

    // Where a failure of the video is reported; none until set.
    void SetConsole(const Console* console) { console_ = console; }

private:
    enum class Decision { kOpen, kWrite, kDrop };  // what becomes of the frame handed over
    void Work();
    void ReportProblems();
    void Decide(Decision decision);

    std::string path_;
    cv::Size frame_;    // as given at Open: what Append fits images into
    cv::Size encoded_;  // what the codec encodes (VideoFrameSize)
    VideoSettings settings_;
    UniqueFd file_;
    bool created_ = false;  // Open created the file
    bool open_ = false;
    bool made_ = false;
    bool failed_ = false;

    // Between the run and the video's thread, under `mutex_`.
    std::mutex mutex_;
    std::condition_variable changed_;
    cv::Mat pending_;  // the frame handed over; empty once it is done
    Decision decision_ = Decision::kOpen;
    bool frameEncoded_ = false;  // the frame handed over is encoded (its memory is free)
    bool closing_ = false;       // Release asked the thread to finish the file
    std::string openProblem_;    // the module or encoder could not be had
    std::string frameProblem_;   // a frame could not be encoded or written
    bool reportedOpen_ = false;
    const Console* console_ = nullptr;
    std::thread worker_;
};

// The run video's frame for `colour`: the image itself when it has the video's frame size,
// otherwise the image scaled to fit `frame` with its aspect ratio kept, centred on black.
cv::Mat FitVideoFrame(const cv::Mat& colour, cv::Size frame);

#endif
