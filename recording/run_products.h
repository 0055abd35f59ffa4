// The files that a run makes for the whole night, beside each recording's own outputs, as
// they are written: what the night report links.
#ifndef SERFOLD_RECORDING_RUN_PRODUCTS_H
#define SERFOLD_RECORDING_RUN_PRODUCTS_H

#include <string>
#include <vector>

// A recording that one of the night's products left out, and why.
struct LeftOut {
    std::string path;     // the recording, as processed
    std::string product;  // "night stack" or "keogram"
    std::string why;      // "its stack is 16 x 12, not the night's 8 x 6"
};

struct RunProducts {
    // File names in the products' directory (Options::productsDir); empty for one not written.
    std::string video;          // out_MODE.mp4, once opened
    std::string nightStackPng;  // night_MODE.png and .fts, at the end of the run
    std::string nightStackFits;
    std::string keogram;           // keogram_MODE.png, once written
    std::vector<LeftOut> leftOut;  // in the order the recordings were left out
};

#endif
