// The files that a run makes for the whole night, beside each recording's own outputs, as
// they are written: what the night report links.
#ifndef SERFOLD_RECORDING_RUN_PRODUCTS_H
#define SERFOLD_RECORDING_RUN_PRODUCTS_H

#include <string>

struct RunProducts {
    // File names in the products' directory (Options::productsDir); empty for one not written.
    std::string video;          // out_MODE.mp4, once opened
    std::string nightStackPng;  // night_MODE.png and .fts, at the end of the run
    std::string nightStackFits;
    std::string keogram;  // keogram_MODE.png, once written
};

#endif
