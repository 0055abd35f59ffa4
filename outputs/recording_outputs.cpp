#include "outputs/recording_outputs.h"

#include <algorithm>
#include <cstdint>
#include <future>

#include <opencv2/imgproc.hpp>

#include "fits/fits_file_writer.h"
#include "imagelib/bayer.h"
#include "imagelib/imagelib.h"
#include "outputs/output_paths.h"
#include "outputs/png_file.h"
#include "outputs/render.h"

namespace {

// Room on the disk beyond what both files take twice over, for the FITS file's bytes to go
// out while the PNG file is encoded.
constexpr std::uint64_t kRoomToSpare = std::uint64_t{64} << 20;

// OpenCV's messages may span lines; the report is one line.
std::string OneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

Status PrepareFits(const OutputSettings& settings, OutputStage& stage, const StackedRecording& r,
                   const std::string& path) {
    if (settings.fits != FitsLayout::kStandard)
        return PrepareLegacyFits(path, r.width, r.height, &stage.fitsHeader);
    FitsObservation observation = r.observation;
    observation.sensor = SensorNameOf(path.c_str());
    return PrepareStandardFits(r.width, r.height, observation, &stage.fitsHeader);
}

// Tells the FITS thread once whether to write its file: when the PNG file's bytes are
// written, or (from the destructor, which must run before the thread is waited for) not at
// all.
class Go {
public:
    explicit Go(std::promise<bool>* promise) : promise_(promise) {}
    ~Go() { Give(false); }
    void Give(bool go) {
        if (given_) return;
        given_ = true;
        promise_->set_value(go);
    }

private:
    std::promise<bool>* promise_;
    bool given_ = false;
};

}  // namespace

WrittenOutputs WriteRecordingOutputs(const OutputSettings& settings, OutputStage& stage,
                                     const StackedRecording& r) {
    WrittenOutputs written;
    WBImageBayerInto(r.balanced, r.stack, r.width, r.height, r.pattern);
    const unsigned short* balanced = r.balanced;

    // The FITS file only reads the balanced stack. Leaving this scope early (an error inside
    // OpenCV) tells its thread not to write, waits for it and removes any temporary.
    written.fitsPath = OutputPath(r.path, "fts", settings.outputDir, settings.nameSuffix);
    written.pngPath = OutputPath(r.path, "png", settings.outputDir, settings.nameSuffix);
    const std::string& fitsPath = written.fitsPath;
    AtomicFile fitsFile(stage.temporaries);
    std::promise<bool> pngWritten;
    std::future<bool> goAhead = pngWritten.get_future();
    // Where the disk has room for both files twice over and more, the FITS file's bytes go
    // out while the PNG file is encoded. On a nearly full disk they wait for the PNG file's
    // bytes, so that the PNG file takes its room first, as when the outputs were written one
    // after the other: the same file fails, with the same message.
    const std::uint64_t samples = static_cast<std::uint64_t>(r.width) * r.height;
    const std::uint64_t bothFiles =
        samples * 2 + 4 * kFitsBlockBytes + samples * 3 + r.height + 4096;
    const bool together = HasRoomFor(fitsPath, 2 * bothFiles + kRoomToSpare);
    std::future<Status> fits = std::async(std::launch::async, [&] {
        const Status prepared = PrepareFits(settings, stage, r, fitsPath);
        if (!prepared.ok()) return prepared;
        if (!together && !goAhead.get()) return prepared;
        return StageFitsImage(&fitsFile, fitsPath, stage.fitsHeader, balanced,
                              static_cast<std::int64_t>(r.width) * r.height, settings.fits,
                              &stage.fitsData);
    });
    Go go(&pngWritten);
    try {
        // The video may still be encoding the last recording's image from this memory.
        stage.video.Flush();
        const double scale = RenderScale(settings, balanced, samples, r.depth);
        written.image =
            RenderStack(balanced, r.width, r.height, scale, r.pattern, &stage.eight, &stage.colour);
        // The video frame is encoded while the PNG and FITS files are written, and goes into
        // the video once the FITS file is whole.
        const bool videoFrame = stage.video.Prepare(written.image);
        if (settings.preview) stage.preview.Show(MakePreview(written.image));

        AtomicFile pngFile(stage.temporaries);
        Status png =
            StagePngFile(&pngFile, written.pngPath, written.image, &stage.pngEncoder, &stage.png);
        go.Give(true);
        if (png.ok()) png = pngFile.Commit();
        written.png = png.ok();
        written.pngFailure = png;

        Status status = fits.get();
        if (status.ok()) status = CompleteFitsFile(&fitsFile);
        if (!status.ok()) {
            stage.video.Discard();
            written.status = status;
            return written;
        }
        written.fits = true;
        stage.video.Commit();
        written.videoFrame = videoFrame;
    } catch (const cv::Exception& e) {
        stage.video.Discard();
        written.status = Status(StatusCode::kFailed, "OpenCV error: " + OneLine(e.what()));
    } catch (const std::exception& e) {
        stage.video.Discard();
        written.status = Status(StatusCode::kFailed, OneLine(e.what()));
    }
    return written;
}
