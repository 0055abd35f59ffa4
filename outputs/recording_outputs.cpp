#include "outputs/recording_outputs.h"

#include <algorithm>
#include <cstdio>

#include <opencv2/imgproc.hpp>

#include "fits/fits_file_writer.h"
#include "imagelib/bayer.h"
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

}  // namespace

Status WriteRecordingOutputs(const OutputSettings& settings, OutputStage& stage,
                             const StackedRecording& r) {
    WBImageBayer(r.stack, r.width, r.height, r.pattern);
    try {
        const cv::Mat colour = RenderStack(r.stack, r.width, r.height, settings.ratio, r.pattern);
        if (settings.preview) stage.preview.Show(MakePreview(colour));

        const std::string png = OutputPath(r.path, "png", settings.outputDir);
        const Status written = WritePngFile(png, colour, stage.temporaries);
        if (!written.ok()) {
            std::fprintf(stderr, "serfold: %s: cannot write PNG file: %s\n", png.c_str(),
                         written.message().c_str());
        }

        const Status fits = WriteLegacyFits(OutputPath(r.path, "fts", settings.outputDir), r.stack,
                                            r.width, r.height, &stage.fitsData, stage.temporaries);
        if (!fits.ok()) return fits;

        if (colour.channels() == 1) {
            // The video's frames are colour: a mono stack's grey in each channel.
            cv::Mat grey;
            cv::cvtColor(colour, grey, cv::COLOR_GRAY2BGR);
            stage.video.Append(grey);
        } else {
            stage.video.Append(colour);
        }
    } catch (const cv::Exception& e) {
        return Status(StatusCode::kFailed, "OpenCV error: " + OneLine(e.what()));
    } catch (const std::exception& e) {
        return Status(StatusCode::kFailed, OneLine(e.what()));
    }
    return Status();
}
