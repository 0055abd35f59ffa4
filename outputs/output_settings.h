// How the outputs of every recording of a run are made: what the command line says of them.
#ifndef SERFOLD_OUTPUTS_OUTPUT_SETTINGS_H
#define SERFOLD_OUTPUTS_OUTPUT_SETTINGS_H

#include <string>

#include "fits/fits_format.h"
#include "outputs/video_settings.h"

// How bright the 8-bit images are: the scale of the 16-to-8-bit conversion (render.h).
enum class Brightness {
    kRatio,  // the conversion ratio x 0.0625
    kDepth,  // the recording's full scale, 2^depth - 1, to 255
    kAuto,   // the balanced stack's 99.9th percentile to 255
};

struct OutputSettings {
    Brightness brightness = Brightness::kRatio;
    float ratio = 2.0f;     // for kRatio: the 16-to-8-bit scale is ratio x 0.0625
    bool preview = true;    // false: no window, even where a display can be reached
    std::string outputDir;  // where the PNG and FITS files go; empty: beside the recording
    // Between each output's name and its extension ("_MODE" with --mode-in-names); empty
    // for none.
    std::string nameSuffix;
    FitsLayout fits = FitsLayout::kLegacy;  // the FITS file's layout (fits/fits_format.h)
    VideoSettings video;                    // the run video's codec and frame rate (run_video.h)
};

#endif
