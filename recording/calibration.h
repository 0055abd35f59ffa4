// A run's calibration: the master dark and the list of hot pixels, loaded once at its start.
//
// The master dark is subtracted from every frame before it is folded (recording/fold_frames.h)
// and its levels find the hot pixels; a hot-pixel file lists them by hand. Both are read
// once, before the first recording, and serve every recording of the run whose frame size
// they fit.
#ifndef SERFOLD_RECORDING_CALIBRATION_H
#define SERFOLD_RECORDING_CALIBRATION_H

#include <string>
#include <vector>

#include "fileio/status.h"
#include "imagelib/hot_pixels.h"

struct MasterDark {
    int width = 0;
    int height = 0;
    std::vector<unsigned short> samples;  // width x height, row by row from the top
    RobustLevel level;                    // its median and median deviation (hot pixels)

    bool loaded() const { return !samples.empty(); }
};

// Loads the master dark at `path`, a FITS file or a SER recording (a file that begins with
// FITS's "SIMPLE  =" is taken as FITS, any other as SER):
// - FITS: a 16-bit image (BITPIX 16, NAXIS 2), rows in file order. In the tool's own layout
//   (recording_outputs.h's legacy files, whose BITPIX value ends in column 29) each sample's
//   16 bits are its value; in any other file, the value is BZERO + BSCALE x the signed
//   sample (BZERO 32768 and BSCALE 1 being the standard unsigned form), rounded to the
//   nearest integer (halves away from 0) and limited to 0 to 65535, with BZERO and BSCALE
//   taken from the first header block (0 and 1 when absent).
// - SER: the exact mean of all its frames from 64-bit sums, rounded half up:
//   (sum + frames / 2) / frames.
// The name is opened without blocking (fileio/input_file.h), and the header's sizes are
// believed only once the file is long enough to hold them, before anything is allocated.
// Fails with kFailed and the reason (the file cannot be opened or is not a regular file, it
// is no 16-bit image, the SER recording is refused, holds no frame or is cut short, or its
// memory cannot be allocated); `dark` is then empty.
Status LoadMasterDark(const std::string& path, MasterDark* dark);

// Loads a list of hot pixels: one "x y" pair a line, two whole numbers from 0 to 32767 (column,
// row; digits after an optional sign) separated by spaces or tabs, blank lines and lines whose
// first character other than a space, tab or carriage return is # left out. The file is read
// in pieces, so no length of line costs memory. Fails with kFailed and the reason (the file
// cannot be opened, is not a regular file or cannot be read, the number of the first line
// that is no such pair, or the positions do not fit in memory); `pixels` is then empty.
Status LoadHotPixelList(const std::string& path, std::vector<PixelPosition>* pixels);

#endif
