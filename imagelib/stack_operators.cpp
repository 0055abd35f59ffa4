/*
 * Folds a whole frame into an accumulator in place, one row span at a time; the three public
 * operators differ only in the mode they hand to StackImage, and StackSpan does the arithmetic.
 */
#include <cstddef>

#include "imagelib/imagelib.h"
#include "imagelib/parallel_rows.h"

namespace {

// The three operators are the loop scheme around the mode's per-sample rule.
void StackImage(StackMode mode, unsigned short* acc, const unsigned short* frame, int width,
                int height, int index) {
    ForEachRowSpan(0, height, 0, width, [=](int y, int x0, int x1) {
        // Rows follow each other without padding. The cast comes before the multiplication because
        // y * width can pass the int range, as 50000 * 50000 does.
        const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(y) * width + x0;
        StackSpan(mode, acc + start, frame + start, static_cast<std::size_t>(x1 - x0), index);
    });
}

}  // namespace

void SLImage(unsigned short* acc, unsigned short* frame, int width, int height, int index) {
    StackImage(StackMode::kMax, acc, frame, width, height, index);
}

void SDImage(unsigned short* acc, unsigned short* frame, int width, int height, int index) {
    StackImage(StackMode::kMin, acc, frame, width, height, index);
}

void AvrImage(unsigned short* acc, unsigned short* frame, int width, int height, int index) {
    StackImage(StackMode::kAverage, acc, frame, width, height, index);
}
