/*
 * Folds the stacks of a night's recordings into one night stack and appends a column of each image
 * to a keogram, as the options ask, saving both as it goes. Begin belongs before the first
 * recording, since it may replace the night held in memory with one saved by an earlier run.
 * Resumed then adds only a column, its stack being in the saved night already, while Written folds
 * the stack as well. What does not fit goes through LeaveOut to the console and the shared
 * RunProducts. Finish writes the accumulated night, using the sample depth that both routes have
 * raised.
 */
#include "recording/night_products.h"

#include <algorithm>
#include <exception>

#include "fileio/file_names.h"
#include "outputs/resumed_outputs.h"

namespace {

std::string Size(int width, int height) {
    return std::to_string(width) + " x " + std::to_string(height);
}

}  // namespace

// Keeps references and pointers to all four arguments, so they must outlive this object.
NightProducts::NightProducts(const Options& options, const Console& console,
                             TemporaryFiles* temporaries, RunProducts* products)
    : options_(options),
      console_(console),
      temporaries_(temporaries),
      products_(products),
      night_(options.mode) {}

// Stem "keogram" and ext "png" give <products>/keogram_MODE.png; the mode in the name keeps runs
// of different modes from overwriting each other's files.
std::string NightProducts::ProductPath(const std::string& stem, const char* ext) const {
    return options_.productsDir() + "/" + stem + "_" + options_.modeText + "." + ext;
}

std::string NightProducts::NightFitsPath() const {
    return ProductPath("night", "fts");
}

void NightProducts::Begin() {
    if (!options_.resume || !options_.nightStack) return;
    const std::string state = ProductPath("night", "state");
    if (!StampOf(state).exists) return;
    // Loads into a local, so that each early return below leaves night_ as constructed; only the
    // last statement replaces it.
    NightStack saved(options_.mode);
    const Status loaded = saved.Load(state);
    if (!loaded.ok()) {
        console_.Warn(state, loaded.message() + "; the night stack starts afresh");
        return;
    }
    // One member that fails the test gives up the whole saved stack, not just that member's share.
    for (const NightMember& m : saved.members()) {
        const std::string path = options_.directory + "/" + m.name;
        const FileStamp now = StampOf(path);
        // Size and modification time stand in for the contents, so a file that was merely touched
        // counts as changed.
        if (!now.exists || now.bytes != m.bytes || now.mtimeNs != m.mtimeNs ||
            !OutputsUpToDate(path, options_.outputs)) {
            console_.Warn(state, m.name +
                                     " is gone, changed or without its outputs since it was "
                                     "stacked; the night stack starts afresh");
            return;
        }
    }
    night_ = std::move(saved);
}

// Sets `why` only when it returns false.
bool NightProducts::CanResume(const std::string& path, std::string* why) {
    if (!options_.nightStack) return true;
    const NightMember* member = night_.Find(FileName(path));
    // Stamped anew, so a recording that changed after Begin checked it is refused here.
    const FileStamp stamp = StampOf(path);
    if (member && member->bytes == stamp.bytes && member->mtimeNs == stamp.mtimeNs) return true;
    *why = "outputs up to date, but the saved night stack does not hold it; stacked again";
    return false;
}

void NightProducts::Resumed(const ResumedRecording& recording) {
    if (options_.nightStack) {
        const NightMember* member = night_.Find(FileName(recording.path));
        // The depth comes from the recording's header and not from the saved night, so an
        // unreadable recording leaves depth_ as it was.
        if (member && member->folded && recording.readable)
            depth_ = std::max(depth_, recording.header.PixelDepthPerPlane);
        // The night lists this recording but without its stack. Saying so again puts it in this
        // run's products too, not only in those of the run that first left it out.
        if (member && !member->folded) {
            LeaveOut(recording.path, "night stack",
                     "its stack is " + Size(member->width, member->height) + ", not the night's " +
                         Size(night_.width(), night_.height()));
        }
    }
    if (options_.keogram) AddColumn(recording.image, recording.path);
}

void NightProducts::Written(const OpenedRecording& recording, const WrittenOutputs& outputs) {
    if (options_.nightStack) {
        const SerHeader& h = recording.file.header;
        NightMember member;
        member.name = FileName(recording.path);
        // These two fields are what Begin and CanResume later compare with the file on the disk.
        member.bytes = recording.stamp.bytes;
        member.mtimeNs = recording.stamp.mtimeNs;
        const FitsObservation& o = recording.observation;
        // An unknown time is stored as 0.
        member.startTicks = o.startTicks.value_or(0);
        member.endTicks = o.endTicks.value_or(0);
        member.pattern = recording.pattern;
        member.bayerName = o.bayerPattern;
        member.instrument = o.instrument;
        member.telescope = o.telescope;
        member.observer = o.observer;
        if (night_.Add(recording.stack, h.ImageWidth, h.ImageHeight, h.FrameCount, member)) {
            // Only grows, and only for stacks that were folded: depths 8, 12, 8 leave 12.
            depth_ = std::max(depth_, h.PixelDepthPerPlane);
        } else {
            LeaveOut(recording.path, "night stack",
                     "its stack is " + Size(h.ImageWidth, h.ImageHeight) + ", not the night's " +
                         Size(night_.width(), night_.height()));
        }
        // Saved after each recording, a refused one included, so that a run that stops early can
        // be resumed from what it had finished.
        const std::string state = ProductPath("night", "state");
        const Status saved = night_.Save(state, temporaries_);
        if (!saved.ok()) {
            console_.Warn(state, "cannot save the night stack: " + saved.message() +
                                     "; a resumed run will stack this night's recordings again");
        }
    }
    if (options_.keogram) AddColumn(outputs.image, recording.path);
}

void NightProducts::LeaveOut(const std::string& path, const std::string& product,
                             const std::string& why) {
    console_.Warn(path, why + "; left out of the " + product);
    // Takes the full path, not the bare name: NightReportLog finds the card by comparing it with
    // the path it was given.
    products_->leftOut.push_back(LeftOut{path, product, why});
}

void NightProducts::AddColumn(const cv::Mat& image, const std::string& path) {
    const std::string file = ProductPath("keogram", "png");
    Status written;
    // An exception from either keogram call becomes a write error, so it costs the keogram and not
    // the run.
    try {
        if (!keogram_.Add(image)) {
            LeaveOut(path, "keogram",
                     "its image is " + std::to_string(image.rows) +
                         " rows high, not the keogram's " + std::to_string(keogram_.height()));
            return;
        }
        written = keogram_.Write(file, temporaries_);
    } catch (const std::exception& e) {
        written = Status(StatusCode::kWriteError, e.what());
    }
    if (!written.ok()) {
        console_.Error(file, "cannot write PNG file: " + written.message());
        return;
    }
    // Noted only after a successful write, so the report never links a keogram that was not
    // written.
    products_->keogram = FileName(file);
}

Status NightProducts::Finish() {
    if (!options_.nightStack) return Status();
    // An empty night is not a failure: the run ends well with one line on the console.
    if (night_.empty()) {
        console_.Warn("", "no recording was stacked; no night stack written");
        return Status();
    }
    // Its recordings' depth, as far as this run has seen them; else the full 16 bits.
    const WrittenOutputs written =
        WriteNightStack(night_, options_.outputs, options_.productsDir(), options_.modeText,
                        depth_ > 0 ? depth_ : 16, temporaries_);
    // Each file is noted on its own, so one can be linked when the other failed.
    if (written.png) products_->nightStackPng = FileName(written.pngPath);
    if (written.fits) products_->nightStackFits = FileName(written.fitsPath);
    if (!written.pngFailure.ok())
        console_.Error(written.pngPath, "cannot write PNG file: " + written.pngFailure.message());
    // A PNG failure has only been printed above; the caller learns of the status returned here.
    return written.status;
}
