// The outputs of one stacked recording, in their fixed order.
//
// After a recording's frames are folded into its stack, the stack is white-balanced (red
// and green halved wherever its Bayer pattern puts them; into memory of the caller's, so that
// the stack stays as folded for the night stack) and rendered (render.h); the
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

#include "fileio/console.h"
#include "fileio/status.h"
#include "fileio/temporary_files.h"
#include "fits/fits_format.h"
#include "fits/fits_standard_header.h"
#include "imagelib/bayer.h"
#include "outputs/output_settings.h"
#include "outputs/png_encoder.h"
#include "outputs/preview.h"
#include "outputs/run_video.h"

// What the outputs stage keeps from one recording to the next: the window, the run video,
// memory for the FITS data block and the images, the console for its warning lines, and the
// list of temporary files being written (none kept when null).
struct OutputStage {
    PreviewWindow preview;
    RunVideo video;
    const Console* console = nullptr;
    TemporaryFiles* temporaries = nullptr;
    // Image-sized memory kept from one recording to the next, so that a run of recordings of
    // one size writes its outputs without allocating and faulting in pages anew.
    std::vector<unsigned char> fitsHeader;
    std::vector<unsigned char> fitsData;
    cv::Mat eight;
    cv::Mat colour;
    PngEncoder pngEncoder;
    std::vector<unsigned char> png;
};

// A recording whose frames are folded: its path, the size and depth from its header, its
// stack (width x height samples, left as it is), memory for the balanced stack that the FITS
// file receives, and what a standard FITS file says of the observation (its SENSOR card is
// taken from the FITS file's path, as in the legacy layout).
struct StackedRecording {
    std::string path;
    int width = 0;
    int height = 0;
    int depth = 0;
    const unsigned short* stack = nullptr;
    // width x height samples, disjoint from the stack, that receive the balanced stack; the
    // caller's (the run's frame buffer, free once the frames are folded).
    unsigned short* balanced = nullptr;
    FitsObservation observation;
    // The sensor's mosaic as the stack is balanced and rendered (BayerPatternName gives its
    // FITS name); kMono: no white balance and no demosaicing, a grey PNG file and video
    // frame, the stack itself in the FITS file.
    BayerPattern pattern = BayerPattern::kRGGB;
};

// What WriteRecordingOutputs made of a recording.
struct WrittenOutputs {
    // Ok when the recording's outputs are written, as far as they matter to the run: a FITS
    // file that cannot be written fails with kWriteError ("header write error", "image write
    // error", with the file's system reason as the detail) or kNoMemory, and an error raised
    // inside OpenCV with kFailed ("OpenCV error: <message on one line>").
    Status status;
    std::string pngPath;
    std::string fitsPath;
    // Each output that this call made: the PNG file, the FITS file, the video frame
    // (appended, and encoded meanwhile).
    bool png = false;
    bool fits = false;
    bool videoFrame = false;
    // Why the PNG file could not be written (it costs only that file); ok otherwise.
    Status pngFailure;
    // The image as the PNG file shows it (CV_8UC3, or for a mono stack the grey CV_8UC1), in
    // the stage's memory: valid until the stage renders the next recording.
    cv::Mat image;
};

// Writes the outputs of `recording` in the order above and says what it made. A PNG file
// that cannot be written costs only that file; a run video that is not open, only the frame.
// The FITS file's failure leaves the video frame out. The outputs made before a failure stay.
WrittenOutputs WriteRecordingOutputs(const OutputSettings& settings, OutputStage& stage,
                                     const StackedRecording& recording);

#endif
