// The kappa-sigma clipped average, in the passes a fold takes over the pieces of its frames.
//
// A fold (recording/fold_frames.h) takes each piece of a member's rows through both passes
// over all frames before the next piece. Each function works on n consecutive samples on the
// calling thread, reads and writes only its own samples, and is integer and exact, so a fold
// that splits a frame among any number of threads gets the same result. Buffers of the same
// call do not overlap.
#ifndef SERFOLD_IMAGELIB_SIGMA_CLIP_H
#define SERFOLD_IMAGELIB_SIGMA_CLIP_H

#include <cstddef>
#include <cstdint>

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
