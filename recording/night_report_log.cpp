#include "recording/night_report_log.h"

#include <cstdio>
#include <ctime>
#include <exception>
#include <utility>

#include "outputs/output_paths.h"
#include "outputs/resumed_outputs.h"
#include "outputs/thumbnail.h"
#include "recording/run.h"
#include "ser/ser_file.h"

namespace {

std::string FileName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsFile(const std::string& path) {
    const FileStamp stamp = StampOf(path);
    return stamp.exists && stamp.regular;
}

// What the header says of the recording.
void FromHeader(const SerHeader& h, const std::vector<std::int64_t>& stamps, ReportCard* card) {
    card->width = h.ImageWidth;
    card->height = h.ImageHeight;
    card->depth = h.PixelDepthPerPlane;
    card->instrument = SerFieldText(h.Instrument);
    card->telescope = SerFieldText(h.Telescope);
    card->observer = SerFieldText(h.Observer);
    card->framesRead = h.FrameCount > 0 ? h.FrameCount : 0;
    // The header's UTC start, or else the first frame's time.
    card->startTicks = h.DateTime_UTC;
    if (ReportTime(card->startTicks).empty()) card->startTicks = stamps.empty() ? 0 : stamps[0];
    card->endTicks = stamps.empty() ? 0 : stamps.back();
}

}  // namespace

void NightReportLog::Begin(const Options& options, std::string pageDir) {
    pageDir_ = std::move(pageDir);
    outputDir_ = options.outputs.outputDir;
    nightStack_ = options.nightStack;
    keogram_ = options.keogram;
    report_ = NightReport();
    report_.directory = options.directory;
    report_.modeText = options.modeText;
    report_.mode = options.mode;
    report_.options = options.optionsText;
    // The page shows the video when its codec is one that browsers play.
    if (options.outputs.video.codec != VideoCodec::kNone)
        report_.videoCodec = VideoCodecName(options.outputs.video.codec);
    report_.startedUnix = static_cast<std::int64_t>(std::time(nullptr));
    paths_.clear();
    started_ = std::chrono::steady_clock::now();
}

ReportCard& NightReportLog::CardFor(const std::string& path) {
    if (paths_.empty() || paths_.back() != path || !report_.cards.back().error.empty()) {
        paths_.push_back(path);
        report_.cards.emplace_back();
        report_.cards.back().name = FileName(path);
    }
    return report_.cards.back();
}

void NightReportLog::Folded(const std::string& path, const SerHeader& header,
                            const FoldResult& fold, const std::vector<std::int64_t>& stamps) {
    paths_.push_back(path);
    report_.cards.emplace_back();
    ReportCard& card = report_.cards.back();
    card.name = FileName(path);
    FromHeader(header, stamps, &card);
    card.framesUsed = fold.used;
    card.frames.reserve(fold.frames.size());
    double sum = 0;
    for (const FrameStats& f : fold.frames) {
        card.frames.push_back(ReportFrame{f.mean, f.used});
        if (f.used) sum += f.mean;
    }
    if (fold.used > 0 && !fold.frames.empty()) card.meanLevel = sum / fold.used;
}

void NightReportLog::AddFiles(const std::string& path, const cv::Mat& image,
                              TemporaryFiles* temporaries) {
    FinishThumbnail();
    ReportCard& card = report_.cards.back();
    const std::string png = OutputPath(path, "png", outputDir_);
    const std::string fits = OutputPath(path, "fts", outputDir_);
    // The outputs lie in the page's directory: the output directory, or beside the recording.
    card.png = IsFile(png) ? FileName(png) : "";
    card.fits = IsFile(fits) ? FileName(fits) : "";
    card.thumbnail.clear();

    const std::string folder = pageDir_ + "/night_thumbs";
    pendingPath_ = OutputPath(path, "jpg", folder);
    pendingCard_ = report_.cards.size() - 1;
    cv::Mat small;
    Status status = MakeDirectories(folder);
    if (status.ok()) status = ShrinkForThumbnail(image, &small);
    if (!status.ok()) {
        std::promise<Thumbnail> failed;
        failed.set_value(Thumbnail{status, {}});
        thumbnail_ = failed.get_future();
        return;
    }
    thumbnail_ = std::async(std::launch::async, [small, target = pendingPath_, temporaries] {
        Thumbnail t;
        try {
            t.status = WriteThumbnail(small, target, &t.size, temporaries);
        } catch (const std::exception& e) {
            t.status = Status(StatusCode::kWriteError, e.what());
        }
        return t;
    });
}

void NightReportLog::FinishThumbnail() {
    if (!thumbnail_.valid()) return;
    const Thumbnail t = thumbnail_.get();
    ReportCard& card = report_.cards[pendingCard_];
    if (!t.status.ok()) {
        std::fflush(stdout);
        std::fprintf(stderr, "serfold: %s: cannot write the thumbnail: %s\n", pendingPath_.c_str(),
                     t.status.message().c_str());
        return;
    }
    card.thumbnail = "night_thumbs/" + FileName(pendingPath_);
    card.thumbnailWidth = t.size.width;
    card.thumbnailHeight = t.size.height;
}

void NightReportLog::Written(const std::string& path, const cv::Mat& image,
                             TemporaryFiles* temporaries) {
    CardFor(path);
    AddFiles(path, image, temporaries);
}

void NightReportLog::Resumed(const std::string& path, const cv::Mat& image,
                             TemporaryFiles* temporaries) {
    paths_.push_back(path);
    report_.cards.emplace_back();
    ReportCard& card = report_.cards.back();
    card.name = FileName(path);
    card.resumed = true;
    SerFile file;
    if (OpenSerFile(path, &file).ok()) {
        std::vector<std::int64_t> stamps;
        if (!HasSerTrailer(file) || !ReadSerTrailer(file, &stamps).ok()) stamps.clear();
        FromHeader(file.header, stamps, &card);
    }
    AddFiles(path, image, temporaries);
}

void NightReportLog::Failed(const std::string& path, const Status& status) {
    ReportCard& card = CardFor(path);
    card.error = status.message();
    if (!status.detail().empty()) card.error += ": " + status.detail();
}

Status NightReportLog::Write(bool live, TemporaryFiles* temporaries) {
    FinishThumbnail();
    report_.live = live;
    report_.writtenUnix = static_cast<std::int64_t>(std::time(nullptr));
    report_.runSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    const auto product = [this](const std::string& name) {
        return IsFile(pageDir_ + "/" + name) ? name : std::string();
    };
    const std::string& mode = report_.modeText;
    report_.nightStack = nightStack_ ? product("night_" + mode + ".png") : "";
    report_.nightStackFits = nightStack_ ? product("night_" + mode + ".fts") : "";
    report_.keogram = keogram_ ? product("keogram_" + mode + ".png") : "";
    report_.video = report_.videoCodec.empty() ? "" : product("out_" + mode + ".mp4");
    return WriteNightReport(PagePath(), report_, temporaries);
}
