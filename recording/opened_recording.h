// A recording on its way through the run's pipeline (process_recording.h): open, then folded.
#ifndef SERFOLD_RECORDING_OPENED_RECORDING_H
#define SERFOLD_RECORDING_OPENED_RECORDING_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fileio/file_stamp.h"
#include "fits/fits_standard_header.h"
#include "imagelib/bayer.h"
#include "recording/fold_frames.h"
#include "ser/ser_file.h"

// A recording that is open, whose header passed the checks and whose trailer was read.
struct OpenedRecording {
    std::string path;
    SerFile file;
    // The file's size and modification time when it was opened.
    FileStamp stamp;
    // The trailer's timestamps, one per frame; empty when the file is too short to hold a
    // trailer after its frames (HasSerTrailer), whose last bytes are then frame data, or when
    // they do not fit in memory.
    std::vector<std::int64_t> timestamps;
    // Its Bayer pattern, as the run's options choose it (quality_options.h).
    BayerPattern pattern = BayerPattern::kRGGB;
    // What its header, its trailer and the run's mode say of the observation, for a standard
    // FITS file (its SENSOR card comes from the FITS file's path).
    FitsObservation observation;
    // After the fold: each frame's statistics, when the run measures frames, and the count
    // of frames folded.
    FoldResult fold;
    // After a fold that selects or aligns the frames (--best, --align): each frame's
    // sharpness (imagelib/cell_luminance.h), frameCount values; else empty.
    std::vector<double> sharpness;
    // After the fold: its stack (the run's, file.samples() samples), hot pixels mended, and
    // left as it is by the outputs.
    const unsigned short* stack = nullptr;
    // After the fold, with --hot-pixels=auto: how many hot pixels were found and mended.
    std::optional<std::size_t> hotPixelsFound;
};

#endif
