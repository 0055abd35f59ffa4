// The outputs of one stacked recording, in their fixed order.
//
// After a recording's frames are folded into its stack, the stack is white-balanced (red
// and green halved wherever its Bayer pattern puts them) and rendered (render.h); the
// colour image's half-size preview is shown, the colour image is written beside the
// recording as a PNG file, the balanced 16-bit stack itself as a FITS file in the tool's own
// layout, and the colour image is appended to the run video. The order is fixed: preview,
// PNG, FITS, video frame. A mono stack is neither balanced nor demosaiced: its image is
// grey (one channel in the PNG file, the same grey in the three of the video frame).
#ifndef SERFOLD_OUTPUTS_RECORDING_OUTPUTS_H
#define SERFOLD_OUTPUTS_RECORDING_OUTPUTS_H

#include <string>
#include <vector>

#include "fileio/status.h"
#include "fileio/temporary_files.h"
#include "imagelib/bayer.h"
#include "outputs/preview.h"
#include "outputs/run_video.h"

// The layouts of the FITS file: the tool's own (legacy_header of fits_file_writer.h), or the
// standard unsigned 16-bit form that general FITS readers take as it is meant.
enum class FitsLayout { kLegacy, kStandard };

// How the outputs of every recording of a run are made.
struct OutputSettings {
    float ratio = 2.0f;     // the 16-to-8-bit scale is ratio x 0.0625
    bool preview = true;    // false: no window, even where a display can be reached
    std::string outputDir;  // where the PNG and FITS files go; empty: beside the recording
    FitsLayout fits = FitsLayout::kLegacy;
};

// What the outputs stage keeps from one recording to the next: the window, the run video,
// memory for the FITS data block, and the list of temporary files being written (none kept
// when null).
struct OutputStage {
    PreviewWindow preview;
    RunVideo video;
    std::vector<unsigned char> fitsData;
    TemporaryFiles* temporaries = nullptr;
};

// A recording whose frames are folded: its path, the size and depth from its header, and
// the stack (width x height samples), which the outputs white-balance in place.
struct StackedRecording {
    std::string path;
    int width = 0;
    int height = 0;
    int depth = 0;
    unsigned short* stack = nullptr;
    // The sensor's mosaic as the stack is balanced and rendered (BayerPatternName gives its
    // FITS name); kMono: no white balance and no demosaicing, a grey PNG file and video
    // frame, the stack itself in the FITS file.
    BayerPattern pattern = BayerPattern::kRGGB;
};

// Writes the outputs of `recording` in the order above. A PNG file that cannot be written
// costs only that file, after one warning line on standard error; so does a run video that
// is not open (without a line). A FITS file that cannot be written fails with kWriteError
// ("header write error", "image write error") or kNoMemory, and the video frame is then not
// appended. An error raised inside OpenCV fails with kFailed ("OpenCV error: <message on
// one line>"); the outputs made before it stay.
Status WriteRecordingOutputs(const OutputSettings& settings, OutputStage& stage,
                             const StackedRecording& recording);

#endif
