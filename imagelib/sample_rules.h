// Per-sample rules that several of imagelib's kernels share (used only inside imagelib).
#ifndef SERFOLD_IMAGELIB_SAMPLE_RULES_H
#define SERFOLD_IMAGELIB_SAMPLE_RULES_H

// a - b where that is positive, else 0: the difference that never wraps (SubImage, the
// dark subtracted from a frame).
inline unsigned short SaturatingDifference(unsigned short a, unsigned short b) {
    return static_cast<unsigned short>(a > b ? a - b : 0);
}

#endif
