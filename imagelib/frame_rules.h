// The per-sample rules of a fold's calibration and frame rejection.
//
// A fold (recording/fold_frames.h) reads each frame in pieces and applies these rules to a
// piece while it is in the core's cache: the master dark subtracted, the statistics of the
// frame gathered, and the two passes of the kappa-sigma clip. Each works on n consecutive
// samples on the calling thread, reads and writes only its own samples, and is integer and
// exact, so a fold that splits a frame among any number of threads gets the same result.
// Buffers of the same call do not overlap unless said otherwise.
#ifndef SERFOLD_IMAGELIB_FRAME_RULES_H
#define SERFOLD_IMAGELIB_FRAME_RULES_H

#include <cstddef>
#include <cstdint>

#include "imagelib/imagelib.h"

// ---- Dark subtraction --------------------------------------------------------------------

// frame[i] = frame[i] - dark[i] where that is positive, else 0: SubImage's rule.
void SubtractDarkSpan(unsigned short* frame, const unsigned short* dark, std::size_t n);

// StackSpan (imagelib.h) of the frame's samples with the dark subtracted, in one pass: the
// same as SubtractDarkSpan then StackSpan, but the frame is only read.
void StackSpanDark(StackMode mode, unsigned short* acc, const unsigned short* frame,
                   const unsigned short* dark, std::size_t n, int index);

// The mode's rule of the accumulator samples acc[i] and the frame's samples (with the dark
// subtracted where `dark` is not null) written to to[i], and acc left as it was: the fold of
// a frame that may still be left out. `to` is acc itself or a buffer that does not overlap
// it; the result is StackSpan's (or StackSpanDark's) on a copy of acc.
void StackSpanInto(StackMode mode, unsigned short* to, const unsigned short* acc,
                   const unsigned short* frame, const unsigned short* dark, std::size_t n,
                   int index);

// ---- Frame statistics --------------------------------------------------------------------

// The sum, minimum and maximum of a set of samples; the empty set has sum 0, minimum 65535
// and maximum 0, so that merging it changes nothing.
struct SampleStatistics {
    std::uint64_t sum = 0;
    unsigned short min = 65535;
    unsigned short max = 0;
};

// Adds the n samples to `stats`.
void AddSampleStatistics(const unsigned short* samples, std::size_t n, SampleStatistics* stats);

// StackSpanInto, with the frame's samples as read (before the dark) added to `stats` in the
// same pass: AddSampleStatistics then StackSpanInto, with the frame loaded once.
void StackSpanIntoMeasured(StackMode mode, unsigned short* to, const unsigned short* acc,
                           const unsigned short* frame, const unsigned short* dark, std::size_t n,
                           int index, SampleStatistics* stats);

// Adds the samples counted in `from` to `into`.
inline void MergeSampleStatistics(SampleStatistics* into, const SampleStatistics& from) {
    into->sum += from.sum;
    if (from.min < into->min) into->min = from.min;
    if (from.max > into->max) into->max = from.max;
}

// ---- Kappa-sigma clip --------------------------------------------------------------------
//
// Over the N frames of a stack, each sample's values v_1 .. v_N give the exact sums
// S = sum v and Q = sum v^2 (64 bits: exact for N < 2^31). A value v lies within kappa
// standard deviations of the mean when |v - S/N| <= kappa * sqrt(Q/N - (S/N)^2), the
// population deviation, which in integers is q^2 (N v - S)^2 <= p^2 (N Q - S^2) for
// kappa = p / q: no rounding decides whether a value is kept. The values kept form one
// interval [low, high] per sample. The clipped average is the mean of the values kept,
// truncated; where fewer than two are kept, the mean of all N values, truncated.

// kappa as the fraction numerator / denominator, both 1 to 100000 (kappa within 1e-5 and
// 100000; the test above then fits in 128 bits).
struct Kappa {
    std::uint32_t numerator = 3;
    std::uint32_t denominator = 1;
};

// The passes take a block of `count` frames at once (1 to kSigmaBlockMax; n samples each, at
// frames[0] .. frames[count - 1]), so that each sample's sums are loaded and stored once a
// block instead of once a frame.
constexpr int kSigmaBlockMax = 65535;

// First pass: sum[i] += the frames' values, squares[i] += their squares.
void SigmaSumsSpan(std::uint64_t* sum, std::uint64_t* squares, const unsigned short* const* frames,
                   int count, std::size_t n);

// Between the passes: the interval [low[i], high[i]] of the values 0 to 65535 within kappa
// standard deviations of the mean of the `frames` values with sums sum[i] and squares[i];
// an empty interval (nothing kept) is low 65535, high 0. frames >= 1.
void SigmaBoundsSpan(unsigned short* low, unsigned short* high, const std::uint64_t* sum,
                     const std::uint64_t* squares, std::size_t n, std::int64_t frames, Kappa kappa);

// Second pass: for each frame's value v with low[i] <= v <= high[i], keptSum[i] += v and
// keptCount[i] += 1.
void SigmaKeptSpan(std::uint64_t* keptSum, std::uint32_t* keptCount, const unsigned short* low,
                   const unsigned short* high, const unsigned short* const* frames, int count,
                   std::size_t n);

// The clipped average: acc[i] = keptSum[i] / keptCount[i] where keptCount[i] >= 2, else
// sum[i] / frames, both truncated. frames >= 1.
void SigmaAverageSpan(unsigned short* acc, const std::uint64_t* keptSum,
                      const std::uint32_t* keptCount, const std::uint64_t* sum, std::size_t n,
                      std::int64_t frames);

// ---- The same passes with narrow sums
//
// Up to kSigmaNarrowFrames frames, a sample's sum and kept sum fit in 32 bits and its kept
// count in 16 (65535 x 65535 < 2^32): these forms hold a piece's sums in 10 to 12 bytes a
// sample instead of 20 to 24, so that more of them stay in a core's cache beside the
// frames they meet, and give the same intervals and averages as the 64-bit forms. frames
// (and count) at most kSigmaNarrowFrames.
constexpr std::int64_t kSigmaNarrowFrames = 65535;

void SigmaSumsSpan(std::uint32_t* sum, std::uint64_t* squares, const unsigned short* const* frames,
                   int count, std::size_t n);
void SigmaBoundsSpan(unsigned short* low, unsigned short* high, const std::uint32_t* sum,
                     const std::uint64_t* squares, std::size_t n, std::int64_t frames, Kappa kappa);
void SigmaKeptSpan(std::uint32_t* keptSum, std::uint16_t* keptCount, const unsigned short* low,
                   const unsigned short* high, const unsigned short* const* frames, int count,
                   std::size_t n);
void SigmaAverageSpan(unsigned short* acc, const std::uint32_t* keptSum,
                      const std::uint16_t* keptCount, const std::uint32_t* sum, std::size_t n,
                      std::int64_t frames);

// True when kappa keeps value v among `frames` values with sums `sum` and `squares` (the
// exact test above, one sample at a time).
bool SigmaKeeps(unsigned v, std::uint64_t sum, std::uint64_t squares, std::int64_t frames,
                Kappa kappa);

#endif
