// The fill and stacking operators against a scalar reference, at several thread counts.
#include <gtest/gtest.h>
#include <omp.h>

#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "imagelib/imagelib.h"
#include "imagelib/parallel_rows.h"
#include "tests/support/with_threads.h"

namespace {

using Image = std::vector<unsigned short>;
using Operator = void (*)(unsigned short*, unsigned short*, int, int, int);

// Checks the block split, the mode lookup, the span kernel and the image operators against scalar
// rules or values worked by hand. The three reference functions share one signature (accumulator,
// frame sample, frame index), so a table can pair each operator with its rule and one loop can run
// them alike. The operators fold a frame into the accumulator in place, so results depend on the
// order and index of the calls. They must not depend on the team that WithThreads sets for a body.
unsigned short ReferenceMax(unsigned short a, unsigned short f, int) {
    return f > a ? f : a;
}
unsigned short ReferenceMin(unsigned short a, unsigned short f, int) {
    return f < a ? f : a;
}
// The running mean: `a` stands for n frames and weighs n, the new sample weighs 1, and the
// division truncates. The product needs 64 bits, since 100000 * 65535 is past 2^32, and `n + 1LL`
// keeps the divisor from overflowing at INT_MAX. With n = 0 the result is f, whatever `a` holds.
unsigned short ReferenceAvr(unsigned short a, unsigned short f, int n) {
    return static_cast<unsigned short>((static_cast<std::int64_t>(n) * a + f) / (n + 1LL));
}

struct OperatorCase {
    const char* name;
    Operator op;
    unsigned short (*reference)(unsigned short, unsigned short, int);
};

// An operator added here also runs through the thread-count, aliasing and bounds tests, which loop
// over this table.
const OperatorCase kOperators[] = {
    {"SLImage", SLImage, ReferenceMax},
    {"SDImage", SDImage, ReferenceMin},
    {"AvrImage", AvrImage, ReferenceAvr},
};

TEST(BlockRule, SplitsIterationsInMemberOrder) {
    struct Case {
        int n, members;
        std::vector<std::pair<int, int>> blocks;  // (first, count) for each member
    };
    // The first n % members blocks get one iteration more: 10 over 4 is 2 each with 2 left over,
    // so the counts are 3, 3, 2, 2 and the starts 0, 3, 6, 8. Members without work get empty
    // blocks that start where the work ends, and a negative n counts as no work.
    const Case cases[] = {
        {10, 4, {{0, 3}, {3, 3}, {6, 2}, {8, 2}}},
        {2, 8, {{0, 1}, {1, 1}, {2, 0}, {2, 0}, {2, 0}, {2, 0}, {2, 0}, {2, 0}}},
        {8, 1, {{0, 8}}},
        {9, 3, {{0, 3}, {3, 3}, {6, 3}}},
        {0, 3, {{0, 0}, {0, 0}, {0, 0}}},
        {-5, 2, {{0, 0}, {0, 0}}},
    };
    for (const Case& c : cases) {
        for (int k = 0; k < c.members; ++k) {
            // -1 is no valid result for either value, so an output that BlockOf leaves unset shows
            // up.
            int first = -1;
            int count = -1;
            BlockOf(c.n, c.members, k, &first, &count);
            EXPECT_EQ(std::make_pair(first, count), c.blocks[static_cast<std::size_t>(k)])
                << "n=" << c.n << " members=" << c.members << " member=" << k;
        }
    }
}

TEST(StackMode, TextSelectsRuleInitialValueAndOperator) {
    struct Case {
        const char* text;
        StackMode mode;
        unsigned short init;
        Operator op;
    };
    // Only the exact lower-case texts `sl` and `sd` select the maximum and minimum; the other
    // spellings, the empty text included, give the average. The initial values are neutral: no
    // sample is below 0 or above 65535, so the first frame always takes over.
    const Case cases[] = {
        {"sl", StackMode::kMax, 0, SLImage},       {"sd", StackMode::kMin, 65535, SDImage},
        {"avr", StackMode::kAverage, 0, AvrImage}, {"AVR", StackMode::kAverage, 0, AvrImage},
        {"sl2", StackMode::kAverage, 0, AvrImage}, {"", StackMode::kAverage, 0, AvrImage},
        {"SL", StackMode::kAverage, 0, AvrImage},
    };
    for (const Case& c : cases) {
        const StackMode mode = StackModeFromText(c.text);
        EXPECT_EQ(mode, c.mode) << c.text;
        EXPECT_EQ(StackInitialValue(mode), c.init) << c.text;
        EXPECT_EQ(StackOperatorOf(mode), c.op) << c.text;
    }
}

// The per-sample rules on spans of every length around a vector register, against the
// scalar reference.
TEST(StackSpan, EveryModeMatchesTheReferenceOnEverySpanLength) {
    const std::pair<StackMode, unsigned short (*)(unsigned short, unsigned short, int)> modes[] = {
        {StackMode::kMax, ReferenceMax},
        {StackMode::kMin, ReferenceMin},
        {StackMode::kAverage, ReferenceAvr}};
    std::mt19937 rng(5);
    for (const auto& [mode, reference] : modes) {
        for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 33u, 1000u}) {
            // The largest sum is 65535 * (index + 1): at 32767 it still fits a signed 32-bit
            // integer (2147450880), at 65535 only an unsigned one (4294901760), at 1000000
            // neither.
            for (int index : {0, 1, 7, 32767, 65535, 1000000}) {
                Image acc(n), frame(n), expected(n);
                for (std::size_t i = 0; i < n; ++i) {
                    acc[i] = static_cast<unsigned short>(rng());
                    frame[i] = static_cast<unsigned short>(rng());
                    expected[i] = reference(acc[i], frame[i], index);
                }
                StackSpan(mode, acc.data(), frame.data(), n, index);
                EXPECT_EQ(acc, expected) << "n " << n << ", index " << index;
            }
        }
    }
}

TEST(StackSpan, AverageIsTheTruncatedQuotientForEveryFrameAndDivisor) {
    // Every frame sample against accumulators above, below and equal to it, for every divisor
    // up to 1100, those around each power of two, and large ones; the quotient is computed
    // here in 64 bits. 65541 samples: sixteen-sample blocks and a remainder.
    std::vector<int> indices;
    for (int i = 0; i < 1100; ++i)
        indices.push_back(i);
    // Divisors 2^k - 1, 2^k and 2^k + 1, stored as index d - 1. The condition drops just 2^31 + 1,
    // whose index does not fit an int.
    for (int k = 11; k <= 31; ++k)
        for (long long d : {(1LL << k) - 1, 1LL << k, (1LL << k) + 1})
            if (d - 1 <= 2147483647LL) indices.push_back(static_cast<int>(d - 1));
    indices.push_back(2147483647 - 1);
    const std::size_t n = 65541;
    std::vector<unsigned short> frame(n), acc(n), want(n);
    for (int index : indices) {
        // Pattern 0 holds the accumulator at the low 16 bits of the index while the frame sweeps
        // its range. 40503 is odd, so its multiples pass through all 65536 values in scattered
        // order. Pattern 1 makes both samples equal, and the mean must give that sample back.
        for (unsigned pattern : {0u, 40503u, 1u}) {
            for (std::size_t i = 0; i < n; ++i) {
                frame[i] = static_cast<unsigned short>(i);
                acc[i] = static_cast<unsigned short>(pattern == 1u ? i : i * pattern + index);
                want[i] = static_cast<unsigned short>(
                    (static_cast<std::int64_t>(index) * acc[i] + frame[i]) / (index + 1LL));
            }
            StackSpan(StackMode::kAverage, acc.data(), frame.data(), n, index);
            ASSERT_EQ(acc, want) << "index " << index << ", pattern " << pattern;
        }
    }
}

// One sample folded through a sequence of frames, checked after every frame.
TEST(StackingOperators, FoldFramesAtOneSample) {
    struct Case {
        const char* what;
        Operator op;
        unsigned short init;
        std::vector<unsigned short> frames;
        std::vector<unsigned short> after;  // accumulator after each frame
        int firstIndex;
    };
    // The average of 5, 7, 6 goes 5, (5 + 7) / 2 = 6, (2 * 6 + 6) / 3 = 6. Truncation carries into
    // the next step: 3, 0, 0 gives 3, 1 and then (2 * 1 + 0) / 3 = 0, although the true mean is 1.
    // At index 32769, (32769 * 65535 + 32768) / 32770 falls short of 65535 and gives 65534.
    const Case cases[] = {
        {"maximum from 0", SLImage, 0, {5, 7, 6}, {5, 7, 7}, 0},
        {"minimum from 65535", SDImage, 65535, {5, 7, 6}, {5, 5, 5}, 0},
        {"average", AvrImage, 0, {5, 7, 6}, {5, 6, 6}, 0},
        {"average truncates the mean", AvrImage, 0, {1, 2}, {1, 1}, 0},
        {"average folds into the truncated value", AvrImage, 0, {3, 0, 0}, {3, 1, 0}, 0},
        {"average of late brightness", AvrImage, 0, {0, 0, 3}, {0, 0, 1}, 0},
        {"frame 0 replaces the accumulator", AvrImage, 999, {4}, {4}, 0},
        {"maximum ignores a negative index", SLImage, 10, {5, 12}, {10, 12}, -7},
        {"minimum ignores a negative index", SDImage, 10, {5, 12}, {5, 5}, -7},
        {"maximum ignores a large index", SLImage, 10, {5, 12}, {10, 12}, INT_MAX - 1},
        {"average past 32767 frames", AvrImage, 65535, {65535, 32768}, {65535, 65534}, 32768},
        {"average at the largest index", AvrImage, 40000, {65535}, {40000}, INT_MAX},
    };
    for (const Case& c : cases) {
        unsigned short acc = c.init;
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            unsigned short frame = c.frames[i];
            c.op(&acc, &frame, 1, 1, c.firstIndex + static_cast<int>(i));
            EXPECT_EQ(acc, c.after[i]) << c.what << ", after frame " << i;
        }
    }
}

TEST(StackingOperators, AverageOfLongRunsOfFullSamplesStaysFull) {
    // 65535 * (n + 1) leaves the signed 32-bit range after index 32767; the average must not.
    // On one thread: 32800 calls of a full team each would only measure the machine's load.
    Image acc(5, 0);
    Image frame(5, 65535);
    WithThreads(1, 1, [&] {
        for (int n = 0; n < 32800; ++n)
            AvrImage(acc.data(), frame.data(), 5, 1, n);
    });
    EXPECT_EQ(acc, Image(5, 65535));

    Image mixed = {65535, 40000, 1, 0, 32768};
    Image bright(5, 65535);
    const int n = 100000;
    // Computed first, since AvrImage overwrites `mixed`. At this index a full frame sample raises
    // the accumulator by less than 1, so each sample keeps its value, though the sum reaches
    // 6553565535.
    Image expected(5);
    for (std::size_t i = 0; i < 5; ++i)
        expected[i] = ReferenceAvr(mixed[i], bright[i], n);
    AvrImage(mixed.data(), bright.data(), 5, 1, n);
    EXPECT_EQ(mixed, expected);
}

// Every operator, on images of many shapes, equals the scalar reference with one thread and
// with many, with nested regions inactive and active.
TEST(StackingOperators, MatchScalarReferenceAtEveryThreadCount) {
    struct Shape {
        int width, height;
    };
    const Shape shapes[] = {{1, 1}, {17, 1}, {1, 13}, {33, 2}, {64, 48}, {7, 9}};
    const int teams[][2] = {{1, 1}, {3, 1}, {8, 1}, {3, 2}, {4, 2}};
    std::mt19937 rng(7);
    for (const Shape& s : shapes) {
        const std::size_t n = static_cast<std::size_t>(s.width) * s.height;
        std::vector<Image> frames(4, Image(n));
        for (Image& f : frames)
            for (auto& v : f)
                v = static_cast<unsigned short>(rng() % 3 == 0 ? 65535 : rng());
        // From index 0 the first frame replaces the initial value; from 50000 on the average
        // keeps most of it and its sums need more than 32 bits.
        for (const int start : {0, 50000}) {
            for (const OperatorCase& oc : kOperators) {
                // The starting value matters: at index 50000 a full sample turns 1234 into 1234 +
                // 64301 / 50001, truncated to 1235, while at index 0 the average discards it.
                Image expected(n, 1234);
                for (std::size_t i = 0; i < frames.size(); ++i)
                    for (std::size_t k = 0; k < n; ++k)
                        expected[k] =
                            oc.reference(expected[k], frames[i][k], start + static_cast<int>(i));
                for (const auto& team : teams) {
                    Image acc(n, 0);
                    WithThreads(team[0], team[1], [&] {
                        InitImage(acc.data(), s.width, s.height, 1234);
                        for (std::size_t i = 0; i < frames.size(); ++i)
                            oc.op(acc.data(), frames[i].data(), s.width, s.height,
                                  start + static_cast<int>(i));
                    });
                    EXPECT_EQ(acc, expected)
                        << oc.name << " " << s.width << "x" << s.height << " from index " << start
                        << ", threads " << team[0] << ", levels " << team[1];
                }
            }
        }
    }
}

TEST(StackingOperators, SameBufferAsFrameLeavesItUnchanged) {
    Image original = {0, 1, 65535, 32768, 7, 12345};
    for (const OperatorCase& oc : kOperators) {
        // Both pointers name one buffer. Each rule returns the sample when its two inputs are
        // equal; the average gives (5 * a + a) / 6 = a.
        Image buf = original;
        oc.op(buf.data(), buf.data(), 3, 2, 5);
        EXPECT_EQ(buf, original) << oc.name;
    }
}

// Nothing outside width x height is touched, and nothing at all without rows or columns.
TEST(StackingOperators, WriteOnlyInsideTheImage) {
    struct Shape {
        int width, height;
    };
    const Shape shapes[] = {{3, 2}, {0, 4}, {4, 0}, {-1, 3}, {3, -2}, {0, 0}};
    for (const Shape& s : shapes) {
        // Only 3 x 2 has samples to write; the other 6 of the 12 are guards behind the image.
        const std::size_t inside = s.width > 0 && s.height > 0 ? 6 : 0;
        Image buf(12, 77);
        InitImage(buf.data(), s.width, s.height, 65535);
        for (std::size_t i = 0; i < buf.size(); ++i)
            EXPECT_EQ(buf[i], i < inside ? 65535 : 77) << s.width << "x" << s.height << " at " << i;
        for (const OperatorCase& oc : kOperators) {
            // Inside the image, 77 and 500 at index 1 give 500 for the maximum, 77 for the minimum
            // and 577 / 2 = 288 for the average.
            Image acc(12, 77);
            Image frame(12, 500);
            oc.op(acc.data(), frame.data(), s.width, s.height, 1);
            for (std::size_t i = 0; i < acc.size(); ++i)
                EXPECT_EQ(acc[i], i < inside ? oc.reference(77, 500, 1) : 77)
                    << oc.name << " " << s.width << "x" << s.height << " at " << i;
        }
    }
}

}  // namespace
