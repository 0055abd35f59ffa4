// How the outputs of every recording of a run are made: what the command line says of them.
#ifndef SERFOLD_OUTPUTS_OUTPUT_SETTINGS_H
#define SERFOLD_OUTPUTS_OUTPUT_SETTINGS_H

#include <string>

#include "fits/fits_format.h"

struct OutputSettings {
    float ratio = 2.0f;     // the 16-to-8-bit scale is ratio x 0.0625
    bool preview = true;    // false: no window, even where a display can be reached
    std::string outputDir;  // where the PNG and FITS files go; empty: beside the recording
    FitsLayout fits = FitsLayout::kLegacy;  // the FITS file's layout (fits/fits_format.h)
};

#endif
