// What the command line asks of a run's colour, calibration, frame rejection, frame selection
// and alignment.
//
// Each of these is off by default, and a run without any of them makes every output exactly
// as the tool always has: the fixed RGGB pattern, no dark, every frame folded in place.
#ifndef SERFOLD_RECORDING_QUALITY_OPTIONS_H
#define SERFOLD_RECORDING_QUALITY_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>

#include "fileio/status.h"
#include "imagelib/bayer.h"
#include "imagelib/sigma_clip.h"

// Where a recording's Bayer pattern comes from.
enum class BayerChoice {
    kFixed,  // the run's fixed pattern, RGGB, whatever the header says (no --bayer)
    kAuto,   // the SER header's colour field (ColorID)
    kGiven,  // the pattern named on the command line
};

enum class HotPixelSource {
    kNone,
    kAuto,  // found in the dark, or without one in the minimum of the frames
    kFile,  // listed in a file, "x y" a line
};

// How each frame is moved onto the others before it is folded (recording/aligned_fold.h).
enum class AlignMethod {
    kNone,     // the frames folded in place
    kDisc,     // a bright object on a dark sky: its centroid
    kSurface,  // a field that fills the frame: correlation against a reference
};

struct QualityOptions {
    BayerChoice bayer = BayerChoice::kFixed;
    BayerPattern pattern = BayerPattern::kRGGB;  // for kGiven
    std::string dark;                            // the master dark's file; empty: none
    HotPixelSource hotPixels = HotPixelSource::kNone;
    std::string hotPixelFile;                // for kFile
    std::optional<Kappa> sigma;              // --reject=sigma[:K]: the kappa-sigma clipped average
    std::optional<double> maxMean;           // --max-mean=ADU
    std::optional<double> rejectBright;      // --reject-bright=F
    std::string frameStats;                  // the CSV file of the frame statistics; empty: none
    std::optional<int> best;                 // --best=P: only the sharpest P % (1 to 100) folded
    AlignMethod align = AlignMethod::kNone;  // --align=disc|surface

    // True when frames may be left out of a stack for their mean.
    bool leavesOutFrames() const { return maxMean.has_value() || rejectBright.has_value(); }
    // True when each frame's sharpness is measured: the frames are selected or aligned, and
    // the aligned fold (recording/aligned_fold.h) folds them.
    bool measuresSharpness() const { return best.has_value() || align != AlignMethod::kNone; }
};

// The Bayer pattern of a recording whose header's colour field is `colorId`. Fails with
// kFailed and one line naming the value when the choice is kAuto and the value is none of
// 0 (mono), 8 (RGGB), 9 (GRBG), 10 (GBRG) and 11 (BGGR).
Status ChooseBayerPattern(const QualityOptions& options, std::int32_t colorId,
                          BayerPattern* pattern);

#endif
