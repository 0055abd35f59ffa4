/*
 * Takes recordings one at a time, resumes or stacks each, and folds the results into products that
 * span the night. Begin belongs before the first Process, because it may swap in the night stack
 * saved by an earlier run. Process asks Resume first; on false it opens, folds and writes the
 * recording, then updates the night stack and the keogram. Those two live here across calls, while
 * buffers, preview, video and report belong to the Run passed in. Finish writes the accumulated
 * night stack.
 */
#include "recording/night_session.h"

#include <cstdio>
#include <utility>

#include "outputs/output_paths.h"
#include "outputs/preview.h"
#include "outputs/resumed_outputs.h"
#include "recording/process_recording.h"

namespace {

// The part after the last slash, or the whole path when there is none: "a/b.ser" gives "b.ser".
std::string FileName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Size(int width, int height) {
    return std::to_string(width) + " x " + std::to_string(height);
}

}  // namespace

// Options are held by reference and must outlive the session; the directory and the warning
// function are its own.
NightSession::NightSession(const Options& options, std::string productsDir, Warn warn)
    : options_(options),
      productsDir_(std::move(productsDir)),
      warn_(std::move(warn)),
      night_(options.mode) {}

std::string NightSession::ProductPath(const std::string& stem, const char* ext) const {
    return productsDir_ + "/" + stem + "_" + options_.modeText + "." + ext;
}

std::string NightSession::NightFitsPath() const {
    return ProductPath("night", "fts");
}

void NightSession::Begin() {
    if (!options_.resume || !options_.nightStack) return;
    const std::string state = ProductPath("night", "state");
    if (!StampOf(state).exists) return;
    // A separate object takes the load, so night_ changes only once each member has passed the
    // checks below.
    NightStack saved(options_.mode);
    const Status loaded = saved.Load(state);
    if (!loaded.ok()) {
        warn_(state + ": " + loaded.message() + "; the night stack starts afresh");
        return;
    }
    for (const NightMember& m : saved.members()) {
        // Members carry bare names, so they are looked for in this run's recordings directory.
        const std::string path = options_.directory + "/" + m.name;
        const FileStamp now = StampOf(path);
        // The first mismatch drops the whole saved night; the recordings are then stacked again,
        // as Resume no longer finds them in it.
        if (!now.exists || now.bytes != m.bytes || now.mtimeNs != m.mtimeNs ||
            !OutputsUpToDate(path, options_.outputs.outputDir)) {
            warn_(state + ": " + m.name +
                  " is gone, changed or without its outputs since it was stacked; the night "
                  "stack starts afresh");
            return;
        }
    }
    night_ = std::move(saved);
}

// Resumes `path` when its outputs are up to date (and the night stack holds it); returns
// false when it is to be stacked.
bool NightSession::Resume(Run& run, const std::string& path) {
    const std::string& outputDir = options_.outputs.outputDir;
    if (!options_.resume || !OutputsUpToDate(path, outputDir)) return false;
    // Stays null without a night stack, which is why it is tested again before the size warning
    // below.
    const NightMember* member = nullptr;
    if (options_.nightStack) {
        member = night_.Find(FileName(path));
        const FileStamp stamp = StampOf(path);
        // Compared with the file as it is now, so a change since Begin is noticed.
        if (!member || member->bytes != stamp.bytes || member->mtimeNs != stamp.mtimeNs) {
            warn_(path +
                  ": outputs up to date, but the saved night stack does not hold it; stacked "
                  "again");
            return false;
        }
    }
    const std::string png = OutputPath(path, "png", outputDir);
    cv::Mat colour;
    const Status read = ReadColourImage(png, &colour);
    // Nothing has been shown or appended yet, so returning false here lets the recording be
    // stacked without a second preview or video frame.
    if (!read.ok()) {
        warn_(png + ": " + read.message() + "; the recording is stacked again");
        return false;
    }
    warn_(path + ": outputs up to date; not stacked again");
    // The saved night lists the recording but does not include its stack, for instance 640 x 480
    // in a night of 1280 x 960. It is still resumed, with a warning.
    if (member && !member->folded) {
        warn_(path + ": its stack is " + Size(member->width, member->height) +
              ", not the night's " + Size(night_.width(), night_.height()) +
              "; left out of the night stack");
    }
    if (run.options.outputs.preview) run.outputs.preview.Show(MakePreview(colour));
    // Appended even though nothing was stacked, so the video keeps one frame per recording in run
    // order.
    run.outputs.video.Append(colour);
    if (options_.keogram) AddColumn(colour, path, run.outputs.temporaries);
    if (options_.report) run.report.Resumed(path, colour, run.outputs.temporaries);
    return true;
}

void NightSession::AddColumn(const cv::Mat& colour, const std::string& path,
                             TemporaryFiles* temporaries) {
    // A refused image ends here, before the file is rewritten, since the keogram has not changed.
    if (!keogram_.Add(colour)) {
        warn_(path + ": its image is " + std::to_string(colour.rows) +
              " rows high, not the keogram's " + std::to_string(keogram_.height()) +
              "; left out of the keogram");
        return;
    }
    const std::string file = ProductPath("keogram", "png");
    const Status written = keogram_.Write(file, temporaries);
    if (!written.ok()) {
        // Flushes standard output first, so that the path printed by Process comes before this
        // line when both streams go to one place.
        std::fflush(stdout);
        std::fprintf(stderr, "serfold: %s: cannot write PNG file: %s\n", file.c_str(),
                     written.message().c_str());
    }
}

Status NightSession::Process(Run& run, const std::string& path) {
    std::puts(path.c_str());
    // Flushed at once, so the path shows before the long work starts and before any line on
    // standard error.
    std::fflush(stdout);
    try {
        if (Resume(run, path)) return Status();
    } catch (const cv::Exception& e) {
        // Only OpenCV's exceptions become a status here; others pass on to the caller.
        return Status(StatusCode::kFailed, "OpenCV error: " + e.msg);
    }

    // Taken before the file is opened. If the recording grows while it is read, the saved stamp is
    // the old one, and a later resume sees the difference and stacks it again.
    const FileStamp stamp = StampOf(path);
    OpenedRecording recording;
    Status status = OpenRecording(run, path, &recording);
    if (status.ok()) status = FoldRecording(run, recording);
    if (!status.ok()) return status;
    const SerHeader& h = recording.file.header;
    const std::size_t samples = recording.file.samples();
    // Copied before WriteOutputs, which white-balances the stack in the run's buffer; the night
    // needs the values from before that. The vector is a member, so its memory serves the next
    // recording too.
    if (options_.nightStack) raw_.assign(run.buffers.stack(), run.buffers.stack() + samples);
    status = WriteOutputs(run, recording);
    // Returning here keeps a recording whose outputs failed out of the night and its state file.
    if (!status.ok()) return status;

    if (options_.nightStack) {
        NightMember member;
        member.name = FileName(path);
        member.bytes = stamp.bytes;
        member.mtimeNs = stamp.mtimeNs;
        if (!night_.Add(raw_.data(), h.ImageWidth, h.ImageHeight, h.FrameCount, member)) {
            warn_(path + ": its stack is " + Size(h.ImageWidth, h.ImageHeight) +
                  ", not the night's " + Size(night_.width(), night_.height()) +
                  "; left out of the night stack");
        }
        // Saved after each recording, so a run that stops early loses little; a failed save costs
        // a warning, and the night in memory goes on.
        const std::string state = ProductPath("night", "state");
        const Status saved = night_.Save(state, run.outputs.temporaries);
        if (!saved.ok()) {
            warn_(state + ": cannot save the night stack: " + saved.message() +
                  "; a resumed run will stack this night's recordings again");
        }
    }
    if (options_.keogram) {
        try {
            // The outputs stage keeps the colour image it rendered: what the PNG file shows.
            AddColumn(run.outputs.image, path, run.outputs.temporaries);
        } catch (const cv::Exception& e) {
            // By now the recording's own outputs are written and the night state has been handled,
            // so this failure undoes neither.
            return Status(StatusCode::kFailed, "OpenCV error: " + e.msg);
        }
    }
    return Status();
}

Status NightSession::Finish(Run& run) {
    if (!options_.nightStack) return Status();
    // Nothing stacked is reported in a warning but counts as success.
    if (night_.empty()) {
        warn_("no recording was stacked; no night stack written");
        return Status();
    }
    return WriteNightStack(night_, options_.outputs, productsDir_, options_.modeText,
                           run.outputs.temporaries);
}
