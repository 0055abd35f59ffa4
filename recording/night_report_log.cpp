/*
 * Gathers one card per recording as the run reports it, and writes the cards with run-wide facts
 * to the night's page. A card usually opens in Folded and is completed by Written or Failed, while
 * Resumed and NotProcessed open their own. NewCard grows paths_ and the cards together, so an
 * index means the same recording in both. One thumbnail at a time is written on a second thread,
 * and FinishThumbnail collects it before another starts or a page is written. Write copies the
 * shared RunProducts afresh each time, so a page shows what was noted by then.
 */
#include "recording/night_report_log.h"

#include <ctime>
#include <exception>
#include <utility>

#include "fileio/file_names.h"
#include "outputs/output_paths.h"
#include "outputs/thumbnail.h"

namespace {

// What the header says of the recording.
void FromHeader(const SerHeader& h, const std::vector<std::int64_t>& stamps, ReportCard* card) {
    card->width = h.ImageWidth;
    card->height = h.ImageHeight;
    card->depth = h.PixelDepthPerPlane;
    card->instrument = SerFieldText(h.Instrument);
    card->telescope = SerFieldText(h.Telescope);
    card->observer = SerFieldText(h.Observer);
    // A zero or negative count in the header shows as 0.
    card->framesRead = h.FrameCount > 0 ? h.FrameCount : 0;
    // The header's UTC start, or else the first frame's time.
    card->startTicks = h.DateTime_UTC;
    // An empty ReportTime marks a header time that cannot be shown; with no frame times either,
    // the start becomes 0.
    if (ReportTime(card->startTicks).empty()) card->startTicks = stamps.empty() ? 0 : stamps[0];
    // The end is the last frame's time, so without a trailer it is 0 even when the header gave a
    // start.
    card->endTicks = stamps.empty() ? 0 : stamps.back();
}

}  // namespace

NightReportLog::NightReportLog(const Options& options, const Console& console,
                               TemporaryFiles* temporaries, const RunProducts* products)
    : console_(console),
      temporaries_(temporaries),
      products_(products),
      pageDir_(options.productsDir()),
      nameSuffix_(options.outputs.nameSuffix),
      live_(options.watch),
      started_(std::chrono::steady_clock::now()) {
    report_.directory = options.directory;
    report_.modeText = options.modeText;
    report_.mode = options.mode;
    report_.options = options.optionsText;
    // The page shows the video when its codec is one that browsers play.
    if (options.outputs.video.codec != VideoCodec::kNone)
        report_.videoCodec = VideoCodecName(options.outputs.video.codec);
    // Wall-clock time for display; the run's length comes from started_, a steady clock that
    // changes to the system time do not affect.
    report_.startedUnix = static_cast<std::int64_t>(std::time(nullptr));
}

void NightReportLog::Begin() {
    if (live_) WriteLivePage();
}

// Use the returned reference before another card is added, as growing the list may move the cards.
ReportCard& NightReportLog::NewCard(const std::string& path) {
    paths_.push_back(path);
    report_.cards.emplace_back();
    report_.cards.back().name = FileName(path);
    return report_.cards.back();
}

// The card that the recording at `path` began (folded, not yet written or failed), or a new
// one.
ReportCard& NightReportLog::CardFor(const std::string& path) {
    // Only the last card can be continued. One that already holds an error is closed, so a
    // recording that failed and is tried again gets a second card. Testing for empty first keeps
    // back() valid.
    if (paths_.empty() || paths_.back() != path || !report_.cards.back().error.empty())
        return NewCard(path);
    return report_.cards.back();
}

void NightReportLog::Folded(const OpenedRecording& recording) {
    ReportCard& card = NewCard(recording.path);
    FromHeader(recording.file.header, recording.timestamps, &card);
    const FoldResult& fold = recording.fold;
    card.framesUsed = fold.used;
    card.frames.reserve(fold.frames.size());
    double sum = 0;
    for (const FrameStats& f : fold.frames) {
        card.frames.push_back(ReportFrame{f.mean, f.used});
        if (f.used) sum += f.mean;
    }
    // The mean over used frames only: means 10, 20 and 60 with the last unused give 30 / 2 = 15.
    // With no frame used or none measured the level keeps its default, which also avoids dividing
    // by zero.
    if (fold.used > 0 && !fold.frames.empty()) card.meanLevel = sum / fold.used;
    card.sharpness = recording.sharpness;
}

void NightReportLog::AddFiles(const std::string& path, const cv::Mat& image) {
    // Must come first: pendingPath_ and pendingCard_ still describe the previous thumbnail and are
    // overwritten below.
    FinishThumbnail();
    // The link stays empty until FinishThumbnail has seen the file written.
    report_.cards.back().thumbnail.clear();
    const std::string folder = pageDir_ + "/night_thumbs";
    pendingPath_ = OutputPath(path, "jpg", folder, nameSuffix_);
    // An index rather than a pointer, since cards may be added before the thumbnail is collected.
    pendingCard_ = report_.cards.size() - 1;
    cv::Mat small;
    Status status = MakeDirectories(folder);
    if (status.ok()) status = ShrinkForThumbnail(image, &small);
    if (!status.ok()) {
        // An early failure is put into a future that is ready at once, so FinishThumbnail reports
        // it in the same way as one from the thread.
        std::promise<Thumbnail> failed;
        failed.set_value(Thumbnail{status, {}});
        thumbnail_ = failed.get_future();
        return;
    }
    // The task captures no `this`, only copies: the member path may change while it runs, and the
    // copied cv::Mat shares and keeps alive the shrunk pixels.
    thumbnail_ =
        std::async(std::launch::async, [small, target = pendingPath_, temporaries = temporaries_] {
            Thumbnail t;
            try {
                t.status = WriteThumbnail(small, target, &t.size, temporaries);
            } catch (const std::exception& e) {
                // Left uncaught, the exception would be rethrown by get() in FinishThumbnail, on
                // the run's own thread.
                t.status = Status(StatusCode::kWriteError, e.what());
            }
            return t;
        });
}

void NightReportLog::FinishThumbnail() {
    // Not valid before the first thumbnail and again after get(), so repeated calls do nothing.
    if (!thumbnail_.valid()) return;
    const Thumbnail t = thumbnail_.get();
    ReportCard& card = report_.cards[pendingCard_];
    if (!t.status.ok()) {
        console_.Error(pendingPath_, "cannot write the thumbnail: " + t.status.message());
        return;
    }
    // Relative to the page, which lies in the folder above.
    card.thumbnail = "night_thumbs/" + FileName(pendingPath_);
    card.thumbnailWidth = t.size.width;
    card.thumbnailHeight = t.size.height;
}

void NightReportLog::Written(const OpenedRecording& recording, const WrittenOutputs& outputs) {
    ReportCard& card = CardFor(recording.path);
    // The outputs lie in the page's directory: the output directory, or beside the recording.
    card.png = outputs.png ? FileName(outputs.pngPath) : "";
    card.fits = outputs.fits ? FileName(outputs.fitsPath) : "";
    AddFiles(recording.path, outputs.image);
    // In a watch this waits for the thumbnail just started; otherwise it returns at once and the
    // thumbnail goes on beside the next recording.
    WriteLivePage();
}

void NightReportLog::Resumed(const ResumedRecording& recording) {
    ReportCard& card = NewCard(recording.path);
    card.resumed = true;
    // Without a readable header the size, times and names keep their defaults, and the card still
    // gets its files and thumbnail.
    if (recording.readable) FromHeader(recording.header, recording.timestamps, &card);
    // Its outputs were found up to date: both files are there, from the run that made them.
    card.png = FileName(recording.pngPath);
    card.fits = FileName(recording.fitsPath);
    AddFiles(recording.path, recording.image);
    WriteLivePage();
}

void NightReportLog::Failed(const std::string& path, const Status& status) {
    // Continues the card when the failure came after the fold, and opens one when it came before.
    ReportCard& card = CardFor(path);
    card.error = status.message();
    if (!status.detail().empty()) card.error += ": " + status.detail();
    // An interrupted run writes its page as it ends.
    if (status.code() != StatusCode::kInterrupted) WriteLivePage();
}

// Adds cards without writing the page, so a call to Write has to follow for them to show.
void NightReportLog::NotProcessed(const std::vector<std::string>& paths) {
    for (const std::string& path : paths)
        NewCard(path).notProcessed = true;
}

void NightReportLog::WriteLivePage() {
    if (!live_) return;
    const Status written = Write(true);
    if (!written.ok())
        console_.Error(PagePath(), "cannot write the night report: " + written.message());
}

Status NightReportLog::Write(bool live) {
    // Before the cards are passed on, so that the last thumbnail is linked, or its failure
    // reported, first.
    FinishThumbnail();
    report_.live = live;
    report_.writtenUnix = static_cast<std::int64_t>(std::time(nullptr));
    report_.runSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    report_.nightStack = products_->nightStackPng;
    report_.nightStackFits = products_->nightStackFits;
    report_.keogram = products_->keogram;
    report_.video = products_->video;
    // What the night's products left out, on the cards of those recordings.
    for (std::size_t i = 0; i < report_.cards.size(); ++i) {
        ReportCard& card = report_.cards[i];
        // Write runs many times in a watch and leftOut holds the whole run's entries, so without
        // clearing each page would repeat them.
        card.leftOut.clear();
        for (const LeftOut& l : products_->leftOut) {
            // A failed recording shows its error alone.
            if (l.path == paths_[i] && card.error.empty())
                card.leftOut.push_back(l.product + ": " + l.why);
        }
    }
    return WriteNightReport(PagePath(), report_, temporaries_);
}
