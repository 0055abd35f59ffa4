// What a run with --report gathers for its page, night.html (outputs/night_report.h).
//
// The run fills one NightReportLog as it goes, in run order: FoldRecording hands it each
// recording's frame statistics (with --report the fold measures every frame, in the same
// pass, as for --frame-stats), WriteOutputs its colour image once its outputs are written,
// from which the log writes its thumbnail beside the page, NightSession a resumed
// recording's image read back, and the driver the failure of one that failed. The driver
// writes the page when the run ends, whatever ends it, and with --watch after each recording.
//
// A resumed recording (--resume, --watch) is not folded again, so its frames are not
// measured: its card shows its header's and trailer's times and frame count, its thumbnail
// from the PNG file read back and a note that its frames were not measured again, and the
// plot leaves it out. (Keeping the statistics of earlier runs would take a state file that
// must match every recording's bytes; a resumed watch's page shows only what this run saw.)
//
// The page and its thumbnails go to the night's products directory: the output directory,
// or the recordings' directory; the thumbnails to its folder night_thumbs/, named after the
// recording as its PNG file is (night_thumbs/NAME.jpg), each rewritten when the recording is.
// A thumbnail is shrunk at once from the image, which the next recording overwrites, and
// then encoded and written (forced to the disk, which takes most of its time) on a thread of
// its own while the run goes on with the next recording; its card links it once it is
// written, before the next thumbnail or page.
#ifndef SERFOLD_RECORDING_NIGHT_REPORT_LOG_H
#define SERFOLD_RECORDING_NIGHT_REPORT_LOG_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "fileio/status.h"
#include "fileio/temporary_files.h"
#include "outputs/night_report.h"
#include "recording/fold_frames.h"
#include "ser/ser_format.h"

struct Options;

class NightReportLog {
public:
    // Starts the report of a run with `options` whose page goes to `pageDir`; the run's
    // clock starts now.
    void Begin(const Options& options, std::string pageDir);

    // The card of the recording at `path`, whose frames were folded: its header's facts,
    // the fold's frame statistics and count of frames used, and the trailer's `stamps`
    // (empty when it has none). The card is complete once Written or Failed follows.
    void Folded(const std::string& path, const SerHeader& header, const FoldResult& fold,
                const std::vector<std::int64_t>& stamps);

    // The outputs of the recording at `path` are written and `image` is its colour image as
    // its PNG file shows it: starts its thumbnail and links its PNG and FITS files (those
    // that exist). A thumbnail that cannot be written costs only the thumbnail, after one
    // line on standard error (when the next thumbnail or page waits for it).
    void Written(const std::string& path, const cv::Mat& image, TemporaryFiles* temporaries);

    // The recording at `path` was resumed with `image`, its PNG file read back: its card
    // from its header and trailer (read again; a recording that cannot be read keeps only
    // its name) and its thumbnail.
    void Resumed(const std::string& path, const cv::Mat& image, TemporaryFiles* temporaries);

    // The recording at `path` failed with `status`: the card that it began, or a new one,
    // shows the failure's message (and its detail).
    void Failed(const std::string& path, const Status& status);

    // Waits for the thumbnail being written, then writes the page at PagePath()
    // (atomically). `live`: a watch goes on, and the page reloads itself every minute. Fails
    // with kWriteError and the system's reason.
    Status Write(bool live, TemporaryFiles* temporaries);

    std::string PagePath() const { return pageDir_ + "/night.html"; }
    // The report as it stands.
    const NightReport& report() const { return report_; }

private:
    struct Thumbnail {
        Status status;
        cv::Size size;
    };

    ReportCard& CardFor(const std::string& path);
    void AddFiles(const std::string& path, const cv::Mat& image, TemporaryFiles* temporaries);
    // Waits for the thumbnail being written, if any, and links it on its card.
    void FinishThumbnail();

    NightReport report_;
    std::vector<std::string> paths_;  // the recording of each card, as processed
    std::string pageDir_;
    std::string outputDir_;
    bool nightStack_ = false;
    bool keogram_ = false;
    std::future<Thumbnail> thumbnail_;  // the one being written, for card pendingCard_
    std::size_t pendingCard_ = 0;
    std::string pendingPath_;
    std::chrono::steady_clock::time_point started_;
};

#endif
