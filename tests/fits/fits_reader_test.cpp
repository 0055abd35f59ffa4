/*
 * Exercises the FITS reader on files made by the writer or assembled byte by byte. The reader
 * keeps one file at a time in the global record Fits: getFits loads it in one call, while
 * getFisHeader, getFitsImageSize and getFitsImage do so in steps, in that order. Tests therefore
 * look at Fits after the call, and some load one file over another to show that nothing stale
 * remains. The reader also reports on stdout, so the calls run between a capture and its release.
 * Broken image data ends the process, which is why those cases run as death tests.
 */
#include "fits/fits_reader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fits/fits_writer.h"
#include "tests/fits/fits_test_util.h"

namespace {

using ::testing::Eq;
using ::testing::ExitedWithCode;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// The buffer holds the 19 characters of a card's columns 11 to 29 and the closing NUL, so expected
// values below are padded to 19 characters.
std::string Value(const char* key) {
    char value[20];
    getFitsValue(key, value);
    return value;
}

// Compares in host byte order, two bytes a sample. The null and length checks come first, so
// memcmp never runs on an image that is absent or of another length.
bool ImageIs(const std::vector<unsigned short>& samples) {
    return Fits.image != nullptr &&
           Fits.imageSize == static_cast<std::int32_t>(samples.size() * 2) &&
           std::memcmp(Fits.image, samples.data(), samples.size() * 2) == 0;
}

// A card in the standard's fixed format: the value ends in column 30.
std::string StandardCard(const std::string& keyword, const std::string& value) {
    // The value may have at most 20 characters, or the unsigned padding count wraps round. For "2"
    // the padding is 19 blanks, which puts the digit in column 30.
    std::string card = keyword;
    card.resize(8, ' ');
    card += "= " + std::string(20 - value.size(), ' ') + value;
    card.resize(80, ' ');
    return card;
}

// Overwrites card `slot` of a file's first block.
void PutCard(std::vector<unsigned char>* file, int slot, const std::string& card) {
    // The card must hold at least 80 characters, as the copy takes that many whatever its length.
    std::memcpy(file->data() + slot * 80, card.data(), 80);
}

// Card slots of the files the writer makes.
constexpr int kBitpixSlot = 1;
constexpr int kNaxis1Slot = 3;
constexpr int kNaxis2Slot = 4;
constexpr int kEndSlot = 8;

class FitsReader : public FitsTest {};

TEST_F(FitsReader, LoadsWhatTheWriterWrote) {
    const std::string path = Path("moon.fts");
    const std::vector<unsigned short> samples =
        WriteTestImage(path, 1024, 768, 0x1234, "/data/night1/imx585_moon.fts");

    // 1024 x 768 samples of 2 bytes are 1572864 bytes, which fill 547 blocks of 2880 once padded.
    // With the header block that makes 548 blocks, or 1578240 bytes.
    CaptureStdout();
    const int loaded = getFits(path.c_str());
    EXPECT_EQ(GetCapturedStdout(),
              "Path    " + path + "\nFitsSize 1578240 bytes\nFitsSize 548 Blocks\n");
    ASSERT_EQ(loaded, 1);
    EXPECT_STREQ(Fits.path, path.c_str());
    EXPECT_EQ(std::memcmp(Fits.header, FtsHeader, 2880), 0);
    EXPECT_EQ(getFitsImageSize(), 1572864);
    EXPECT_TRUE(ImageIs(samples));

    const std::string blanks(18, ' ');
    EXPECT_EQ(Value("NAXIS"), blanks + "2");
    EXPECT_EQ(Value("NAXIS2"), "                768");
    EXPECT_EQ(Value("SENSOR"), "'imx585           '");
    EXPECT_EQ(Value("OBJECT"), "Unknown");
    EXPECT_EQ(Value(""), blanks + "T");
    EXPECT_EQ(Value("END"), blanks + " ");
    // A key longer than a whole 80-character card can match none, so the answer is the one for an
    // absent keyword.
    EXPECT_EQ(Value(std::string(81, ' ').c_str()), "Unknown");

    // The image is held: a second load returns it without touching the file.
    unsigned char* const image = Fits.image;
    ASSERT_EQ(std::remove(path.c_str()), 0);
    EXPECT_EQ(getFitsImage(), image);
    EXPECT_TRUE(ImageIs(samples));
}

TEST_F(FitsReader, ASecondFileReplacesTheImageHeld) {
    // The images take 64, 2400 and 64 bytes, so the held image has to grow and then shrink. The
    // third file goes through the separate steps instead of getFits.
    const std::vector<unsigned short> first = WriteTestImage(Path("a.fts"), 8, 4, 0x1111);
    const std::vector<unsigned short> second = WriteTestImage(Path("b.fts"), 40, 30, 0x2222);
    const std::vector<unsigned short> third = WriteTestImage(Path("c.fts"), 8, 4, 0x3333);
    CaptureStdout();
    ASSERT_EQ(getFits(Path("a.fts").c_str()), 1);
    EXPECT_TRUE(ImageIs(first));
    ASSERT_EQ(getFits(Path("b.fts").c_str()), 1);
    EXPECT_TRUE(ImageIs(second));
    ASSERT_EQ(getFisHeader(Path("c.fts").c_str()), 1);
    getFitsImageSize();
    EXPECT_EQ(getFitsImage(), Fits.image);
    EXPECT_TRUE(ImageIs(third));
    GetCapturedStdout();
}

TEST_F(FitsReader, MissingOrShortFileGivesNoHeader) {
    WriteTestImage(Path("held.fts"), 4, 4);
    // 1000 bytes are less than one 2880-byte header block, hence the report of 0 blocks.
    WriteBytes(Path("short.fts"), std::vector<unsigned char>(1000, 'A'));
    struct Case {
        std::string path;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {Path("missing.fts"), "Path    " + Path("missing.fts") + "\n", SystemError("stat", ENOENT)},
        {Path("short.fts"),
         "Path    " + Path("short.fts") + "\nFitsSize 1000 bytes\nFitsSize 0 Blocks\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        CaptureStdout();
        // Each case starts with a good image loaded, otherwise the null checks at the end would
        // prove nothing.
        ASSERT_EQ(getFits(Path("held.fts").c_str()), 1);
        GetCapturedStdout();

        CaptureStdout();
        CaptureStderr();
        EXPECT_EQ(getFits(c.path.c_str()), 0);
        EXPECT_EQ(GetCapturedStderr(), c.err);
        EXPECT_EQ(GetCapturedStdout(), c.out);
        EXPECT_STREQ(Fits.path, c.path.c_str());
        // Nothing of the file loaded before stays to be taken for this one.
        EXPECT_EQ(Fits.image, nullptr);
        EXPECT_EQ(Fits.imageSize, 0);
    }
}

TEST_F(FitsReader, RefusesAPathLongerThan511Characters) {
    std::string longest = dir_;
    // Directory names of 100 characters stay below the usual limit for one name, so stat fails
    // with ENOENT and not because a name is too long. The cut to 511 may fall on a slash, so the
    // last character is set afterwards.
    while (longest.size() < 511)
        longest += "/" + std::string(100, 'd');
    longest.resize(511);
    longest.back() = 'f';

    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(getFisHeader(longest.c_str()), 0);
    EXPECT_EQ(GetCapturedStderr(), SystemError("stat", ENOENT));
    EXPECT_EQ(GetCapturedStdout(), "Path    " + longest + "\n");
    EXPECT_STREQ(Fits.path, longest.c_str());

    // At 512 characters the path is refused before anything is printed, and Fits.path is left
    // empty rather than cut short.
    const std::string tooLong = longest + "f";
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(getFisHeader(tooLong.c_str()), 0);
    EXPECT_EQ(GetCapturedStderr(), "serfold: " + tooLong + ": path longer than 511 characters\n");
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_STREQ(Fits.path, "");
}

TEST_F(FitsReader, LoadsADataBlockWithoutItsPadding) {
    const std::string path = Path("unpadded.fts");
    const std::vector<unsigned short> samples = WriteTestImage(path, 10, 10);
    std::vector<unsigned char> file = ReadBytes(path);
    // 10 x 10 samples are 200 bytes; the file ends right after them instead of at a block
    // boundary.
    file.resize(2880 + 200);
    WriteBytes(path, file);
    CaptureStdout();
    EXPECT_EQ(getFits(path.c_str()), 1);
    GetCapturedStdout();
    EXPECT_TRUE(ImageIs(samples));
}

TEST_F(FitsReader, ReadsLengthsOfStandardFixedFormatCards) {
    struct Case {
        const char* name;
        int bitpix;
        int width;
        std::vector<unsigned char> stored;
        std::vector<unsigned char> loaded;  // host order, written for a little-endian host
    };
    const Case cases[] = {
        {"16 bits", 16, 2, {0x12, 0x34, 0xab, 0xcd}, {0x34, 0x12, 0xcd, 0xab}},
        // An odd length: the last, unpaired byte stays as stored.
        {"8 bits, odd count", 8, 3, {0x01, 0x02, 0x03}, {0x02, 0x01, 0x03}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> file(2880, ' ');
        PutCard(&file, 0, StandardCard("SIMPLE", "T"));
        PutCard(&file, 1, StandardCard("BITPIX", std::to_string(c.bitpix)));
        PutCard(&file, 2, StandardCard("NAXIS", "2"));
        PutCard(&file, 3, StandardCard("NAXIS1", std::to_string(c.width)));
        PutCard(&file, 4, StandardCard("NAXIS2", "1"));
        PutCard(&file, 5, std::string("END") + std::string(77, ' '));
        file.insert(file.end(), c.stored.begin(), c.stored.end());
        const std::string path = Path("standard.fits");
        WriteBytes(path, file);

        CaptureStdout();
        const int loaded = getFisHeader(path.c_str());
        GetCapturedStdout();
        ASSERT_EQ(loaded, 1);
        // BITPIX, NAXIS1 and NAXIS2 have their last digit in column 30, beyond what getFitsValue
        // returns, yet the length must use it: 16 bits x 2 x 1 gives 4 bytes, 8 bits x 3 x 1 gives
        // 3.
        ASSERT_EQ(getFitsImageSize(), static_cast<std::int32_t>(c.stored.size()));
        getFitsImage();
        if (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
            EXPECT_EQ(std::vector<unsigned char>(Fits.image, Fits.image + Fits.imageSize),
                      c.loaded);
        }
        // The card value itself stays the text of columns 11 to 29.
        EXPECT_EQ(Value("NAXIS1"), std::string(19, ' '));
    }
}

TEST(FitsChangeEndian, SwapsEveryPairInPlace) {
    struct Case {
        const char* name;
        int size;
        std::vector<unsigned char> before;
        std::vector<unsigned char> after;
    };
    const Case cases[] = {
        {"pairs", 4, {1, 2, 3, 4}, {2, 1, 4, 3}},
        {"odd count", 5, {1, 2, 3, 4, 5}, {2, 1, 4, 3, 5}},
        {"no length", 0, {1, 2}, {1, 2}},
        {"negative length", -2, {1, 2}, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> image = c.before;
        fits record{};
        record.imageSize = c.size;
        record.image = image.data();
        changeEndian(&record);
        EXPECT_EQ(image, c.after);
        // Swapping is its own inverse, so a second call must restore the original bytes, including
        // an unpaired last one.
        changeEndian(&record);
        EXPECT_EQ(image, c.before);
    }
    // A length without an image: the null pointer must be noticed before the length is used.
    fits empty{};
    empty.imageSize = 4;
    changeEndian(&empty);
    EXPECT_EQ(empty.image, nullptr);
}

// ---- Image load failures ----------------------------------------------------------------

struct FailureCase {
    // One way to damage a good file, with the errno value whose text the reader must print before
    // it exits. The spoil functions capture nothing, so they convert to plain function pointers.
    const char* name;
    void (*spoil)(std::vector<unsigned char>* file);
    int error;
};

const FailureCase kFailureCases[] = {
    {"DataShorterThanLength", [](std::vector<unsigned char>* f) { f->resize(2880 + 23); }, ENODATA},
    {"NoNaxis1Card",
     [](std::vector<unsigned char>* f) { std::memcpy(f->data() + kNaxis1Slot * 80, "NAXISX", 6); },
     EINVAL},
    {"NegativeLength",
     [](std::vector<unsigned char>* f) {
         // The 19 characters replace columns 11 to 29. With a 12 x 8 image, -16 bits a sample
         // gives a length of -192 bytes.
         std::memcpy(f->data() + kBitpixSlot * 80 + 10, "                -16", 19);
     },
     EINVAL},
    {"LengthBeyond32Bits",
     [](std::vector<unsigned char>* f) {
         // 65536 x 32768 samples of 2 bytes are 2 to the power 32 bytes, which would wrap to 0 in
         // 32 bits.
         std::memcpy(f->data() + kNaxis1Slot * 80 + 10, "              65536", 19);
         std::memcpy(f->data() + kNaxis2Slot * 80 + 10, "              32768", 19);
     },
     EINVAL},
    {"NoEndCard",
     [](std::vector<unsigned char>* f) { std::memcpy(f->data() + kEndSlot * 80, "COMMENT", 7); },
     ENODATA},
};

// GoogleTest finds this overload by argument type and prints the case's name instead of its raw
// bytes.
void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

class FitsReaderFailure : public FitsTest, public ::testing::WithParamInterface<FailureCase> {
protected:
    void SetUp() override {
        // In this style the child process runs the test binary again, so it passes through SetUp
        // and writes its own spoiled file before it reaches the exit.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        FitsTest::SetUp();
    }
};

TEST_P(FitsReaderFailure, ReportsReadAndExits) {
    const std::string path = Path("spoiled.fts");
    WriteTestImage(path, 12, 8);
    std::vector<unsigned char> file = ReadBytes(path);
    GetParam().spoil(&file);
    WriteBytes(path, file);
    // Eq compares the child's whole stderr, so any further output there fails the test as well.
    EXPECT_EXIT(
        {
            DiscardStdout();
            getFits(path.c_str());
        },
        ExitedWithCode(1), Eq(SystemError("read", GetParam().error)));
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them to be
// unique, which binds the name field of the cases.
INSTANTIATE_TEST_SUITE_P(Cases, FitsReaderFailure, ::testing::ValuesIn(kFailureCases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
