// The per-sample rules of a fold's calibration and rejection against scalar references.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "imagelib/imagelib.h"
#include "imagelib/sample_statistics.h"
#include "imagelib/sigma_clip.h"
#include "imagelib/stack_rules.h"

namespace {

using Samples = std::vector<unsigned short>;

// The same seed and length give the same samples on every run, so a failure can be repeated. The
// mask keeps low bits only: 0x3fff limits the values to 0..16383, the default leaves the whole
// 16-bit range.
Samples RandomSamples(std::size_t n, unsigned seed, unsigned mask = 0xffff) {
    std::mt19937 rng(seed);
    Samples s(n);
    for (auto& v : s)
        v = static_cast<unsigned short>(rng() & mask);
    return s;
}

// Lengths around the vector widths, and one of many vectors.
const std::size_t kLengths[] = {0, 1, 7, 15, 16, 17, 31, 33, 1000, 4099};

TEST(SubtractDarkSpan, IsSubImagesRule) {
    for (const std::size_t n : kLengths) {
        Samples frame = RandomSamples(n, 1 + static_cast<unsigned>(n));
        const Samples dark = RandomSamples(n, 99 + static_cast<unsigned>(n));
        Samples expected = frame;
        // SubImage gets its own copy, so the dark handed to the span under test is still the one
        // drawn above.
        Samples darkCopy = dark;
        SubImage(expected.data(), darkCopy.data(), static_cast<int>(n), 1, 0);
        SubtractDarkSpan(frame.data(), dark.data(), n);
        EXPECT_EQ(frame, expected) << n;
    }
    // Differences below zero must stop at 0. With wrapping 16-bit arithmetic the first pair, 0 -
    // 1, would give 65535 and the last, 7 - 65535, would give 8.
    unsigned short edges[] = {0, 5, 65535, 65535, 7};
    const unsigned short darks[] = {1, 5, 0, 65535, 65535};
    SubtractDarkSpan(edges, darks, 5);
    EXPECT_EQ(Samples(edges, edges + 5), (Samples{0, 0, 65535, 0, 0}));
}

TEST(StackSpanDark, IsTheDarkSubtractedThenTheModesRule) {
    for (const StackMode mode : {StackMode::kMax, StackMode::kMin, StackMode::kAverage}) {
        for (const std::size_t n : kLengths) {
            for (const int index : {0, 1, 6, 40000}) {
                const auto seed = static_cast<unsigned>(n) * 7 + static_cast<unsigned>(index);
                const Samples frame = RandomSamples(n, seed);
                // The dark stays within 16383 so that most differences remain above zero: about
                // one sample in eight is clamped, where a full-range dark would clamp half of them
                // and hide errors in the stacking step.
                const Samples dark = RandomSamples(n, seed + 1, 0x3fff);
                const Samples start = RandomSamples(n, seed + 2);
                Samples expected = start;
                Samples subtracted = frame;
                // The expected value is built in two steps, the subtraction and then the plain
                // rule, so this test leans on SubtractDarkSpan, which has its own test above.
                SubtractDarkSpan(subtracted.data(), dark.data(), n);
                StackSpan(mode, expected.data(), subtracted.data(), n, index);
                Samples acc = start;
                // The frame goes in through a mutable copy, which is compared afterwards: the
                // combined call must do its subtraction without writing the result back to the
                // frame.
                Samples unchanged = frame;
                StackSpanDark(mode, acc.data(), unchanged.data(), dark.data(), n, index);
                EXPECT_EQ(acc, expected) << static_cast<int>(mode) << ", " << n << ", " << index;
                EXPECT_EQ(unchanged, frame);
            }
        }
    }
}

TEST(StackSpanInto, IsStackSpanOnACopyAndLeavesTheAccumulator) {
    for (const std::size_t n : kLengths) {
        const Samples acc = RandomSamples(n, 31);
        const Samples frame = RandomSamples(n, 32);
        const Samples dark = RandomSamples(n, 33, 0x7fff);
        for (const StackMode mode : {StackMode::kMax, StackMode::kMin, StackMode::kAverage}) {
            // 65534 and 65535 lie on either side of the point where index + 1 stops fitting in 16
            // bits, and 1 << 20 is well beyond it.
            for (const int index : {0, 1, 6, 65534, 65535, 1 << 20}) {
                for (const bool withDark : {false, true}) {
                    Samples want = acc;
                    if (withDark) {
                        StackSpanDark(mode, want.data(), frame.data(), dark.data(), n, index);
                    } else {
                        StackSpan(mode, want.data(), frame.data(), n, index);
                    }
                    // A null dark asks for no subtraction, so the same call has to match StackSpan
                    // in one case and StackSpanDark in the other.
                    const unsigned short* d = withDark ? dark.data() : nullptr;
                    // The filling value differs from the accumulator, so a rule that read its old
                    // value from the destination instead of from acc would show up.
                    Samples to(n, 4321);
                    StackSpanInto(mode, to.data(), acc.data(), frame.data(), d, n, index);
                    EXPECT_EQ(to, want) << n << " samples, mode " << static_cast<int>(mode);
                    Samples same = acc;
                    // Destination and accumulator may be the same memory. An implementation that
                    // wrote a sample before it had finished reading it would fail here.
                    StackSpanInto(mode, same.data(), same.data(), frame.data(), d, n, index);
                    EXPECT_EQ(same, want) << "in place, " << n << " samples";
                }
            }
        }
    }
}

TEST(StackSpanIntoMeasured, IsTheStatisticsThenStackSpanInto) {
    std::vector<std::size_t> lengths(std::begin(kLengths), std::end(kLengths));
    lengths.push_back(16 * 32768 + 40);  // more than one run of the 32-bit lanes
    for (const std::size_t n : lengths) {
        const Samples acc = RandomSamples(n, 41);
        Samples frame = RandomSamples(n, 42);
        // Long runs of full scale make the sum as heavy as it can get: 524328 samples near 65535
        // add up to about 3.4e10, some eight times what 32 bits hold. The random samples left at
        // both ends keep the minimum and maximum from being trivial.
        if (n > 1000) std::fill(frame.begin() + 3, frame.end() - 100, 65535);
        const Samples dark = RandomSamples(n, 43, 0x7fff);
        for (const StackMode mode : {StackMode::kMax, StackMode::kMin, StackMode::kAverage}) {
            for (const bool withDark : {false, true}) {
                const unsigned short* d = withDark ? dark.data() : nullptr;
                // The sum starts at 7 to prove that the call adds to what it is given. 65535 and 0
                // are the neutral starting values for a minimum and a maximum, and are what an
                // empty span must leave behind.
                SampleStatistics want{7, 65535, 0};
                // The statistics are those of the frame as it came, with or without a dark: the
                // measured call must take them before the subtraction.
                AddSampleStatistics(frame.data(), n, &want);
                Samples wantAcc(n);
                StackSpanInto(mode, wantAcc.data(), acc.data(), frame.data(), d, n, 4);
                SampleStatistics got{7, 65535, 0};
                Samples to(n, 1);
                StackSpanIntoMeasured(mode, to.data(), acc.data(), frame.data(), d, n, 4, &got);
                EXPECT_EQ(to, wantAcc) << n << " samples, mode " << static_cast<int>(mode);
                EXPECT_EQ(got.sum, want.sum) << n << " samples";
                EXPECT_EQ(got.min, want.min) << n << " samples";
                EXPECT_EQ(got.max, want.max) << n << " samples";
            }
        }
    }
}

TEST(SampleStatistics, SumMinimumAndMaximum) {
    for (const std::size_t n : kLengths) {
        const Samples s = RandomSamples(n, 7 + static_cast<unsigned>(n));
        // A default SampleStatistics has to be the empty one. For n = 0 the checks below expect a
        // sum of 0, a minimum of 65535 and a maximum of 0.
        SampleStatistics stats;
        AddSampleStatistics(s.data(), n, &stats);
        std::uint64_t sum = 0;
        unsigned short lo = 65535;
        unsigned short hi = 0;
        for (unsigned short v : s) {
            sum += v;
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
        EXPECT_EQ(stats.sum, sum) << n;
        EXPECT_EQ(stats.min, lo) << n;
        EXPECT_EQ(stats.max, hi) << n;
        // Split in two and merged, the same.
        SampleStatistics first;
        SampleStatistics second;
        // A split at a third starts the second part away from a vector boundary: 7 samples become
        // 2 and 5. A single sample becomes 0 and 1, so merging into statistics of nothing is
        // covered too.
        AddSampleStatistics(s.data(), n / 3, &first);
        AddSampleStatistics(s.data() + n / 3, n - n / 3, &second);
        MergeSampleStatistics(&first, second);
        EXPECT_EQ(first.sum, sum);
        EXPECT_EQ(first.min, lo);
        EXPECT_EQ(first.max, hi);
    }
    // Many full-scale samples: the sum passes 32 bits.
    const Samples full(70000, 65535);
    SampleStatistics stats;
    AddSampleStatistics(full.data(), full.size(), &stats);
    // The total is 4587450000, while 32 bits end at 4294967295; a sum kept in 32 bits would come
    // out as 292482704.
    EXPECT_EQ(stats.sum, 70000ull * 65535);
}

// ---- Kappa-sigma ---------------------------------------------------------------------------

struct Sums {
    // Two running totals and a count are all the rule needs: the mean is sum / frames, and the
    // deviation follows from the squares without going back to the values.
    std::uint64_t sum = 0;
    std::uint64_t squares = 0;
    std::int64_t frames = 0;
};

Sums SumsOf(const std::vector<unsigned>& values) {
    Sums s;
    for (unsigned v : values) {
        s.sum += v;
        s.squares += static_cast<std::uint64_t>(v) * v;
        ++s.frames;
    }
    return s;
}

// The interval [low, high] must be exactly the values kept: its ends kept, their outer
// neighbours not; an empty one keeps neither integer next to the mean.
void ExpectExactBounds(const Sums& s, Kappa kappa, const char* what) {
    unsigned short low = 0;
    unsigned short high = 0;
    SigmaBoundsSpan(&low, &high, &s.sum, &s.squares, 1, s.frames, kappa);
    // Up to this many frames a sum of 16-bit samples fits in 32 bits: 65535 x 65535 is 4294836225.
    // Beyond the limit the cast below could lose the upper bits, so only the wide form is checked.
    if (s.frames <= kSigmaNarrowFrames) {
        // The narrow form, which finds the ends in its own way, must find the same.
        const auto sum32 = static_cast<std::uint32_t>(s.sum);
        // These start at 1 and the wide ones at 0, so a call that left its outputs unwritten could
        // not pass by agreement.
        unsigned short low32 = 1;
        unsigned short high32 = 1;
        SigmaBoundsSpan(&low32, &high32, &sum32, &s.squares, 1, s.frames, kappa);
        EXPECT_EQ(low32, low) << what << " narrow";
        EXPECT_EQ(high32, high) << what << " narrow";
    }
    // Takes a signed value so that the neighbours -1 and 65536 count as not kept. Cast straight to
    // unsigned, -1 would turn into a huge value.
    const auto keeps = [&](long v) {
        return v >= 0 && v <= 65535 &&
               SigmaKeeps(static_cast<unsigned>(v), s.sum, s.squares, s.frames, kappa);
    };
    // An empty interval has one agreed form, 65535 and 0, which no sample can satisfy. Values 0
    // and 1 with kappa 0.001 give it: the mean is 0.5, the deviation 0.5, and 0.4995..0.5005 holds
    // no integer.
    if (low > high) {
        EXPECT_EQ(low, 65535) << what;
        EXPECT_EQ(high, 0) << what;
        const double mean = static_cast<double>(s.sum) / static_cast<double>(s.frames);
        // The kept values surround the mean without gaps, so if the integers on both sides of it
        // are rejected, all the others are as well.
        EXPECT_FALSE(keeps(static_cast<long>(std::floor(mean)))) << what;
        EXPECT_FALSE(keeps(static_cast<long>(std::ceil(mean)))) << what;
        return;
    }
    EXPECT_TRUE(keeps(low)) << what << " low " << low;
    EXPECT_TRUE(keeps(high)) << what << " high " << high;
    EXPECT_FALSE(keeps(static_cast<long>(low) - 1)) << what << " below " << low;
    EXPECT_FALSE(keeps(static_cast<long>(high) + 1)) << what << " above " << high;
}

TEST(SigmaBounds, AreExactlyTheValuesKept) {
    std::mt19937 rng(5);
    // A kappa is a fraction, numerator first: 3, 1, 2.5, 0.001 and 100. The smallest often leaves
    // nothing inside the interval, and the largest pushes its ends to the limits of the sample
    // range.
    const Kappa kappas[] = {{3, 1}, {1000, 1000}, {2500, 1000}, {1, 1000}, {100000, 1000}};
    for (int trial = 0; trial < 3000; ++trial) {
        const int n = 1 + static_cast<int>(rng() % 40);
        // Every third trial draws from the whole range, the others from a cluster 1 to 64 values
        // wide. A width of 1 makes all values equal, so the deviation is zero.
        const unsigned spread = trial % 3 == 0 ? 65536 : 1u + rng() % 64;
        // The base leaves room for the cluster: with a spread of 64 it is at most 65472, and 65472
        // + 63 is 65535.
        const unsigned base = rng() % (65536 - (spread > 65535 ? 0 : spread - 1));
        std::vector<unsigned> values;
        for (int i = 0; i < n; ++i)
            values.push_back(spread > 65535 ? rng() % 65536 : base + rng() % spread);
        for (const Kappa& k : kappas)
            ExpectExactBounds(SumsOf(values), k, "random");
    }
}

TEST(SigmaBounds, ValuesExactlyOnTheBound) {
    // m frames of c and one of c + d or c - d: the odd one lies sqrt(m) deviations from the
    // mean, on the bound for kappa = sqrt(m), and so does nothing else.
    std::mt19937 rng(11);
    for (const unsigned k : {1u, 2u, 3u, 4u, 5u}) {
        // For k = 2, four frames of 100 and one of 105 have mean 101 and deviation 2. The odd
        // value is 4 away, exactly two deviations, so kappa 2 keeps it and 1.999, reaching 3.998,
        // does not.
        const unsigned m = k * k;
        for (int trial = 0; trial < 200; ++trial) {
            const unsigned c = rng() % 65536;
            // The direction alternates, except where c already sits at that end of the range. This
            // keeps room at 1 or more, so the remainder below has no zero divisor and the odd
            // value stays within 16 bits.
            const bool up = trial % 2 == 0 ? c < 65535 : c == 0;
            const unsigned room = up ? 65535 - c : c;
            const unsigned d = 1 + rng() % room;
            std::vector<unsigned> values(m, c);
            values.push_back(up ? c + d : c - d);
            const Sums s = SumsOf(values);
            const unsigned odd = values.back();
            EXPECT_TRUE(SigmaKeeps(odd, s.sum, s.squares, s.frames, {k * 1000, 1000}));
            EXPECT_FALSE(SigmaKeeps(odd, s.sum, s.squares, s.frames, {k * 1000 - 1, 1000}));
            // The same kappa as k * 1000 over 1000, in lowest terms: the bounds must depend on the
            // ratio, not on how it is written.
            ExpectExactBounds(s, {k, 1}, "on the bound");
            ExpectExactBounds(s, {k * 1000 - 1, 1000}, "just inside");
            ExpectExactBounds(s, {k * 1000 + 1, 1000}, "just outside");
        }
    }
}

// Long recordings, from sums of a few values each taken many times: around the narrow
// forms' limit and far beyond it, where the distances reach 2^47.
TEST(SigmaBounds, LongRecordings) {
    struct Run {
        unsigned value;
        std::uint64_t times;
    };
    std::mt19937 rng(23);
    const std::uint64_t lengths[] = {65535, 65536, 70000, 1u << 20, 1u << 30, (1ull << 31) - 1};
    const Kappa kappas[] = {{3, 1}, {1, 100000}, {100000, 1}, {2500, 1000}};
    for (const std::uint64_t frames : lengths) {
        for (int trial = 0; trial < 60; ++trial) {
            std::vector<Run> runs;
            std::uint64_t left = frames;
            while (left > 0) {
                // Each run takes at least one frame, and the fourth takes all that are left, so
                // the loop ends after at most four runs and their times add up to frames exactly.
                const std::uint64_t times =
                    runs.size() == 3 ? left : std::min<std::uint64_t>(left, 1 + rng() % frames);
                // Every fourth trial uses only the two extremes, which gives the widest deviations
                // the samples allow.
                const auto value =
                    static_cast<unsigned>(trial % 4 == 0 ? (rng() % 2) * 65535 : rng() % 65536);
                runs.push_back({value, times});
                left -= times;
            }
            Sums s;
            for (const Run& r : runs) {
                s.sum += r.value * r.times;
                // The largest total, 65535 squared times 2^31 - 1, is still below 2^63, so the
                // squares of the longest recording fit.
                s.squares += static_cast<std::uint64_t>(r.value) * r.value * r.times;
            }
            s.frames = static_cast<std::int64_t>(frames);
            for (const Kappa& k : kappas) {
                ExpectExactBounds(s, k, "long");
                if (s.frames > kSigmaNarrowFrames) continue;
                const auto sum32 = static_cast<std::uint32_t>(s.sum);
                unsigned short low[2];
                unsigned short high[2];
                SigmaBoundsSpan(&low[0], &high[0], &s.sum, &s.squares, 1, s.frames, k);
                SigmaBoundsSpan(&low[1], &high[1], &sum32, &s.squares, 1, s.frames, k);
                EXPECT_EQ(low[1], low[0]);
                EXPECT_EQ(high[1], high[0]);
            }
        }
    }
}

TEST(SigmaBounds, ExtremesAndEqualValues) {
    const std::vector<std::vector<unsigned>> cases = {
        {0},
        {65535},
        {65535, 65535, 65535},
        {0, 65535},
        {0, 0, 65535},
        {7, 7, 7, 7},
        {0, 65535, 0, 65535, 0, 65535, 0, 65535},
    };
    for (const auto& values : cases) {
        // With kappa 1, {0, 65535} has both values exactly on the bounds and keeps them, while {0,
        // 0, 65535} has mean 21845 and deviation about 30893, so its interval ends at 52738 and
        // drops the 65535.
        for (const Kappa k : {Kappa{1, 1000}, Kappa{1, 1}, Kappa{3, 1}, Kappa{100, 1}})
            ExpectExactBounds(SumsOf(values), k, "extremes");
    }
    // Equal values keep themselves at any kappa.
    const Sums same = SumsOf({7, 7, 7});
    unsigned short low = 0;
    unsigned short high = 0;
    SigmaBoundsSpan(&low, &high, &same.sum, &same.squares, 1, same.frames, {1, 100000});
    EXPECT_EQ(low, 7);
    EXPECT_EQ(high, 7);
}

// Both passes over frames of random samples against the rule applied value by value.
TEST(SigmaClip, PassesGiveTheTruncatedMeanOfTheValuesKept) {
    for (const int frames : {1, 2, 3, 9, 40}) {
        // Not a multiple of 16, so the samples left over after whole vectors are tested along with
        // the vectors.
        const std::size_t n = 333;
        std::vector<Samples> f;
        for (int i = 0; i < frames; ++i)
            f.push_back(
                RandomSamples(n, 100 + static_cast<unsigned>(i), i % 7 == 3 ? 0xffff : 0x3ff));
        const Kappa kappa{1500, 1000};
        // In blocks of 1, 2, 3 ... frames, as a fold takes them.
        std::vector<const unsigned short*> all;
        for (const Samples& s : f)
            all.push_back(s.data());
        // The step adds the old block size before raising it, so blocks follow each other without
        // gaps: 9 frames go as 1, 2, 3 and 3, the last cut to what remains.
        const auto inBlocks = [&](auto pass) {
            int block = 1;
            for (std::size_t first = 0; first < all.size();
                 first += static_cast<std::size_t>(block), ++block)
                pass(all.data() + first,
                     static_cast<int>(std::min<std::size_t>(block, all.size() - first)));
        };
        // The passes add to these arrays block after block, so they must start at zero.
        std::vector<std::uint64_t> sum(n);
        std::vector<std::uint64_t> squares(n);
        inBlocks([&](const unsigned short* const* block, int count) {
            SigmaSumsSpan(sum.data(), squares.data(), block, count, n);
        });
        Samples low(n);
        Samples high(n);
        // The bounds need the sums of all the frames and their total count, not a block's. That is
        // why the frames are walked twice: once for the sums, once to pick the values kept.
        SigmaBoundsSpan(low.data(), high.data(), sum.data(), squares.data(), n, frames, kappa);
        std::vector<std::uint64_t> keptSum(n);
        std::vector<std::uint32_t> kept(n);
        inBlocks([&](const unsigned short* const* block, int count) {
            SigmaKeptSpan(keptSum.data(), kept.data(), low.data(), high.data(), block, count, n);
        });
        Samples acc(n, 12345);
        SigmaAverageSpan(acc.data(), keptSum.data(), kept.data(), sum.data(), n, frames);
        for (std::size_t i = 0; i < n; ++i) {
            std::uint64_t s = 0;
            std::uint64_t q = 0;
            for (const Samples& x : f) {
                s += x[i];
                // Without the cast the samples would be multiplied as int, which overflows from
                // 46341 upwards.
                q += static_cast<std::uint64_t>(x[i]) * x[i];
            }
            ASSERT_EQ(sum[i], s);
            ASSERT_EQ(squares[i], q);
            std::uint64_t ks = 0;
            std::uint32_t kc = 0;
            for (const Samples& x : f) {
                if (SigmaKeeps(x[i], s, q, frames, kappa)) {
                    ks += x[i];
                    ++kc;
                }
            }
            ASSERT_EQ(kept[i], kc) << frames << " frames, sample " << i;
            // With fewer than two values kept the plain mean of all the frames is used, which is
            // why SigmaAverageSpan also takes the first pass's sum. Divisions truncate: 10 and 11
            // give 10.
            const std::uint64_t mean = kc >= 2 ? ks / kc : s / static_cast<std::uint64_t>(frames);
            ASSERT_EQ(acc[i], mean) << frames << " frames, sample " << i;
        }
    }
}

// The narrow forms against the 64-bit ones over the same frames, in blocks of every size
// from 1 (odd ones leave a frame without a partner), with full-scale and zero values, whose
// squares are the largest the narrow first pass adds.
TEST(SigmaClip, NarrowSumsGiveWhatTheWideOnesGive) {
    for (const int frames : {1, 2, 3, 5, 8, 40, 130}) {
        for (const std::size_t n : {std::size_t{1}, std::size_t{15}, std::size_t{16},
                                    std::size_t{17}, std::size_t{333}}) {
            std::vector<Samples> f;
            for (int i = 0; i < frames; ++i) {
                Samples s =
                    RandomSamples(n, 500 + static_cast<unsigned>(i), i % 3 == 1 ? 0x3ff : 0xffff);
                if (n > 2) {
                    // Three samples are planted: full scale in every frame, zero in every frame,
                    // and one that alternates between them for the largest deviation.
                    s[0] = 65535;
                    s[1] = 0;
                    s[2] = i % 2 == 0 ? 0 : 65535;
                }
                f.push_back(s);
            }
            std::vector<const unsigned short*> all;
            for (const Samples& s : f)
                all.push_back(s.data());
            const auto inBlocks = [&](auto pass) {
                int block = 1;
                for (std::size_t first = 0; first < all.size();
                     first += static_cast<std::size_t>(block), ++block)
                    pass(all.data() + first,
                         static_cast<int>(std::min<std::size_t>(block, all.size() - first)));
            };
            std::vector<std::uint64_t> sum(n, 0);
            std::vector<std::uint64_t> squares(n, 0);
            // Only the sum is narrow. Squares stay at 64 bits, since two full-scale ones already
            // exceed 32.
            std::vector<std::uint32_t> sum32(n, 0);
            std::vector<std::uint64_t> squares32(n, 0);
            inBlocks([&](const unsigned short* const* block, int count) {
                SigmaSumsSpan(sum.data(), squares.data(), block, count, n);
                SigmaSumsSpan(sum32.data(), squares32.data(), block, count, n);
            });
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_EQ(sum32[i], sum[i]) << frames << " frames, sample " << i;
                ASSERT_EQ(squares32[i], squares[i]) << frames << " frames, sample " << i;
            }
            // Kappa 0.001 brings in the fallback to the plain mean: 0 and 65535 give the interval
            // 32735..32800, which keeps neither, and the result is 32767.
            for (const Kappa kappa : {Kappa{1, 1000}, Kappa{1500, 1000}, Kappa{3, 1}}) {
                Samples low(n);
                Samples high(n);
                Samples low32(n);
                Samples high32(n);
                SigmaBoundsSpan(low.data(), high.data(), sum.data(), squares.data(), n, frames,
                                kappa);
                SigmaBoundsSpan(low32.data(), high32.data(), sum32.data(), squares32.data(), n,
                                frames, kappa);
                ASSERT_EQ(low32, low);
                ASSERT_EQ(high32, high);
                std::vector<std::uint64_t> keptSum(n, 0);
                std::vector<std::uint32_t> kept(n, 0);
                std::vector<std::uint32_t> keptSum32(n, 0);
                std::vector<std::uint16_t> kept16(n, 0);
                inBlocks([&](const unsigned short* const* block, int count) {
                    SigmaKeptSpan(keptSum.data(), kept.data(), low.data(), high.data(), block,
                                  count, n);
                    // Both forms get the same bounds, already shown to be equal, so a difference
                    // below can only come from this pass.
                    SigmaKeptSpan(keptSum32.data(), kept16.data(), low.data(), high.data(), block,
                                  count, n);
                });
                for (std::size_t i = 0; i < n; ++i) {
                    ASSERT_EQ(keptSum32[i], keptSum[i]) << frames << " frames, sample " << i;
                    ASSERT_EQ(kept16[i], kept[i]) << frames << " frames, sample " << i;
                }
                Samples acc(n, 1);
                Samples acc32(n, 2);
                SigmaAverageSpan(acc.data(), keptSum.data(), kept.data(), sum.data(), n, frames);
                SigmaAverageSpan(acc32.data(), keptSum32.data(), kept16.data(), sum32.data(), n,
                                 frames);
                ASSERT_EQ(acc32, acc);
            }
        }
    }
}

// The narrow passes at their limit: kSigmaNarrowFrames frames in one block, all full scale
// or all zero, so that the 32-bit sums end at 65535 x 65535 and the 16-bit counts at 65535.
TEST(SigmaClip, TheLargestNarrowBlockStaysExact) {
    const std::size_t n = 19;
    Samples full(n, 65535);
    full[3] = 0;
    full[16] = 0;
    const int count = static_cast<int>(kSigmaNarrowFrames);
    // Every pointer leads to the same 19 samples, so this many frames take little memory.
    std::vector<const unsigned short*> frames(static_cast<std::size_t>(count), full.data());
    std::vector<std::uint32_t> sum(n, 0);
    std::vector<std::uint64_t> squares(n, 0);
    SigmaSumsSpan(sum.data(), squares.data(), frames.data(), count, n);
    EXPECT_EQ(sum[0], 65535u * 65535u);
    EXPECT_EQ(sum[18], 65535u * 65535u);
    EXPECT_EQ(squares[0], 65535ull * 65535 * 65535);
    EXPECT_EQ(sum[3], 0u);
    EXPECT_EQ(squares[3], 0u);
    EXPECT_EQ(sum[16], 0u);
    Samples low(n);
    Samples high(n);
    // The deviation is zero at every sample, so the interval is the value itself and the default
    // kappa's size does not matter.
    SigmaBoundsSpan(low.data(), high.data(), sum.data(), squares.data(), n, count, Kappa{});
    EXPECT_EQ(low[0], 65535);
    EXPECT_EQ(high[0], 65535);
    EXPECT_EQ(low[3], 0);
    EXPECT_EQ(high[3], 0);
    std::vector<std::uint32_t> keptSum(n, 0);
    std::vector<std::uint16_t> kept(n, 0);
    SigmaKeptSpan(keptSum.data(), kept.data(), low.data(), high.data(), frames.data(), count, n);
    EXPECT_EQ(keptSum[17], 65535u * 65535u);
    EXPECT_EQ(kept[17], 65535);
    // Zero samples are counted like any others; one frame more would wrap a 16-bit count to 0.
    EXPECT_EQ(kept[3], 65535);
    Samples acc(n);
    SigmaAverageSpan(acc.data(), keptSum.data(), kept.data(), sum.data(), n, count);
    EXPECT_EQ(acc[0], 65535);
    EXPECT_EQ(acc[3], 0);
}

// A block as large as the passes take, of full-scale values: the block's 32-bit sums and
// 16-bit counts at their limits.
TEST(SigmaClip, TheLargestBlockStaysExact) {
    const std::size_t n = 19;
    Samples full(n, 65535);
    full[3] = 0;
    std::vector<const unsigned short*> frames(kSigmaBlockMax, full.data());
    // Starting from 5 and 7 shows that a block is added to earlier totals and does not replace
    // them.
    std::vector<std::uint64_t> sum(n, 5);
    std::vector<std::uint64_t> squares(n, 7);
    SigmaSumsSpan(sum.data(), squares.data(), frames.data(), kSigmaBlockMax, n);
    EXPECT_EQ(sum[0], 5 + 65535ull * kSigmaBlockMax);
    EXPECT_EQ(squares[18], 7 + 65535ull * 65535 * kSigmaBlockMax);
    EXPECT_EQ(sum[3], 5u);
    // Bounds set by hand to the whole range keep every value, so the sums and counts reach the
    // most a single block can give.
    const Samples low(n, 0);
    const Samples high(n, 65535);
    std::vector<std::uint64_t> keptSum(n, 1);
    std::vector<std::uint32_t> kept(n, 2);
    SigmaKeptSpan(keptSum.data(), kept.data(), low.data(), high.data(), frames.data(),
                  kSigmaBlockMax, n);
    EXPECT_EQ(keptSum[17], 1 + 65535ull * kSigmaBlockMax);
    EXPECT_EQ(kept[17], 2u + kSigmaBlockMax);
    EXPECT_EQ(kept[3], 2u + kSigmaBlockMax);
}

}  // namespace
