// The stacking modes' per-sample rules as a fold applies them to a piece of a frame, beyond
// StackSpan (imagelib.h, implemented beside these): with a master dark subtracted, into a
// second buffer for a frame that may still be left out, and with the frame measured on the
// way.
//
// A fold (recording/fold_frames.h) reads each frame in pieces and applies these rules to a
// piece while it is in the core's cache. Each works on n consecutive samples on the calling
// thread, reads and writes only its own samples, and is integer and exact, so a fold that
// splits a frame among any number of threads gets the same result. Buffers of the same call
// do not overlap unless said otherwise.
#ifndef SERFOLD_IMAGELIB_STACK_RULES_H
#define SERFOLD_IMAGELIB_STACK_RULES_H

#include <cstddef>

#include "imagelib/imagelib.h"
#include "imagelib/sample_statistics.h"

// frame[i] = frame[i] - dark[i] where that is positive, else 0: SubImage's rule.
void SubtractDarkSpan(unsigned short* frame, const unsigned short* dark, std::size_t n);

// StackSpan of the frame's samples with the dark subtracted, in one pass: the same as
// SubtractDarkSpan then StackSpan, but the frame is only read.
void StackSpanDark(StackMode mode, unsigned short* acc, const unsigned short* frame,
                   const unsigned short* dark, std::size_t n, int index);

// The mode's rule of the accumulator samples acc[i] and the frame's samples (with the dark
// subtracted where `dark` is not null) written to to[i], and acc left as it was: the fold of
// a frame that may still be left out. `to` is acc itself or a buffer that does not overlap
// it; the result is StackSpan's (or StackSpanDark's) on a copy of acc.
void StackSpanInto(StackMode mode, unsigned short* to, const unsigned short* acc,
                   const unsigned short* frame, const unsigned short* dark, std::size_t n,
                   int index);

// StackSpanInto, with the frame's samples as read (before the dark) added to `stats` in the
// same pass: AddSampleStatistics then StackSpanInto, with the frame loaded once.
void StackSpanIntoMeasured(StackMode mode, unsigned short* to, const unsigned short* acc,
                           const unsigned short* frame, const unsigned short* dark, std::size_t n,
                           int index, SampleStatistics* stats);

#endif
