#include "outputs/recording_outputs.h"

#include <algorithm>
#include <cstdio>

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

Status WriteFits(const OutputSettings& settings, OutputStage& stage, const StackedRecording& r) {
    const std::string path = OutputPath(r.path, "fts", settings.outputDir);
    if (settings.fits != FitsLayout::kStandard) {
        return WriteLegacyFits(path, r.stack, r.width, r.height, &stage.fitsData,
                               stage.temporaries);
    }
    FitsObservation observation = r.observation;
    observation.sensor = SensorNameOf(path.c_str());
    return WriteStandardFits(path, r.stack, r.width, r.height, observation, &stage.fitsData,
                             stage.temporaries);
}

}  // namespace

Status WriteRecordingOutputs(const OutputSettings& settings, OutputStage& stage,
                             const StackedRecording& r) {
    WBImageRG(r.stack, r.width, r.height);
    try {
        const cv::Mat colour = RenderColour(r.stack, r.width, r.height, settings.ratio);
        if (settings.preview) stage.preview.Show(MakePreview(colour));

        const std::string png = OutputPath(r.path, "png", settings.outputDir);
        const Status written = WritePngFile(png, colour, stage.temporaries);
        if (!written.ok()) {
            std::fprintf(stderr, "serfold: %s: cannot write PNG file: %s\n", png.c_str(),
                         written.message().c_str());
        }

        const Status fits = WriteFits(settings, stage, r);
        if (!fits.ok()) return fits;

        stage.video.Append(colour);
    } catch (const cv::Exception& e) {
        return Status(StatusCode::kFailed, "OpenCV error: " + OneLine(e.what()));
    } catch (const std::exception& e) {
        return Status(StatusCode::kFailed, OneLine(e.what()));
    }
    return Status();
}
