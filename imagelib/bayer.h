// Bayer mosaics: which colour each sample of a colour sensor records, and the white balance
// that follows the mosaic.
//
// A colour sensor repeats one 2 x 2 cell over its frame; the pattern names the cell's four
// samples row by row from the top-left one (RGGB: red, green over green, blue). A mono
// sensor has no cell. Like the operations of imagelib.h, the balance works in place on a
// width x height buffer of 16-bit samples with the library's parallel loop scheme.
#ifndef SERFOLD_IMAGELIB_BAYER_H
#define SERFOLD_IMAGELIB_BAYER_H

enum class BayerPattern { kRGGB, kGRBG, kGBRG, kBGGR, kMono };

// "RGGB", "GRBG", "GBRG", "BGGR" or "MONO".
const char* BayerPatternName(BayerPattern pattern);

// True for the colour patterns, false for kMono.
inline bool IsMosaic(BayerPattern pattern) {
    return pattern != BayerPattern::kMono;
}

// The column (0 or 1) and row (0 or 1) of the blue sample in the pattern's cell; both 0 for
// kMono.
void BlueSiteOf(BayerPattern pattern, int* column, int* row);

// The fixed white balance at the pattern's sites: every sample is halved (rounded down)
// except those at the blue sites, which keep their value. For kRGGB this is WBImageRG; for
// kMono nothing changes.
void WBImageBayer(unsigned short* image, int width, int height, BayerPattern pattern);

// The same balance from `stack` into `balanced` (both width x height samples, disjoint), so
// that the stack itself stays as folded; for kMono, `balanced` receives a copy.
void WBImageBayerInto(unsigned short* balanced, const unsigned short* stack, int width, int height,
                      BayerPattern pattern);

#endif
