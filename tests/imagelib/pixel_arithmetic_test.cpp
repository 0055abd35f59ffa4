// Differences, copies and single-sample tests between 16-bit images.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <vector>

#include "imagelib/imagelib.h"
#include "tests/imagelib/test_images.h"
#include "tests/support/with_threads.h"

namespace {

using InPlace = void (*)(unsigned short*, unsigned short*, int, int, int);

// The comparison must come before the subtraction: both operands promote to int, so a negative
// difference cast back to unsigned short would wrap, and 5 - 7 would give 65534 instead of 0.
unsigned short Saturating(unsigned short a, unsigned short b) {
    return a > b ? static_cast<unsigned short>(a - b) : 0;
}
// Taking the smaller from the larger keeps the int difference within 0 .. 65535, so the cast loses
// nothing, even for 0 and 65535.
unsigned short Absolute(unsigned short a, unsigned short b) {
    return static_cast<unsigned short>(a > b ? a - b : b - a);
}
unsigned short Copied(unsigned short, unsigned short b) {
    return b;
}

struct InPlaceCase {
    const char* name;
    InPlace op;
    unsigned short (*reference)(unsigned short, unsigned short);
};

// The tests for empty images and for thread counts loop over this table, so an entry added here
// runs in both. The thread test picks its expected image by comparing `op`, and needs a branch for
// a new entry.
const InPlaceCase kInPlace[] = {
    {"SubImage", SubImage, Saturating},
    {"AbsImage", AbsImage, Absolute},
    {"CopyImage", CopyImage, Copied},
};

// Each image is 1 x 1, so the address of one local variable serves as the whole buffer.
TEST(PixelArithmetic, WorkedSamples) {
    struct Case {
        const char* what;
        InPlace op;
        unsigned short a, b, result;
    };
    const Case cases[] = {
        {"7 - 5", SubImage, 7, 5, 2},
        {"5 - 7 saturates", SubImage, 5, 7, 0},
        {"equal", SubImage, 9, 9, 0},
        {"|5 - 7|", AbsImage, 5, 7, 2},
        {"|7 - 5|", AbsImage, 7, 5, 2},
        {"|0 - 65535|", AbsImage, 0, 65535, 65535},
        {"|65535 - 0|", AbsImage, 65535, 0, 65535},
        {"copy", CopyImage, 3, 65535, 65535},
    };
    for (const Case& c : cases) {
        // The fifth argument must not influence the result: each case expects the same sample for
        // 0, -1 and INT_MAX.
        for (const int fifth : {0, -1, INT_MAX}) {
            // Set again for each run, because the operation overwrites `a`.
            unsigned short a = c.a;
            unsigned short b = c.b;
            c.op(&a, &b, 1, 1, fifth);
            EXPECT_EQ(a, c.result) << c.what << ", fifth argument " << fifth;
            EXPECT_EQ(b, c.b) << c.what << ": the source changed";
        }
    }
}

// The flag selects the rule: 0 saturates, so 5 and 7 give 0, while any of the nonzero values
// tried, negative ones included, gives the absolute difference 2.
TEST(PixelArithmetic, DifImageWritesOnlyTheDestination) {
    struct Case {
        unsigned short a, b;
        int absolute;
        unsigned short result;
    };
    const Case cases[] = {
        {5, 7, 0, 0},
        {7, 5, 0, 2},
        {5, 7, 1, 2},
        {7, 5, 1, 2},
        {5, 7, -1, 2},
        {7, 5, -1, 2},
        {0, 65535, INT_MIN, 65535},
    };
    for (const Case& c : cases) {
        Image a = {c.a, c.a};
        Image b = {c.b, c.b};
        // No case expects 1, so a destination sample that was never written shows up as a
        // mismatch.
        Image dst = {1, 1};
        DifImage(dst.data(), a.data(), b.data(), 2, 1, c.absolute);
        EXPECT_EQ(dst, Image(2, c.result)) << c.a << ", " << c.b << ", flag " << c.absolute;
        EXPECT_EQ(a, Image(2, c.a));
        EXPECT_EQ(b, Image(2, c.b));
    }
}

// A buffer may be its own operand: each sample has to be read before it is overwritten. A sample
// minus itself is 0 under both rules, and a copy onto itself leaves the data as it was.
TEST(PixelArithmetic, SameBufferAsOperand) {
    const Image original = {0, 1, 65535, 32768, 7, 12345};
    Image buf = original;
    SubImage(buf.data(), buf.data(), 3, 2, 0);
    EXPECT_EQ(buf, Image(6, 0)) << "SubImage";
    buf = original;
    AbsImage(buf.data(), buf.data(), 3, 2, 0);
    EXPECT_EQ(buf, Image(6, 0)) << "AbsImage";
    buf = original;
    CopyImage(buf.data(), buf.data(), 3, 2, 0);
    EXPECT_EQ(buf, original) << "CopyImage";

    // The destination of DifImage as its first and as its second source.
    const Image other = {5, 5, 5, 5, 5, 5};
    for (const int absolute : {0, 1}) {
        Image a = original;
        Image b = other;
        DifImage(a.data(), a.data(), b.data(), 3, 2, absolute);
        Image c = other;
        // Here the destination is the second source, so the operands trade places. For the sample
        // 7 against 5 with flag 0, `a` receives 7 - 5 = 2 while `d` receives 5 - 7, saturated to
        // 0.
        Image d = original;
        DifImage(d.data(), c.data(), d.data(), 3, 2, absolute);
        for (std::size_t i = 0; i < original.size(); ++i) {
            const auto rule = absolute ? Absolute : Saturating;
            EXPECT_EQ(a[i], rule(original[i], other[i])) << "dst = a, flag " << absolute;
            EXPECT_EQ(d[i], rule(other[i], original[i])) << "dst = b, flag " << absolute;
        }
    }
}

// A zero or negative dimension means no samples, whatever the other dimension is. The buffers
// still hold three samples, and the values are chosen so that a write would show: 9 and 4 give 5
// by either difference and 4 by a copy, never 9.
TEST(PixelArithmetic, EmptyImagesChangeNothing) {
    const int shapes[][2] = {{0, 3}, {3, 0}, {-2, 3}, {3, -2}, {INT_MIN, 1}};
    for (const auto& s : shapes) {
        for (const InPlaceCase& c : kInPlace) {
            Image a = {9, 9, 9};
            Image b = {4, 4, 4};
            c.op(a.data(), b.data(), s[0], s[1], 0);
            EXPECT_EQ(a, Image(3, 9)) << c.name << " " << s[0] << "x" << s[1];
        }
        Image dst = {9, 9, 9};
        Image a = {4, 4, 4};
        // Both sources are the same buffer, so a sample written by mistake would be 0 and not 9.
        DifImage(dst.data(), a.data(), a.data(), s[0], s[1], 1);
        EXPECT_EQ(dst, Image(3, 9)) << "DifImage " << s[0] << "x" << s[1];
    }
}

TEST(GetPix, ComparesOneSampleStrictly) {
    // 3 x 2: row 0 is 0, 50, 51; row 1 is 65535, 1, 50.
    Image buf = {0, 50, 51, 65535, 1, 50};
    struct Case {
        unsigned short threshold;
        int x, y;
        bool above;
    };
    // Samples lie row by row, so (x, y) is index y * 3 + x and (0, 1) is the 65535 at index 3.
    // Nothing can exceed a threshold of 65535, while 65534 is exceeded by that sample alone.
    const Case cases[] = {
        {50, 1, 0, false},   {50, 2, 0, true},     {50, 2, 1, false}, {50, 0, 1, true},
        {0, 0, 0, false},    {0, 1, 1, true},      {0, 0, 1, true},   {65535, 0, 1, false},
        {65534, 0, 1, true}, {65535, 2, 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetPix(buf.data(), c.threshold, 3, 2, c.x, c.y), c.above)
            << "threshold " << c.threshold << " at " << c.x << ", " << c.y;
}

TEST(GetPix, CoordinatesOutsideTheImageAreNotAbove) {
    // The buffer holds exactly the image, so a read past it would show under AddressSanitizer.
    Image buf(6, 65535);
    // The coordinates must be checked one by one, not as a combined index: (3, 0) maps to index 3,
    // which is inside the buffer as the first sample of row 1 and would count as above.
    const int points[][2] = {
        {-1, 0},           {0, -1}, {3, 0}, {0, 2}, {3, 1}, {-4, 1}, {2, 5}, {INT_MIN, INT_MIN},
        {INT_MAX, INT_MAX}};
    for (const auto& p : points)
        EXPECT_FALSE(GetPix(buf.data(), 0, 3, 2, p[0], p[1])) << p[0] << ", " << p[1];
    // With no columns or rows even (0, 0) is outside, although the buffer has a bright sample
    // there.
    EXPECT_FALSE(GetPix(buf.data(), 0, 0, 0, 0, 0)) << "empty image";
    EXPECT_TRUE(GetPix(buf.data(), 0, 3, 2, 2, 1)) << "last sample";
}

// Random images of several shapes against the per-sample rule, at every team.
TEST(PixelArithmetic, MatchSequentialReferenceAtEveryThreadCount) {
    const int shapes[][2] = {{1, 1}, {37, 1}, {1, 23}, {64, 24}, {131, 7}};
    // Incremented before each use, so that every image has its own seed and a failure can be
    // repeated.
    unsigned seed = 11;
    for (const auto& s : shapes) {
        const Image a = RandomImage(s[0], s[1], 1.0, 0, 0, ++seed);
        const Image b = RandomImage(s[0], s[1], 1.0, 0, 0, ++seed);
        Image diff(a.size());
        Image abs(a.size());
        // The expected images are computed once by a plain loop, outside the team loop, so every
        // team is held to the same result.
        for (std::size_t i = 0; i < a.size(); ++i) {
            diff[i] = Saturating(a[i], b[i]);
            abs[i] = Absolute(a[i], b[i]);
        }
        for (const Team& team : kTeams) {
            WithThreads(team.threads, team.levels, [&] {
                for (const InPlaceCase& c : kInPlace) {
                    Image x = a;
                    Image y = b;
                    c.op(x.data(), y.data(), s[0], s[1], 0);
                    // The last branch stands for AbsImage by elimination; any further operation in
                    // the table would be compared with `abs` too.
                    EXPECT_EQ(x, c.op == CopyImage  ? b
                                 : c.op == SubImage ? diff
                                                    : abs)
                        << c.name << " " << s[0] << "x" << s[1] << ", " << Describe(team);
                    EXPECT_EQ(y, b) << c.name;
                }
                // 7 stands for a nonzero flag other than 1, which must still select the absolute
                // difference.
                for (const int absolute : {0, 7}) {
                    Image dst(a.size(), 1);
                    Image x = a;
                    Image y = b;
                    DifImage(dst.data(), x.data(), y.data(), s[0], s[1], absolute);
                    EXPECT_EQ(dst, absolute ? abs : diff)
                        << "DifImage " << s[0] << "x" << s[1] << ", " << Describe(team);
                    EXPECT_EQ(x, a);
                    EXPECT_EQ(y, b);
                }
            });
        }
    }
}

}  // namespace
