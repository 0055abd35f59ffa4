/*
 * Maps a stacking mode to its short text and back, to the accumulator value a stack starts from,
 * and to the function that folds in a frame.
 */
#include <cstring>

#include "imagelib/imagelib.h"

StackMode StackModeFromText(const char* text) {
    if (std::strcmp(text, "sl") == 0) return StackMode::kMax;
    if (std::strcmp(text, "sd") == 0) return StackMode::kMin;
    // Any other text, "avr" included, reads as the average; there is no error result.
    return StackMode::kAverage;
}

const char* StackModeName(StackMode mode) {
    switch (mode) {
        case StackMode::kMax:
            return "sl";
        case StackMode::kMin:
            return "sd";
        case StackMode::kAverage:
            break;
    }
    return "avr";
}

unsigned short StackInitialValue(StackMode mode) {
    // The first frame must win its comparison: min(0xFFFF, f) and max(0, f) are both f. The
    // average at index 0 gives f from any start.
    return mode == StackMode::kMin ? 0xFFFF : 0;
}

StackOperator StackOperatorOf(StackMode mode) {
    switch (mode) {
        case StackMode::kMax:
            return SLImage;
        case StackMode::kMin:
            return SDImage;
        case StackMode::kAverage:
            break;
    }
    return AvrImage;
}
