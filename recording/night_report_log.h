// What a run with --report gathers for its page, night.html (outputs/night_report.h).
//
// One NightReportLog observes the run's recordings (recording_observer.h) and fills one card
// per recording in run order: from the fold, each recording's frame statistics (with --report
// the fold measures every frame, in the same pass, as for --frame-stats) and, when they were
// measured (--best, --align), its frames' sharpness; from its outputs,
// the files that this run wrote (never what lies on the disk from an earlier run) and its
// colour image, from which the log writes its thumbnail beside the page; from a resumed
// recording, its header, trailer and image read back; from a failure, the failure. The
// driver writes the page when the run ends, whatever ends it; in a watch the log writes it
// also when it begins and after each recording.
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

#include "fileio/console.h"
#include "fileio/status.h"
#include "fileio/temporary_files.h"
#include "outputs/night_report.h"
#include "recording/options.h"
#include "recording/recording_observer.h"
#include "recording/run_products.h"

class NightReportLog : public RecordingObserver {
public:
    // Starts the report of a run with `options` (which outlive it); the run's clock starts
    // now. Lines go to `console`, `temporaries` (when given) lists the temporary files, and
    // `products` tells which of the run's own files exist.
    NightReportLog(const Options& options, const Console& console, TemporaryFiles* temporaries,
                   const RunProducts* products);

    // In a watch, writes the first page, live.
    void Begin();

    // The plot shows every frame's mean.
    bool MeasuresFrames() const override { return true; }
    void Resumed(const ResumedRecording& recording) override;
    void Folded(const OpenedRecording& recording) override;
    void Written(const OpenedRecording& recording, const WrittenOutputs& outputs) override;
    void Failed(const std::string& path, const Status& status) override;

    // The recordings at `paths` were never reached: the run ended first. Each gets a card
    // that says so.
    void NotProcessed(const std::vector<std::string>& paths);

    // Waits for the thumbnail being written, then writes the page at PagePath()
    // (atomically). `live`: a watch goes on, and the page reloads itself every minute. Fails
    // with kWriteError and the system's reason.
    Status Write(bool live);

    std::string PagePath() const { return pageDir_ + "/night.html"; }
    // The report as it stands.
    const NightReport& report() const { return report_; }

private:
    struct Thumbnail {
        Status status;
        cv::Size size;
    };

    ReportCard& NewCard(const std::string& path);
    ReportCard& CardFor(const std::string& path);
    void AddFiles(const std::string& path, const cv::Mat& image);
    // Waits for the thumbnail being written, if any, and links it on its card.
    void FinishThumbnail();
    // In a watch, the page after each recording; a page that cannot be written is reported,
    // and the next one may succeed.
    void WriteLivePage();

    const Console& console_;
    TemporaryFiles* temporaries_;
    const RunProducts* products_;
    NightReport report_;
    std::vector<std::string> paths_;  // the recording of each card, as processed
    std::string pageDir_;
    std::string nameSuffix_;  // the thumbnails are named as the outputs are
    bool live_ = false;
    std::future<Thumbnail> thumbnail_;  // the one being written, for card pendingCard_
    std::size_t pendingCard_ = 0;
    std::string pendingPath_;
    std::chrono::steady_clock::time_point started_;
};

#endif
