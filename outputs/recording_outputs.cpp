#include "outputs/recording_outputs.h"

#include <algorithm>
#include <cstdio>
#include <future>

#include "fits/fits_file_writer.h"
#include "imagelib/imagelib.h"
#include "outputs/output_paths.h"
#include "outputs/png_file.h"
#include "outputs/render.h"

namespace {

// OpenCV's messages may span lines; the report is one line.
std::string OneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

Status StageFits(const OutputSettings& settings, OutputStage& stage, const StackedRecording& r,
                 AtomicFile* file) {
    const std::string path = OutputPath(r.path, "fts", settings.outputDir);
    if (settings.fits != FitsLayout::kStandard)
        return StageLegacyFits(file, path, r.stack, r.width, r.height, &stage.fitsData);
    FitsObservation observation = r.observation;
    observation.sensor = SensorNameOf(path.c_str());
    return StageStandardFits(file, path, r.stack, r.width, r.height, observation, &stage.fitsData);
}

}  // namespace

Status WriteRecordingOutputs(const OutputSettings& settings, OutputStage& stage,
                             const StackedRecording& r) {
    WBImageRG(r.stack, r.width, r.height);

    // The FITS file only reads the balanced stack, so it goes to the disk meanwhile. Should
    // the rendering fail, leaving this scope waits for it and removes its temporary.
    AtomicFile fitsFile(stage.temporaries);
    std::future<Status> fits =
        std::async(std::launch::async, [&] { return StageFits(settings, stage, r, &fitsFile); });
    try {
        RenderColour(r.stack, r.width, r.height, settings.ratio, &stage.eight, &stage.colour);
        if (settings.preview) stage.preview.Show(MakePreview(stage.colour));

        const std::string png = OutputPath(r.path, "png", settings.outputDir);
        AtomicFile pngFile(stage.temporaries);
        Status written = StagePngFile(&pngFile, png, stage.colour, &stage.png);
        if (written.ok()) written = pngFile.Commit();
        if (!written.ok()) {
            std::fprintf(stderr, "serfold: %s: cannot write PNG file: %s\n", png.c_str(),
                         written.message().c_str());
        }

        Status status = fits.get();
        if (status.ok()) status = CompleteFitsFile(&fitsFile);
        if (!status.ok()) return status;

        stage.video.Append(stage.colour);
    } catch (const cv::Exception& e) {
        return Status(StatusCode::kFailed, "OpenCV error: " + OneLine(e.what()));
    } catch (const std::exception& e) {
        return Status(StatusCode::kFailed, OneLine(e.what()));
    }
    return Status();
}
