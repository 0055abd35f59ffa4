// The master dark and the hot-pixel list as the run loads them, and the frame statistics'
// CSV file.
#include "recording/calibration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fits/fits_file_writer.h"
#include "recording/frame_stats_log.h"
#include "ser/ser_format.h"
#include "ser/ser_writer.h"
#include "tests/support/test_support.h"

namespace {

using Samples = std::vector<unsigned short>;

// A FITS file of one header block with the given cards and 16-bit samples as stored.
std::string FitsBytes(const std::vector<std::string>& cards,
                      const std::vector<std::uint16_t>& data) {
    std::string bytes;
    for (const std::string& card : cards) {
        // Each card is padded with spaces to the 80 columns that FITS gives it.
        std::string c = card;
        c.resize(80, ' ');
        bytes += c;
    }
    // END and its 77 spaces make one more card of 80 columns. The header is then filled to one
    // block of 2880 bytes, room for 36 cards with END among them; the resize would cut off any
    // beyond that.
    bytes += std::string("END").append(77, ' ');
    bytes.resize(2880, ' ');
    for (std::uint16_t v : data) {
        // High byte first, the byte order of FITS: 0x8000 is written as 80 00.
        bytes += static_cast<char>(v >> 8);
        bytes += static_cast<char>(v & 0xff);
    }
    // Rounds the size up to whole blocks. Six samples make 2892 bytes, and (2892 + 2879) / 2880 =
    // 2 blocks, or 5760 bytes; a header without data stays at 2880.
    bytes.resize((bytes.size() + 2879) / 2880 * 2880, '\0');
    return bytes;
}

// A card in the standard's fixed format: the value right-justified to column 30.
std::string Card(const char* key, const std::string& value) {
    // Room for 80 columns and the closing zero. A value too long for the card is cut by snprintf
    // and does not run past the buffer.
    char text[81];
    std::snprintf(text, sizeof text, "%-8s= %20s", key, value.c_str());
    return text;
}

// The mandatory cards, in the order FITS asks for. A null zero or scale leaves its card out, so a
// test can tell an absent card from one with a neutral value. Tests replace BITPIX and NAXIS by
// their places 1 and 2, so keep the order.
std::vector<std::string> StandardCards(int width, int height, const char* zero, const char* scale) {
    std::vector<std::string> cards = {Card("SIMPLE", "T"), Card("BITPIX", "16"), Card("NAXIS", "2"),
                                      Card("NAXIS1", std::to_string(width)),
                                      Card("NAXIS2", std::to_string(height))};
    // The text after the slash is a card comment, so the reader must end the value before it.
    if (zero) cards.push_back(Card("BZERO", zero) + " / offset");
    if (scale) cards.push_back(Card("BSCALE", scale));
    return cards;
}

class CalibrationTest : public ::testing::Test {
protected:
    // Takes bytes through a real file, since LoadMasterDark works on a path. The file name stays
    // the same, so each call in a test replaces the file of the one before.
    Status Load(const std::string& bytes, MasterDark* dark) {
        const std::string path = dir / "dark.fits";
        WriteFileBytes(path, bytes);
        return LoadMasterDark(path, dark);
    }
    ScratchDir dir;
};

TEST_F(CalibrationTest, TheToolsOwnFitsFilesKeepEverySixteenBits) {
    // Values on both sides of 32768, where a mix-up of signed and unsigned storage would show, and
    // both ends of the range.
    const Samples samples = {0, 1, 32767, 32768, 40000, 65535};
    std::vector<unsigned char> scratch;
    const std::string path = dir / "own.fts";
    ASSERT_TRUE(WriteLegacyFits(path, samples.data(), 3, 2, &scratch).ok());
    MasterDark dark;
    ASSERT_TRUE(LoadMasterDark(path, &dark).ok());
    EXPECT_EQ(dark.width, 3);
    EXPECT_EQ(dark.height, 2);
    EXPECT_EQ(dark.samples, samples);
    // Twice the median, which keeps the half of an even count in a whole number: the middle two of
    // the six sorted samples are 32767 and 32768, so the sum is 65535.
    EXPECT_EQ(dark.level.median2, 32767 + 32768);
}

TEST_F(CalibrationTest, OtherFitsFilesTakeBzeroAndBscale) {
    // Stored as signed 16-bit numbers.
    const std::vector<std::uint16_t> stored = {0x8000, 0xffff, 0, 1, 0x7fff, 100};
    struct Case {
        const char* what;
        const char* zero;
        const char* scale;
        Samples values;
    };
    // A value is BZERO + BSCALE * stored, rounded to nearest and limited to 0 to 65535, with the
    // samples read as -32768, -1, 0, 1, 32767 and 100. In the "scaled" case 100 gives -50 + 250 =
    // 200, and 32767 gives 81867.5, which is limited to 65535. The D in "-5.0D+01" is an exponent
    // letter like E.
    const Case cases[] = {
        {"standard unsigned", "32768", "1", {0, 32767, 32768, 32769, 65535, 32868}},
        {"as reals", "3.2768E4", "1.0", {0, 32767, 32768, 32769, 65535, 32868}},
        {"no cards: signed, limited at 0", nullptr, nullptr, {0, 0, 0, 1, 32767, 100}},
        {"scaled", "-5.0D+01", "2.5", {0, 0, 0, 0, 65535, 200}},
        {"halves round to nearest", "0.5", "1", {0, 0, 1, 2, 32768, 101}},
    };
    for (const Case& c : cases) {
        MasterDark dark;
        const Status status = Load(FitsBytes(StandardCards(2, 3, c.zero, c.scale), stored), &dark);
        ASSERT_TRUE(status.ok()) << c.what << ": " << status.message();
        EXPECT_EQ(dark.width, 2) << c.what;
        EXPECT_EQ(dark.height, 3) << c.what;
        EXPECT_EQ(dark.samples, c.values) << c.what;
    }
    // What follows END in its block is no card: a BZERO there is not taken.
    std::vector<std::string> cards = StandardCards(2, 3, nullptr, nullptr);
    // FitsBytes adds its own END after these cards, so the header holds two. Reading must stop at
    // the first, which gives the same values as the case without cards.
    cards.push_back("END");
    cards.push_back(Card("BZERO", "32768"));
    MasterDark dark;
    ASSERT_TRUE(Load(FitsBytes(cards, stored), &dark).ok());
    EXPECT_EQ(dark.samples, (Samples{0, 0, 0, 1, 32767, 100}));
}

TEST_F(CalibrationTest, FitsFilesThatAreNoSixteenBitImageAreRefused) {
    struct Case {
        const char* what;
        std::string bytes;
        const char* reason;
    };
    std::vector<std::string> eight = StandardCards(2, 2, nullptr, nullptr);
    // Replaces the BITPIX card; the NAXIS card is replaced in the same way at place 2 below.
    eight[1] = Card("BITPIX", "8");
    std::vector<std::string> cube = StandardCards(2, 2, nullptr, nullptr);
    cube[2] = Card("NAXIS", "3");
    std::vector<std::string> empty = StandardCards(0, 2, nullptr, nullptr);
    // For "data cut short", the file ends at 3000 bytes: 120 remain after the header block, where
    // 40 x 40 samples need 3200.
    const Case cases[] = {
        {"8 bits", FitsBytes(eight, {0, 0, 0, 0}), "not a 16-bit image (BITPIX 8, NAXIS 2"},
        {"three axes", FitsBytes(cube, {0, 0, 0, 0}), "not a 16-bit image (BITPIX 16, NAXIS 3"},
        {"no samples", FitsBytes(empty, {}), "unusable image size 0 x 2"},
        {"data cut short", FitsBytes(StandardCards(40, 40, nullptr, nullptr), {1}).substr(0, 3000),
         "cannot read the FITS data: "},
        {"scale not a number", FitsBytes(StandardCards(1, 1, "x", nullptr), {1}),
         "BZERO or BSCALE is not a number"},
        {"short header", "SIMPLE  =                    T", "cannot read the FITS header: "},
    };
    for (const Case& c : cases) {
        MasterDark dark;
        const Status status = Load(c.bytes, &dark);
        EXPECT_EQ(status.code(), StatusCode::kFailed) << c.what;
        // Matches the reason only at the start of the message, because some messages go on with
        // details that are not fixed here.
        EXPECT_EQ(status.message().rfind(c.reason, 0), 0u) << c.what << ": " << status.message();
        EXPECT_FALSE(dark.loaded()) << c.what;
    }
}

TEST_F(CalibrationTest, SerDarksAreTheExactMeanRoundedHalfUp) {
    // Per sample: 1 and 2 (1.5 -> 2), 1, 1, 2 (1.33 -> 1), 2, 2, 1 (1.67 -> 2), and sums
    // past 32 bits.
    SerRecordingLayout layout;
    layout.width = 4;
    layout.height = 1;
    layout.depth = 16;
    // One inner list per frame, so a master sample is the mean of a column: the first is 1 + 2 + 1
    // + 2 = 6 over 4 frames.
    const std::vector<std::vector<std::uint16_t>> frames = {
        {1, 1, 2, 65535}, {2, 1, 2, 65535}, {1, 2, 1, 65534}, {2, 1, 2, 65535}};
    ASSERT_TRUE(WriteSerFrames(dir / "dark.ser", layout, frames));
    MasterDark dark;
    ASSERT_TRUE(LoadMasterDark(dir / "dark.ser", &dark).ok());
    // (6 + 2) / 4, (5 + 2) / 4, (7 + 2) / 4, (262139 + 2) / 4
    EXPECT_EQ(dark.samples, (Samples{2, 1, 2, 65535}));
    // One byte a sample, widened.
    layout.depth = 8;
    layout.width = 2;
    // An odd number of frames: 255 + 254 + 255 = 764, and (764 + 1) / 3 = 255; 3 + 4 + 4 = 11, and
    // (11 + 1) / 3 = 4. The same dark is loaded again, so its four earlier samples must be
    // replaced, not added to.
    ASSERT_TRUE(WriteSerFrames(dir / "dark8.ser", layout, {{255, 3}, {254, 4}, {255, 4}}));
    ASSERT_TRUE(LoadMasterDark(dir / "dark8.ser", &dark).ok());
    EXPECT_EQ(dark.samples, (Samples{255, 4}));
}

TEST_F(CalibrationTest, SerDarksWithoutWholeFramesAreRefused) {
    SerRecordingLayout layout;
    layout.width = 8;
    layout.height = 8;
    ASSERT_TRUE(WriteSerFrames(dir / "none.ser", layout, {}));
    MasterDark dark;
    EXPECT_EQ(LoadMasterDark(dir / "none.ser", &dark).message(), "the recording holds no frame");
    // Without a trailer the frames end the file, so the three bytes cut are missing from the last
    // frame. The message adds up as 178 header bytes + 2 * 128 = 434, less 3 = 431.
    layout.trailer = false;
    layout.cutBytes = 3;
    ASSERT_TRUE(
        WriteSerFrames(dir / "cut.ser", layout,
                       {std::vector<std::uint16_t>(64, 1), std::vector<std::uint16_t>(64)}));
    EXPECT_EQ(LoadMasterDark(dir / "cut.ser", &dark).message(),
              "its frames are cut short (image read error): its 2 frames of 128 bytes need 434 "
              "bytes in all; the file has 431");
    // A header of 32767 x 32767 is believed only once the file holds its frame: refused
    // before its 10 GB of sums and frame are allocated.
    layout.width = 32767;
    layout.height = 32767;
    // The header claims one frame, but only the 178 header bytes are written. The frame would take
    // 32767 * 32767 * 2 = 2147352578 bytes.
    layout.frameCountField = 1;
    const auto header = EncodeSerHeader(HeaderOf(layout));
    WriteFileBytes(dir / "huge.ser", std::string(header.begin(), header.end()));
    EXPECT_EQ(LoadMasterDark(dir / "huge.ser", &dark).message(),
              "its frames are cut short (image read error): its 1 frame of 2147352578 bytes "
              "needs 2147352756 bytes in all; the file has 178");
    // A plain open of a FIFO for reading waits for a writer, and none comes here. The loader has
    // to refuse it without waiting, or the test would hang.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(LoadMasterDark(dir / "fifo", &dark).message(), "not a regular file (a FIFO)");
    EXPECT_EQ(LoadMasterDark(dir.path, &dark).message(), "not a regular file (a directory)");
    EXPECT_EQ(LoadMasterDark(dir / "missing", &dark).message(),
              "cannot open: No such file or directory");
}

TEST(HotPixelList, PairsCommentsAndBlankLines) {
    ScratchDir dir;
    // Covers a comment, an empty line, spaces around the pair, a carriage return before the line
    // feed and a tab as separator.
    WriteFileBytes(dir / "hot.txt", "# hot pixels of the imx462\n12 7\n\n  0 0  \r\n3\t4\n");
    std::vector<PixelPosition> pixels;
    ASSERT_TRUE(LoadHotPixelList(dir / "hot.txt", &pixels).ok());
    ASSERT_EQ(pixels.size(), 3u);
    EXPECT_EQ(pixels[0].x, 12);
    EXPECT_EQ(pixels[0].y, 7);
    EXPECT_EQ(pixels[1].x, 0);
    EXPECT_EQ(pixels[2].y, 4);
    // Each entry breaks one rule, among them a missing or third number, a sign apart from its
    // digits, a value above 32767, one too large for 64 bits, and a comment behind a pair. A line
    // with only a vertical tab does not pass as blank.
    for (const char* bad : {"1", "1 2 3", "-1 2", "a b", "1.5 2", "40000 1", "2 x", "1+2", "1 2#3",
                            "0x1 2", "\v", "99999999999999999999 1", "- 1 2"}) {
        WriteFileBytes(dir / "bad.txt", std::string("1 1\n") + bad + "\n");
        const Status status = LoadHotPixelList(dir / "bad.txt", &pixels);
        EXPECT_EQ(status.message(), "line 2 is not a pair of whole numbers x y from 0 to 32767")
            << bad;
        EXPECT_TRUE(pixels.empty()) << bad;
    }
    EXPECT_EQ(LoadHotPixelList(dir / "missing.txt", &pixels).message(),
              "cannot open: No such file or directory");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(LoadHotPixelList(dir / "fifo", &pixels).message(), "not a regular file (a FIFO)");
}

// Signs, every kind of white space, a last line without its line feed, and lines far longer
// than any buffer: the list is read in pieces, never a whole line at a time.
TEST(HotPixelList, TakesAnyLengthOfLineAndEveryWhiteSpace) {
    ScratchDir dir;
    // 196613 spaces, five more than three times 64 KiB.
    const std::string padding(3 * 64 * 1024 + 5, ' ');
    WriteFileBytes(dir / "hot.txt", "+3 -0\n\f7\v8\f\n#" + std::string(200000, 'x') + "\n" +
                                        padding + "32767" + padding + "00012\r\n9 10");
    std::vector<PixelPosition> pixels;
    const Status status = LoadHotPixelList(dir / "hot.txt", &pixels);
    ASSERT_TRUE(status.ok()) << status.message();
    ASSERT_EQ(pixels.size(), 4u);
    // "-0" counts as 0 although "-1" is refused, and "00012" is read as decimal 12, leading zeros
    // and all.
    const int expected[4][2] = {{3, 0}, {7, 8}, {32767, 12}, {9, 10}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(pixels[i].x, expected[i][0]) << i;
        EXPECT_EQ(pixels[i].y, expected[i][1]) << i;
    }
    // The number of the line that fails is counted past such lines too.
    WriteFileBytes(dir / "bad.txt", "#" + padding + "\n" + padding + "\n1 2 " + padding + "3\n");
    EXPECT_EQ(LoadHotPixelList(dir / "bad.txt", &pixels).message(),
              "line 3 is not a pair of whole numbers x y from 0 to 32767");
}

TEST(FrameStatsLog, TimesAndRows) {
    // A tick is 100 ns, counted from the start of year 1, so the last seven digits of the number
    // are the fraction of the second. Zero, negative numbers and ticks past the end of year 9999
    // give an empty text, not a date.
    EXPECT_EQ(FormatUtcTicks(639334879851234567), "2026-12-21T22:13:05.1234567Z");
    EXPECT_EQ(FormatUtcTicks(630873792000000000), "2000-02-29T00:00:00.0000000Z");
    EXPECT_EQ(FormatUtcTicks(3155378975999999999), "9999-12-31T23:59:59.9999999Z");
    EXPECT_EQ(FormatUtcTicks(1), "0001-01-01T00:00:00.0000001Z");
    EXPECT_EQ(FormatUtcTicks(0), "");
    EXPECT_EQ(FormatUtcTicks(-5), "");
    EXPECT_EQ(FormatUtcTicks(3155378976000000000), "");

    ScratchDir dir;
    FrameStatsLog log;
    FrameStats a;
    a.mean = 2.5;
    a.min = 1;
    a.max = 4;
    FrameStats b = a;
    b.mean = 1.0 / 3;
    b.used = false;
    // The times go with the frames by index. The 0 for the second frame means that no time is
    // known, and its field stays empty.
    log.Add("night/a.ser", {a, b}, {639334879851234567, 0});
    // The comma and the quotes in the name force a quoted field with the inner quotes doubled. The
    // list of times is empty, which must leave the field blank and not drop the row, and the frame
    // number starts again at 0.
    log.Add("odd, \"name\".ser", {a}, {});
    ASSERT_TRUE(log.Write(dir / "stats.csv").ok());
    EXPECT_EQ(ReadFileBytes(dir / "stats.csv"),
              "recording,frame,timestamp_utc,mean,min,max,used\n"
              "night/a.ser,0,2026-12-21T22:13:05.1234567Z,2.500000,1,4,1\n"
              "night/a.ser,1,,0.333333,1,4,0\n"
              "\"odd, \"\"name\"\".ser\",0,,2.500000,1,4,1\n");
    // The log does not create the directory; the failure comes back as a status.
    EXPECT_EQ(log.Write(dir / "missing/stats.csv").code(), StatusCode::kWriteError);
}

}  // namespace
