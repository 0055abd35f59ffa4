// The per-sample rules of a fold's calibration and rejection against scalar references.
#include "imagelib/frame_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "imagelib/imagelib.h"

namespace {

using Samples = std::vector<unsigned short>;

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
        Samples darkCopy = dark;
        SubImage(expected.data(), darkCopy.data(), static_cast<int>(n), 1, 0);
        SubtractDarkSpan(frame.data(), dark.data(), n);
        EXPECT_EQ(frame, expected) << n;
    }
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
                const Samples dark = RandomSamples(n, seed + 1, 0x3fff);
                const Samples start = RandomSamples(n, seed + 2);
                Samples expected = start;
                Samples subtracted = frame;
                SubtractDarkSpan(subtracted.data(), dark.data(), n);
                StackSpan(mode, expected.data(), subtracted.data(), n, index);
                Samples acc = start;
                Samples unchanged = frame;
                StackSpanDark(mode, acc.data(), unchanged.data(), dark.data(), n, index);
                EXPECT_EQ(acc, expected) << static_cast<int>(mode) << ", " << n << ", " << index;
                EXPECT_EQ(unchanged, frame);
            }
        }
    }
}

TEST(SampleStatistics, SumMinimumAndMaximum) {
    for (const std::size_t n : kLengths) {
        const Samples s = RandomSamples(n, 7 + static_cast<unsigned>(n));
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
    EXPECT_EQ(stats.sum, 70000ull * 65535);
}

// ---- Kappa-sigma ---------------------------------------------------------------------------

struct Sums {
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
    const auto keeps = [&](long v) {
        return v >= 0 && v <= 65535 &&
               SigmaKeeps(static_cast<unsigned>(v), s.sum, s.squares, s.frames, kappa);
    };
    if (low > high) {
        EXPECT_EQ(low, 65535) << what;
        EXPECT_EQ(high, 0) << what;
        const double mean = static_cast<double>(s.sum) / static_cast<double>(s.frames);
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
    const Kappa kappas[] = {{3, 1}, {1000, 1000}, {2500, 1000}, {1, 1000}, {100000, 1000}};
    for (int trial = 0; trial < 3000; ++trial) {
        const int n = 1 + static_cast<int>(rng() % 40);
        const unsigned spread = trial % 3 == 0 ? 65536 : 1u + rng() % 64;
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
        const unsigned m = k * k;
        for (int trial = 0; trial < 200; ++trial) {
            const unsigned c = rng() % 65536;
            const bool up = trial % 2 == 0 ? c < 65535 : c == 0;
            const unsigned room = up ? 65535 - c : c;
            const unsigned d = 1 + rng() % room;
            std::vector<unsigned> values(m, c);
            values.push_back(up ? c + d : c - d);
            const Sums s = SumsOf(values);
            const unsigned odd = values.back();
            EXPECT_TRUE(SigmaKeeps(odd, s.sum, s.squares, s.frames, {k * 1000, 1000}));
            EXPECT_FALSE(SigmaKeeps(odd, s.sum, s.squares, s.frames, {k * 1000 - 1, 1000}));
            ExpectExactBounds(s, {k, 1}, "on the bound");
            ExpectExactBounds(s, {k * 1000 - 1, 1000}, "just inside");
            ExpectExactBounds(s, {k * 1000 + 1, 1000}, "just outside");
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
        const auto inBlocks = [&](auto pass) {
            int block = 1;
            for (std::size_t first = 0; first < all.size();
                 first += static_cast<std::size_t>(block), ++block)
                pass(all.data() + first,
                     static_cast<int>(std::min<std::size_t>(block, all.size() - first)));
        };
        std::vector<std::uint64_t> sum(n);
        std::vector<std::uint64_t> squares(n);
        inBlocks([&](const unsigned short* const* frames, int count) {
            SigmaSumsSpan(sum.data(), squares.data(), frames, count, n);
        });
        Samples low(n);
        Samples high(n);
        SigmaBoundsSpan(low.data(), high.data(), sum.data(), squares.data(), n, frames, kappa);
        std::vector<std::uint64_t> keptSum(n);
        std::vector<std::uint32_t> kept(n);
        inBlocks([&](const unsigned short* const* frames, int count) {
            SigmaKeptSpan(keptSum.data(), kept.data(), low.data(), high.data(), frames, count, n);
        });
        Samples acc(n, 12345);
        SigmaAverageSpan(acc.data(), keptSum.data(), kept.data(), sum.data(), n, frames);
        for (std::size_t i = 0; i < n; ++i) {
            std::uint64_t s = 0;
            std::uint64_t q = 0;
            for (const Samples& x : f) {
                s += x[i];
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
            const std::uint64_t mean = kc >= 2 ? ks / kc : s / static_cast<std::uint64_t>(frames);
            ASSERT_EQ(acc[i], mean) << frames << " frames, sample " << i;
        }
    }
}

// A block as large as the passes take, of full-scale values: the block's 32-bit sums and
// 16-bit counts at their limits.
TEST(SigmaClip, TheLargestBlockStaysExact) {
    const std::size_t n = 19;
    Samples full(n, 65535);
    full[3] = 0;
    std::vector<const unsigned short*> frames(kSigmaBlockMax, full.data());
    std::vector<std::uint64_t> sum(n, 5);
    std::vector<std::uint64_t> squares(n, 7);
    SigmaSumsSpan(sum.data(), squares.data(), frames.data(), kSigmaBlockMax, n);
    EXPECT_EQ(sum[0], 5 + 65535ull * kSigmaBlockMax);
    EXPECT_EQ(squares[18], 7 + 65535ull * 65535 * kSigmaBlockMax);
    EXPECT_EQ(sum[3], 5u);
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
