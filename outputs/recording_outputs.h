// The outputs of one stacked recording, in their fixed order.
//
// After a recording's frames are folded into its stack, the stack is white-balanced (red
// and green halved wherever its Bayer pattern puts them) and rendered (render.h); the
// colour image's half-size preview is shown, the colour image is written beside the
// recording as a PNG file, the balanced 16-bit stack itself as a FITS file (in the tool's
// own layout, or as a standard unsigned file with the recording's observation cards), and
// the colour image is appended to the run video. The order is fixed: preview, PNG, FITS,
// video frame. A mono stack is neither balanced nor demosaiced: its image is grey (one
// channel in the PNG file, the same grey in the three of the video frame).
//
// The outputs overlap where that order allows: the FITS file's bytes are made on a thread of
// their own while the image is rendered and the PNG encoded (its bands on every core), and
// the FITS file is written and forced to the disk while the PNG file is forced to the disk.
// Where the file system has room for both files with plenty to spare, the FITS file's bytes
// go to it while the PNG is encoded; otherwise only after the PNG file's, so that a disk that
// fills up fails the same output as it always did. Each file takes its final name in the
// order above. The video frame is encoded on the video's thread while the PNG and FITS files
// are written, and goes into the video only after the FITS file's success.
#ifndef SERFOLD_OUTPUTS_RECORDING_OUTPUTS_H
#define SERFOLD_OUTPUTS_RECORDING_OUTPUTS_H

#include <string>
#include <vector>

#include "fileio/status.h"
#include "fileio/temporary_files.h"
#include "fits/fits_format.h"
#include "fits/fits_standard_header.h"
#include "imagelib/bayer.h"
#include "outputs/png_encoder.h"
#include "outputs/preview.h"
#include "outputs/run_video.h"

// How the outputs of every recording of a run are made.
struct OutputSettings {
    float ratio = 2.0f;     // the 16-to-8-bit scale is ratio x 0.0625
    bool preview = true;    // false: no window, even where a display can be reached
    std::string outputDir;  // where the PNG and FITS files go; empty: beside the recording
    FitsLayout fits = FitsLayout::kLegacy;  // the FITS file's layout (fits/fits_format.h)
    VideoSettings video;                    // the run video's codec and frame rate (run_video.h)
};

// What the outputs stage keeps from one recording to the next: the window, the run video,
// memory for the FITS data block, and the list of temporary files being written (none kept
// when null).
struct OutputStage {
    PreviewWindow preview;
    RunVideo video;
    TemporaryFiles* temporaries = nullptr;
    // Image-sized memory kept from one recording to the next, so that a run of recordings of
    // one size writes its outputs without allocating and faulting in pages anew.
    std::vector<unsigned char> fitsHeader;
    std::vector<unsigned char> fitsData;
    cv::Mat eight;
    cv::Mat colour;
    // The image of the last recording, as its PNG file shows it: `colour`, or for a mono
    // stack the grey `eight`.
    cv::Mat image;
    PngEncoder pngEncoder;
    std::vector<unsigned char> png;
};

// A recording whose frames are folded: its path, the size and depth from its header, the
// stack (width x height samples), which the outputs white-balance in place, and what a
// standard FITS file says of the observation (its SENSOR card is taken from the FITS file's
// path, as in the legacy layout).
struct StackedRecording {
    std::string path;
    int width = 0;
    int height = 0;
    int depth = 0;
    unsigned short* stack = nullptr;
    FitsObservation observation;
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
