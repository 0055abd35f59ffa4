// The standard unsigned layout: its header, its files, and both readers on them; and the
// library's value interface (fits_image.h) on both layouts.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fits/fits_cards.h"
#include "fits/fits_file_writer.h"
#include "fits/fits_image.h"
#include "fits/fits_reader.h"
#include "fits/fits_standard_header.h"
#include "fits/fits_writer.h"
#include "serfold/version.h"
#include "tests/fits/fits_test_util.h"

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Trailing blanks are cut from the first 8 columns. For a blank keyword find_last_not_of returns
// npos, npos + 1 is 0, and the erase leaves an empty string.
std::vector<std::string> Keywords(const std::vector<std::string>& cards) {
    std::vector<std::string> keywords;
    for (const std::string& card : cards) {
        std::string keyword = card.substr(0, 8);
        keyword.erase(keyword.find_last_not_of(' ') + 1);
        keywords.push_back(keyword);
    }
    return keywords;
}

// Fills the fields behind all the optional cards. The observer's name has a quote, which must be
// doubled in the card, and a tab and a two-byte UTF-8 letter, which must each become a single '?'.
// The two times differ by 600000000 ticks for one minute, so a second has 10000000 ticks.
FitsObservation FullObservation() {
    FitsObservation o;
    o.instrument = "ZWO ASI462MC";
    o.telescope = "C14 \"Edge\"";
    o.observer = "O'Brien\tand J\xc3\xbcrgen";
    o.startTicks = 639334879850000000;  // 2026-12-21T22:13:05
    o.endTicks = 639334880450000000;    // one minute later
    o.framesCombined = 500;
    o.stackMode = "sl";
    o.bayerPattern = "RGGB";
    o.rowOrder = "TOP-DOWN";
    o.sensor = "imx462";
    return o;
}

// ---- The header ---------------------------------------------------------------------------

TEST(StandardHeader, HoldsTheObservationsCardsInOrder) {
    std::vector<std::string> cards;
    ASSERT_TRUE(StandardHeaderCards(640, 480, FullObservation(), &cards).ok());
    EXPECT_EQ(Keywords(cards),
              (std::vector<std::string>{"SIMPLE", "BITPIX", "NAXIS", "NAXIS1", "NAXIS2", "BZERO",
                                        "BSCALE", "INSTRUME", "TELESCOP", "OBSERVER", "DATE-OBS",
                                        "DATE-END", "NCOMBINE", "STACKMOD", "BAYERPAT", "ROWORDER",
                                        "SENSOR", "CREATOR", "END"}));
    // Cards have a fixed length of 80 and may hold printable ASCII only, so the tab and the UTF-8
    // bytes of the observer must be gone by now.
    for (const std::string& card : cards) {
        ASSERT_EQ(card.size(), 80u) << card;
        for (const char c : card)
            ASSERT_TRUE(c >= 0x20 && c <= 0x7e) << card;
    }
    struct Expected {
        const char* keyword;
        const char* value;
    };
    const Expected values[] = {
        {"SIMPLE", "T"},
        {"BITPIX", "16"},
        {"NAXIS", "2"},
        {"NAXIS1", "640"},
        {"NAXIS2", "480"},
        {"BZERO", "32768"},
        {"BSCALE", "1"},
        {"INSTRUME", "ZWO ASI462MC"},
        {"TELESCOP", "C14 \"Edge\""},
        {"OBSERVER", "O'Brien?and J?rgen"},
        {"DATE-OBS", "2026-12-21T22:13:05.000000"},
        {"DATE-END", "2026-12-21T22:14:05.000000"},
        {"NCOMBINE", "500"},
        {"STACKMOD", "sl"},
        {"BAYERPAT", "RGGB"},
        {"ROWORDER", "TOP-DOWN"},
        {"SENSOR", "imx462"},
        {"CREATOR", "serfold " SERFOLD_VERSION},
    };
    // FitsCardValue gives text without its enclosing quotes and with doubled quotes made single
    // again, so these are the plain values and not the text in the card.
    for (const Expected& e : values)
        EXPECT_EQ(FitsCardValue(cards, e.keyword), std::string(e.value)) << e.keyword;
    // The mandatory cards in the fixed format: every value ends in column 30.
    for (int i = 0; i < 7; ++i) {
        EXPECT_NE(cards[i][29], ' ') << cards[i];
        EXPECT_EQ(cards[i].substr(8, 2), "= ") << cards[i];
        EXPECT_EQ(cards[i].substr(30, 3), " / ") << cards[i];
    }
    // Card 9 is OBSERVER. This looks at the raw card, where the quote is doubled: the 21
    // characters are the 19 of the value with its second quote, and the two that enclose it.
    EXPECT_EQ(cards[9].substr(10, 21), "'O''Brien?and J?rgen'");
}

TEST(StandardHeader, LeavesOutWhatTheObservationDoesNotGive) {
    struct Case {
        const char* name;
        FitsObservation observation;
        std::vector<std::string> keywords;
    };
    const std::vector<std::string> mandatory = {"SIMPLE", "NAXIS", "BZERO", "CREATOR"};
    // Each field set here is at the edge of being unknown: blank or empty text, a tick count of 0
    // or below, a negative frame count. Only the observer yields a card, because its tab turns
    // into a visible '?'.
    FitsObservation blanks;
    blanks.instrument = "    ";
    blanks.telescope = "";
    blanks.observer = " \t";  // a tab is kept, as a '?'
    blanks.startTicks = 0;
    blanks.endTicks = -5;
    blanks.framesCombined = -1;
    // The counterpart to the unknown values: 0 frames is a count that was given and 1 is the first
    // valid tick, so both get their cards.
    FitsObservation zero;
    zero.framesCombined = 0;
    zero.startTicks = 1;
    const Case cases[] = {
        {"nothing", FitsObservation{}, {}},
        {"blank texts, unknown times", blanks, {"OBSERVER"}},
        {"no frames, the first tick", zero, {"DATE-OBS", "NCOMBINE"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> cards;
        ASSERT_TRUE(StandardHeaderCards(3, 1, c.observation, &cards).ok());
        std::vector<std::string> keywords = Keywords(cards);
        // The seven cards from SIMPLE to BSCALE, CREATOR and END make 9. With the total fixed,
        // finding the case's own keywords also shows that no other optional card slipped in.
        EXPECT_EQ(keywords.size(), 9 + c.keywords.size());
        for (const std::string& k : c.keywords)
            EXPECT_NE(std::find(keywords.begin(), keywords.end(), k), keywords.end()) << k;
        EXPECT_EQ(keywords.back(), "END");
    }
}

TEST(StandardHeader, RefusesNegativeSizes) {
    // Starts with content so that the check at the end shows the list is emptied on refusal, not
    // merely left alone.
    std::vector<std::string> cards = {"left over"};
    const Status status = StandardHeaderCards(-1, 4, FitsObservation{}, &cards);
    EXPECT_EQ(status.code(), StatusCode::kFailed);
    EXPECT_EQ(status.message(), "invalid image size -1 x 4");
    EXPECT_TRUE(cards.empty());
}

TEST(StandardHeader, PacksCardsIntoWholeBlocks) {
    std::vector<std::string> cards;
    // 39 cards and END are 40 cards, or 3200 bytes, which need two blocks of 36 cards each. Card
    // 36 must open the second block, and blanks must fill the rest after END.
    for (int i = 0; i < 39; ++i) {
        std::string card = "HISTORY step " + std::to_string(i);
        card.resize(80, ' ');
        cards.push_back(card);
    }
    cards.push_back(FitsEndCard());
    std::vector<unsigned char> blocks;
    ASSERT_TRUE(PackFitsHeader(cards, &blocks).ok());
    ASSERT_EQ(blocks.size(), 5760u);
    const std::string text(blocks.begin(), blocks.end());
    EXPECT_EQ(text.substr(36 * 80, 80), cards[36]);
    EXPECT_EQ(text.substr(39 * 80, 80), FitsEndCard());
    EXPECT_EQ(text.substr(40 * 80), std::string(5760 - 40 * 80, ' '));

    // 36 cards exactly fill one block.
    cards.erase(cards.begin(), cards.begin() + 4);
    ASSERT_TRUE(PackFitsHeader(cards, &blocks).ok());
    EXPECT_EQ(blocks.size(), 2880u);

    // Refused in turn are an empty list, a list that does not finish with END, a card of 79
    // characters, and a card of the right length with a character that is not printable.
    const std::vector<std::string> bad[] = {
        {},
        {cards[0]},
        {cards[0].substr(1), FitsEndCard()},
        {std::string(79, 'A') + '\n', FitsEndCard()},
    };
    for (const std::vector<std::string>& b : bad)
        EXPECT_EQ(PackFitsHeader(b, &blocks).code(), StatusCode::kFailed);
}

// ---- Files --------------------------------------------------------------------------------

class StandardFile : public FitsTest {};

TEST_F(StandardFile, StoresEachValueMinus32768BigEndian) {
    const std::vector<unsigned short> values = {0, 1, 32767, 32768, 65535, 0x1234};
    std::vector<unsigned char> scratch;
    const std::string path = Path("values.fts");
    ASSERT_TRUE(WriteStandardFits(path, values.data(), 3, 2, FullObservation(), &scratch).ok());
    const std::vector<unsigned char> file = ReadBytes(path);
    ASSERT_EQ(file.size(), 2u * 2880);
    // Subtracting 32768 flips the top bit of the 16-bit pattern: 0 becomes -32768, stored as 80
    // 00; 32767 becomes -1, stored as ff ff; and 0x1234 becomes 0x9234. The high byte comes first.
    const std::vector<unsigned char> data(file.begin() + 2880, file.begin() + 2880 + 12);
    EXPECT_EQ(data, (std::vector<unsigned char>{0x80, 0x00, 0x80, 0x01, 0xff, 0xff, 0x00, 0x00,
                                                0x7f, 0xff, 0x92, 0x34}));
    // The 12 data bytes are padded to a full block with zeros, unlike the header, which is padded
    // with blanks.
    for (std::size_t i = 2880 + 12; i < file.size(); ++i)
        ASSERT_EQ(file[i], 0) << i;

    // A header built on its own must equal the one at the start of the file, so the file writer
    // adds nothing of its own to it.
    std::vector<unsigned char> header;
    ASSERT_TRUE(BuildStandardHeader(3, 2, FullObservation(), &header).ok());
    EXPECT_TRUE(std::equal(header.begin(), header.end(), file.begin()));
}

TEST_F(StandardFile, AnEmptyImageIsItsHeaderAlone) {
    std::vector<unsigned char> scratch;
    // With no samples the data pointer may be null, and no padding block is written after the
    // header.
    ASSERT_TRUE(WriteStandardFits(Path("empty.fts"), nullptr, 0, 0, {}, &scratch).ok());
    EXPECT_EQ(ReadBytes(Path("empty.fts")).size(), 2880u);
    for (const FitsLayout layout : {FitsLayout::kStandard, FitsLayout::kLegacy}) {
        // One side of 0 is enough to make an image empty. The reader must still return the other
        // side, 5, and tell the layout from the header, since there is no data to go by.
        ASSERT_TRUE(WriteFitsImage(Path("empty.fts"), 0, 5, {}, layout).ok());
        EXPECT_EQ(ReadBytes(Path("empty.fts")).size(), 2880u);
        FitsImage image;
        ASSERT_TRUE(ReadFitsImage(Path("empty.fts"), &image).ok());
        EXPECT_EQ(image.width, 0);
        EXPECT_EQ(image.height, 5);
        EXPECT_EQ(image.layout, layout);
        EXPECT_TRUE(image.samples.empty());
    }
}

TEST_F(StandardFile, BothReadersGiveThePhysicalValues) {
    // 37 x 23 is 851 samples, an odd count that fills 1702 bytes and ends well inside a block.
    const std::vector<unsigned short> values = TestSamples(37 * 23, 0x5555);
    std::vector<unsigned char> scratch;
    const std::string path = Path("odd.fts");
    ASSERT_TRUE(WriteStandardFits(path, values.data(), 37, 23, FullObservation(), &scratch).ok());

    FitsImage image;
    ASSERT_TRUE(ReadFitsImage(path, &image).ok());
    EXPECT_EQ(image.width, 37);
    EXPECT_EQ(image.height, 23);
    EXPECT_EQ(image.layout, FitsLayout::kStandard);
    EXPECT_EQ(image.samples, values);
    // The full observation gives 19 cards; the reader keeps them without END, which leaves 18.
    EXPECT_EQ(image.cards.size(), 18u);
    EXPECT_EQ(FitsCardValue(image.cards, "INSTRUME"), std::string("ZWO ASI462MC"));

    CaptureStdout();
    ASSERT_EQ(getFits(path.c_str()), 1);
    GetCapturedStdout();
    ASSERT_EQ(Fits.imageSize, 37 * 23 * 2);
    // The fixed reader must undo both the byte order and the offset of 32768, so its image equals
    // the values that were passed to the writer.
    EXPECT_EQ(std::memcmp(Fits.image, values.data(), values.size() * 2), 0);
    // getFitsValue keeps to columns 11 to 29: the fixed-format 16 is cut to its 1.
    char value[20];
    getFitsValue("BITPIX", value);
    EXPECT_STREQ(value, "                  1");
}

TEST_F(StandardFile, TheFixedReaderFindsBzeroInALaterBlock) {
    std::vector<std::string> cards;
    ASSERT_TRUE(StandardHeaderCards(4, 1, {}, &cards).ok());
    // BZERO and BSCALE moved behind 40 HISTORY cards, into the second block.
    const std::vector<std::string> scaling(cards.begin() + 5, cards.begin() + 7);
    cards.erase(cards.begin() + 5, cards.begin() + 7);
    std::string history = "HISTORY a long history";
    history.resize(80, ' ');
    // Inserting before the last element keeps END last, as PackFitsHeader requires. The 7 cards
    // left grow to 47 and then to 49, so BZERO becomes card 46, past the 36 that fit in the first
    // block.
    cards.insert(cards.end() - 1, 40, history);
    cards.insert(cards.end() - 1, scaling.begin(), scaling.end());
    std::vector<unsigned char> file;
    ASSERT_TRUE(PackFitsHeader(cards, &file).ok());
    ASSERT_EQ(file.size(), 5760u);
    // Read as signed big-endian numbers these are -32768, 0, 32767 and -1; adding 32768 gives 0,
    // 32768, 65535 and 32767. A reader that missed BZERO would return the stored numbers.
    const std::vector<unsigned char> stored = {0x80, 0x00, 0x00, 0x00, 0x7f, 0xff, 0xff, 0xff};
    file.insert(file.end(), stored.begin(), stored.end());
    const std::string path = Path("long.fits");
    WriteBytes(path, file);

    const std::vector<unsigned short> physical = {0, 32768, 65535, 32767};
    CaptureStdout();
    ASSERT_EQ(getFits(path.c_str()), 1);
    GetCapturedStdout();
    ASSERT_EQ(Fits.imageSize, 8);
    EXPECT_EQ(std::memcmp(Fits.image, physical.data(), 8), 0);

    FitsImage image;
    ASSERT_TRUE(ReadFitsImage(path, &image).ok());
    EXPECT_EQ(image.samples, physical);
    EXPECT_EQ(image.cards.size(), cards.size() - 1);
}

TEST_F(StandardFile, LibraryWritesLegacyFilesAsTheFixedWriterDoes) {
    // The legacy header takes its sensor name from a file name. The fixed writer is handed this
    // path while it writes elsewhere, so that both files carry the same SENSOR card and can be
    // compared byte for byte.
    const std::string sensorPath = Path("imx585_moon.fts");
    const std::vector<unsigned short> samples =
        WriteTestImage(Path("fixed.fts"), 31, 7, 0x77, sensorPath.c_str());
    ASSERT_TRUE(
        WriteFitsImage(sensorPath, 31, 7, samples, FitsLayout::kLegacy, FullObservation()).ok());
    EXPECT_EQ(ReadBytes(sensorPath), ReadBytes(Path("fixed.fts")));

    FitsImage image;
    ASSERT_TRUE(ReadFitsImage(sensorPath, &image).ok());
    EXPECT_EQ(image.layout, FitsLayout::kLegacy);
    EXPECT_EQ(image.samples, samples);
    // The observation passed above names the sensor imx462, but the legacy layout keeps to the
    // name from the path.
    EXPECT_EQ(FitsCardValue(image.cards, "SENSOR"), std::string("imx585"));

    ASSERT_TRUE(WriteFitsImage(Path("std.fts"), 31, 7, samples, FitsLayout::kStandard).ok());
    ASSERT_TRUE(ReadFitsImage(Path("std.fts"), &image).ok());
    EXPECT_EQ(image.layout, FitsLayout::kStandard);
    EXPECT_EQ(image.samples, samples);
    // No observation was passed for this file, so the card is absent and the lookup gives a result
    // that tests false.
    EXPECT_FALSE(FitsCardValue(image.cards, "INSTRUME"));
}

TEST_F(StandardFile, LibraryRefusesImagesOfTheWrongSize) {
    const std::vector<std::uint16_t> six(6);
    struct Case {
        int width, height;
        const char* message;
    };
    // In the second case -2 x -3 is 6, which equals the number of samples, so comparing the
    // product alone would let it through. The sign has to be checked as well.
    const Case cases[] = {
        {2, 2, "the image holds 6 samples, not width x height = 4"},
        {-2, -3, "invalid image size -2 x -3"},
    };
    for (const Case& c : cases) {
        for (const FitsLayout layout : {FitsLayout::kLegacy, FitsLayout::kStandard}) {
            const Status status = WriteFitsImage(Path("x.fts"), c.width, c.height, six, layout);
            EXPECT_EQ(status.code(), StatusCode::kFailed);
            EXPECT_EQ(status.message(), c.message);
        }
    }
    // The sizes must be checked before the file is opened, so that a refused call leaves nothing
    // on the disk.
    EXPECT_FALSE(std::filesystem::exists(Path("x.fts")));
    // Here 3 x 2 does match the six samples, so the call gets as far as the file and fails on the
    // directory that does not exist. This gives a write error instead of a refusal.
    const Status unwritable =
        WriteFitsImage(Path("no/such/dir.fts"), 3, 2, six, FitsLayout::kStandard);
    EXPECT_EQ(unwritable.code(), StatusCode::kWriteError);
    EXPECT_EQ(unwritable.message(), "header write error");
}

// ---- ReadFitsImage's refusals -------------------------------------------------------------

struct Refusal {
    const char* name;
    void (*spoil)(std::vector<std::string>* cards, std::vector<unsigned char>* data);
    StatusCode code;
    const char* message;
};

void SetCard(std::vector<std::string>* cards, const std::string& keyword, const std::string& text) {
    for (std::string& card : *cards) {
        // The blank after the keyword keeps NAXIS from matching NAXIS1 and NAXIS2. It also means
        // that only keywords shorter than 8 characters are found, because in a longer one the next
        // column holds the equals sign.
        if (card.compare(0, keyword.size(), keyword) == 0 && card[keyword.size()] == ' ') {
            card = text;
            card.resize(80, ' ');
        }
    }
}

// Writing COMMENT over a card makes its keyword missing without moving the cards behind it. The
// replacement values stand directly after the equals sign and its blank, so these cases also pass
// through free-format numbers.
const Refusal kRefusals[] = {
    {"NotSimple", [](auto* c, auto*) { SetCard(c, "SIMPLE", "SIMPLE  = F"); }, StatusCode::kFailed,
     "not a FITS file (no SIMPLE = T card first)"},
    {"Bitpix8", [](auto* c, auto*) { SetCard(c, "BITPIX", "BITPIX  = 8"); }, StatusCode::kFailed,
     "BITPIX 8: only 16-bit images are read"},
    {"NoBitpix", [](auto* c, auto*) { SetCard(c, "BITPIX", "COMMENT"); }, StatusCode::kFailed,
     "BITPIX missing: only 16-bit images are read"},
    {"Naxis3", [](auto* c, auto*) { SetCard(c, "NAXIS", "NAXIS   = 3"); }, StatusCode::kFailed,
     "NAXIS 3: only two-dimensional images are read"},
    {"NoNaxis2", [](auto* c, auto*) { SetCard(c, "NAXIS2", "COMMENT"); }, StatusCode::kFailed,
     "NAXIS2 missing or outside 0 to 2147483647"},
    {"NegativeNaxis1", [](auto* c, auto*) { SetCard(c, "NAXIS1", "NAXIS1  = -4"); },
     StatusCode::kFailed, "NAXIS1 missing or outside 0 to 2147483647"},
    {"OtherZero", [](auto* c, auto*) { SetCard(c, "BZERO", "BZERO   = 1000"); },
     StatusCode::kFailed,
     "BZERO and BSCALE describe neither unsigned nor plain 16-bit samples (BZERO 0 or 32768 and "
     "BSCALE 1 are read)"},
    {"Scaled", [](auto* c, auto*) { SetCard(c, "BSCALE", "BSCALE  = 2.0"); }, StatusCode::kFailed,
     "BZERO and BSCALE describe neither unsigned nor plain 16-bit samples (BZERO 0 or 32768 and "
     "BSCALE 1 are read)"},
    {"NoEnd", [](auto* c, auto*) { c->back() = std::string(80, ' '); }, StatusCode::kReadError,
     "no END card in the header"},
    {"DataCutShort", [](auto*, auto* d) { d->resize(7); }, StatusCode::kReadError,
     "the image needs 8 bytes after the header; the file has 7"},
};

// Keeps the function pointers and other raw bytes of a case out of GoogleTest's messages.
void PrintTo(const Refusal& r, std::ostream* out) {
    *out << r.name;
}

class ReadFitsImageRefuses : public FitsTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ReadFitsImageRefuses, WithTheReason) {
    std::vector<std::string> cards;
    ASSERT_TRUE(StandardHeaderCards(2, 2, {}, &cards).ok());
    std::vector<unsigned char> data(8, 0x11);
    GetParam().spoil(&cards, &data);
    // The cards are joined by hand because PackFitsHeader refuses a list without END, which the
    // NoEnd case needs. The 9 cards take 720 bytes, and blanks fill the block up to 2880, where
    // the data must begin.
    std::vector<unsigned char> file(cards.size() * 80);
    for (std::size_t i = 0; i < cards.size(); ++i)
        std::memcpy(file.data() + i * 80, cards[i].data(), 80);
    file.resize(2880, ' ');
    file.insert(file.end(), data.begin(), data.end());
    WriteBytes(Path("bad.fits"), file);

    FitsImage image;
    // Old content in the result must not survive a refusal, or a caller could take it for the new
    // file's image.
    image.width = 99;
    image.cards = {"left over"};
    const Status status = ReadFitsImage(Path("bad.fits"), &image);
    EXPECT_EQ(status.code(), GetParam().code);
    EXPECT_EQ(status.message(), GetParam().message);
    EXPECT_EQ(image.width, 0);
    EXPECT_TRUE(image.cards.empty());
    EXPECT_TRUE(image.samples.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadFitsImageRefuses, ::testing::ValuesIn(kRefusals),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(StandardFile, ReadFitsImageReportsFilesThatCannotBeRead) {
    FitsImage image;
    Status status = ReadFitsImage(Path("missing.fits"), &image);
    EXPECT_EQ(status.code(), StatusCode::kReadError);
    EXPECT_EQ(status.message(), std::strerror(ENOENT));
    // 100 blanks are not even one header block; the reader reports this in the same way as a full
    // header that lacks END.
    WriteBytes(Path("short.fits"), std::vector<unsigned char>(100, ' '));
    status = ReadFitsImage(Path("short.fits"), &image);
    EXPECT_EQ(status.message(), "no END card in the header");
}

}  // namespace
