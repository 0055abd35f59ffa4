// The card formatter and reader of fits_cards.h, and the dates of fits_standard_header.h.
#include "fits/fits_cards.h"

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fits/fits_standard_header.h"

namespace {

std::string Blanks(std::size_t n) {
    return std::string(n, ' ');
}

// ---- Fixed-format cards -----------------------------------------------------------------

TEST(FitsCards, IntegersAndLogicalsEndInColumn30) {
    // The expected cards count columns by hand: "BITPIX  = " takes 10, then 18 blanks and "16" end
    // in column 30, and a comment follows after " / ".
    struct Case {
        const char* name;
        std::string card;
        std::string expected;  // before the padding to 80 columns
    };
    std::string bitpix, naxis1, negative, widest, simple, no;
    ASSERT_TRUE(FormatFitsIntegerCard("BITPIX", 16, "bits", &bitpix).ok());
    ASSERT_TRUE(FormatFitsIntegerCard("NAXIS1", 1024, "", &naxis1).ok());
    ASSERT_TRUE(FormatFitsIntegerCard("BZERO", -32768, "offset", &negative).ok());
    // INT64_MIN is the widest 64-bit value: its 20 characters fill columns 11 to 30 exactly, so no
    // blank is left for right alignment.
    ASSERT_TRUE(FormatFitsIntegerCard("BIG", INT64_MIN, "c", &widest).ok());
    ASSERT_TRUE(FormatFitsLogicalCard("SIMPLE", true, "standard", &simple).ok());
    ASSERT_TRUE(FormatFitsLogicalCard("EXTEND", false, "", &no).ok());
    const Case cases[] = {
        {"integer", bitpix, "BITPIX  = " + Blanks(18) + "16 / bits"},
        {"no comment", naxis1, "NAXIS1  = " + Blanks(16) + "1024"},
        {"negative", negative, "BZERO   = " + Blanks(14) + "-32768 / offset"},
        {"20 digits", widest, "BIG     = -9223372036854775808 / c"},
        {"true", simple, "SIMPLE  = " + Blanks(19) + "T / standard"},
        {"false", no, "EXTEND  = " + Blanks(19) + "F"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An expected text longer than 80 characters would wrap the unsigned subtraction round and
        // make the string constructor throw, so new cases must stay within one card.
        EXPECT_EQ(c.card, c.expected + Blanks(80 - c.expected.size()));
        // A fatal check, because the two lookups below index the card and need its full length.
        // Index 29 is column 30.
        ASSERT_EQ(c.card.size(), 80u);
        // The value's last character stands in column 30, a blank after it.
        EXPECT_NE(c.card[29], ' ');
        EXPECT_EQ(c.card[30], ' ');
    }
}

// Each case passes through the same steps: the value is cleaned, its quotes are doubled, it is cut
// to what fits before the closing quote, and short ones are padded to 8 characters between the
// quotes.
TEST(FitsCards, StringsAreQuotedPaddedAndCut) {
    struct Case {
        const char* name;
        std::string value;
        std::string comment;
        std::string expected;  // the whole card, before the padding to 80 columns
    };
    // Keyword, "= " and the opening quote take 11 columns and the closing quote one, which leaves
    // 68 for the value. 67 characters leave a single free column, too few for a doubled quote.
    const std::string a67(67, 'a');
    const std::string a68(68, 'a');
    // After a short value the comment's slash stands in column 32. In the last case the 33 columns
    // up to and including "/ " leave room for 47 of the 60 comment characters. Forty quotes double
    // to 80 characters, of which 34 whole pairs fit in the 68 columns.
    const Case cases[] = {
        {"padded to 8", "RGGB", "mosaic", "BAYERPAT= 'RGGB    '           / mosaic"},
        {"8 or more stay", "TOP-DOWN", "", "ROWORDER= 'TOP-DOWN'"},
        {"quotes doubled", "O'Brien's", "who", "OBSERVER= 'O''Brien''s'        / who"},
        {"empty", "", "", "OBSERVER= '        '"},
        {"leading blanks kept, trailing dropped", "  ZWO  ", "", "INSTRUME= '  ZWO   '"},
        {"cleaned", "ASI\t462\xc3\xa4", "", "INSTRUME= 'ASI?462?'"},
        // 68 characters fill columns 12 to 79; the closing quote is column 80, no comment.
        {"longest", a68 + "bc", "lost", "TELESCOP= '" + a68 + "'"},
        // A quote that would need columns 79 and 80 is left out with all after it.
        {"pair not split", a67 + "'x", "", "TELESCOP= '" + a67 + "'"},
        {"forty quotes", std::string(40, '\''), "", "TELESCOP= '" + std::string(68, '\'') + "'"},
        {"blanks at the cut dropped", std::string(60, 'b') + "        cdef", "",
         "TELESCOP= '" + std::string(60, 'b') + "'"},
        {"comment cut", "x", std::string(60, 'c'),
         "OBJECT  = 'x       '           / " + std::string(47, 'c')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The keyword is read back from the first 8 columns of the expected card, so a case need
        // not name it twice. Its padding has to go, since a blank is not allowed within a keyword
        // passed to the formatter.
        std::string keyword = c.expected.substr(0, 8);
        keyword.erase(keyword.find_last_not_of(' ') + 1);
        std::string card;
        ASSERT_TRUE(FormatFitsStringCard(keyword, c.value, c.comment, &card).ok());
        std::string expected = c.expected;
        expected.resize(80, ' ');
        EXPECT_EQ(card, expected);
        // Column 11 holds the opening quote, whatever the length of the value.
        EXPECT_EQ(card[10], '\'');
    }
}

TEST(FitsCards, RefusesKeywordsThatFitsDoesNotAllow) {
    // One case for each rule: no characters, lower case, nine characters where eight are the
    // limit, a blank inside, a dot, and bytes outside ASCII.
    for (const std::string keyword : {"", "lower", "NINECHARS", "A B", "DATE.OBS", "\xc3\xa4"}) {
        SCOPED_TRACE(keyword);
        EXPECT_FALSE(IsFitsKeyword(keyword));
        // A marker text, to show below that a refused call leaves the caller's card as it was.
        std::string card = "unchanged";
        const Status status = FormatFitsIntegerCard(keyword, 1, "", &card);
        EXPECT_EQ(status.code(), StatusCode::kFailed);
        EXPECT_NE(status.message().find("is not a FITS keyword"), std::string::npos);
        EXPECT_EQ(card, "unchanged");
        EXPECT_FALSE(FormatFitsStringCard(keyword, "x", "", &card).ok());
        EXPECT_FALSE(FormatFitsLogicalCard(keyword, true, "", &card).ok());
    }
    // Digits, the hyphen and the underscore are allowed beside capitals, and "DATE-OBS" has the
    // full eight characters.
    for (const std::string keyword : {"DATE-OBS", "A", "X_1", "NAXIS2"})
        EXPECT_TRUE(IsFitsKeyword(keyword)) << keyword;
}

TEST(FitsCards, CleaningKeepsPrintableAsciiOnly) {
    struct Case {
        const char* name;
        std::string text;
        std::string clean;
    };
    // A well-formed UTF-8 sequence becomes one question mark however many bytes it has, while a
    // byte that belongs to none becomes one of its own. After a broken sequence the next character
    // survives: "\xc3(" gives "?(". Only trailing blanks are dropped, so a final newline still
    // shows as a mark. The NUL case gives its length explicitly, because a string built from the
    // bare literal would end at the NUL.
    const Case cases[] = {
        {"plain", "ZWO ASI462MC", "ZWO ASI462MC"},
        {"trailing blanks", "C14   ", "C14"},
        {"blanks only", "    ", ""},
        {"tab and newline", "a\tb\n", "a?b?"},
        {"delete", "a\x7f", "a?"},
        {"two-byte UTF-8", "J\xc3\xbcrgen", "J?rgen"},
        {"three-byte UTF-8", "5\xe2\x82\xac", "5?"},
        {"four-byte UTF-8", "\xf0\x9f\x94\xad scope", "? scope"},
        {"stray continuation bytes", "\x80\x80x", "??x"},
        {"sequence cut short", "\xc3(", "?("},
        {"lead byte last", "ab\xe2", "ab?"},
        {"Latin-1", "J\xfcrgen", "J?rgen"},
        {"NUL inside", std::string("a\0b", 3), "a?b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CleanFitsText(c.text), c.clean);
    }
}

TEST(FitsCards, EndCard) {
    EXPECT_EQ(FitsEndCard(), "END" + Blanks(77));
}

// ---- Reading values ---------------------------------------------------------------------

std::string Padded(std::string card) {
    // Resizing also cuts, so a literal above 80 characters would silently lose its end.
    card.resize(80, ' ');
    return card;
}

TEST(FitsCardValues, ReadsFixedAndFreeFormat) {
    // The HISTORY card stands before the real NAXIS1 card on purpose: a search that looked beyond
    // the keyword columns would find 5 instead of 640.
    const std::vector<std::string> cards = {
        Padded("SIMPLE  =                    T / standard"),
        Padded("BITPIX  =                  16 / legacy column 29"),
        Padded("NAXIS   = 2"),
        Padded("BZERO   =             3.2768E4"),
        Padded("BSCALE  = 1.0D0 / Fortran exponent"),
        Padded("OBSERVER= 'O''Brien   ' / quoted"),
        Padded("TELESCOP= '  C14'"),
        Padded("EMPTY   = '        '"),
        Padded("OPEN    = 'no closing quote"),
        Padded("NOVALUE =              / nothing"),
        Padded("HISTORY NAXIS1 = 5"),
        "NAXIS1  = 640",  // shorter than 80 columns
        Padded("NAXIS2  = 0x10"),
        Padded("HUGE    = 99999999999999999999"),
        Padded("NAN     = NaN"),
    };
    // An empty optional means that the reader finds no such value. A card can have text and still
    // no number, or a real value and no integer.
    struct Case {
        const char* keyword;
        std::optional<std::string> text;
        std::optional<std::int64_t> integer;
        std::optional<double> real;
    };
    // HUGE exceeds 64 bits, so it has no integer value but reads as the real 1e20. An exponent or
    // a decimal point also rules out an integer, even where the number is whole, as in 3.2768E4.
    // Hexadecimal and NaN stay text, though the C library's strtod would accept both. HISTORY has
    // no "= " in columns 9 and 10 and so no value, and NAXI shows that a prefix of a keyword does
    // not match.
    const Case cases[] = {
        {"SIMPLE", "T", std::nullopt, std::nullopt},
        {"BITPIX", "16", 16, 16.0},
        {"NAXIS", "2", 2, 2.0},
        {"BZERO", "3.2768E4", std::nullopt, 32768.0},
        {"BSCALE", "1.0D0", std::nullopt, 1.0},
        {"OBSERVER", "O'Brien", std::nullopt, std::nullopt},
        {"TELESCOP", "  C14", std::nullopt, std::nullopt},
        {"EMPTY", std::nullopt, std::nullopt, std::nullopt},
        {"OPEN", std::nullopt, std::nullopt, std::nullopt},
        {"NOVALUE", std::nullopt, std::nullopt, std::nullopt},
        {"HISTORY", std::nullopt, std::nullopt, std::nullopt},
        {"NAXIS1", "640", 640, 640.0},
        {"NAXIS2", "0x10", std::nullopt, std::nullopt},
        {"HUGE", "99999999999999999999", std::nullopt, 1e20},
        {"NAN", "NaN", std::nullopt, std::nullopt},
        {"OBJECT", std::nullopt, std::nullopt, std::nullopt},
        {"NAXI", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyword);
        EXPECT_EQ(FitsCardValue(cards, c.keyword), c.text);
        EXPECT_EQ(FitsCardIntegerValue(cards, c.keyword), c.integer);
        // Compared without a tolerance, which works because each expected real is exactly
        // representable as a double.
        EXPECT_EQ(FitsCardRealValue(cards, c.keyword), c.real);
    }
}

TEST(FitsCardValues, ReadBackWhatTheFormatterWrote) {
    // Texts that could confuse a reader: quotes, which are doubled in the card, leading blanks,
    // which must survive, and a slash within the quotes, which must not start the comment.
    const std::string texts[] = {"RGGB", "O'Brien", "''", std::string(40, '\''), "  lead", "x/y"};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        std::string card;
        ASSERT_TRUE(FormatFitsStringCard("OBSERVER", text, "a comment / with a slash", &card).ok());
        // The text of 40 quotes is the one that does not fit: 34 doubled quotes fill the 68
        // columns, so 34 come back.
        const std::string expected = text.size() == 40 ? std::string(34, '\'') : text;
        EXPECT_EQ(FitsCardValue({card}, "OBSERVER"), expected);
    }
    // The braces give -1 and 0 the type of the two limits; a list of mixed types would not compile
    // here.
    for (const std::int64_t value : {INT64_MIN, std::int64_t{-1}, std::int64_t{0}, INT64_MAX}) {
        std::string card;
        ASSERT_TRUE(FormatFitsIntegerCard("N", value, "c", &card).ok());
        EXPECT_EQ(FitsCardIntegerValue({card}, "N"), value);
    }
}

// ---- Dates ------------------------------------------------------------------------------

// Ticks of 100 ns from 0001-01-01 to 1970-01-01: 719162 days.
constexpr std::int64_t kUnixEpochTicks = 719162LL * 86400 * 10000000;

// The ticks of a UTC time, through the C library's own calendar (timegm).
std::int64_t Ticks(int year, int month, int day, int hour, int minute, int second,
                   std::int64_t sevenDigits) {
    // The C library counts years from 1900 and months from 0, hence the offsets below.
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // timegm reads the fields as UTC whatever the time zone, and is negative before 1970, which
    // the sum allows for. One second is 10000000 ticks, so sevenDigits is the fraction in units of
    // 100 ns, from 0 to 9999999.
    return kUnixEpochTicks + static_cast<std::int64_t>(timegm(&t)) * 10000000 + sevenDigits;
}

TEST(FitsDates, TicksBecomeUtcDates) {
    struct Case {
        const char* name;
        std::int64_t ticks;
        std::optional<std::string> date;
    };
    // A day is 864000000000 ticks. The seventh digit is dropped, not rounded: 1234567 gives
    // .123456, and rounding 9999999 up would carry New Year's Eve into the next year. Tick 1
    // therefore prints a zero fraction, and the last valid tick is one below the first that is
    // refused.
    const Case cases[] = {
        {"0 means unknown", 0, std::nullopt},
        {"negative", -1, std::nullopt},
        {"the first tick", 1, "0001-01-01T00:00:00.000000"},
        {"the first microsecond", 10, "0001-01-01T00:00:00.000001"},
        {"the end of day one", 864000000000 - 1, "0001-01-01T23:59:59.999999"},
        {"the Unix epoch", kUnixEpochTicks, "1970-01-01T00:00:00.000000"},
        {"a documented value", 630822816000000000, "2000-01-01T00:00:00.000000"},
        {"leap day of 2024", Ticks(2024, 2, 29, 21, 30, 15, 1234567), "2024-02-29T21:30:15.123456"},
        {"the day after it", Ticks(2024, 2, 29, 0, 0, 0, 0) + 864000000000,
         "2024-03-01T00:00:00.000000"},
        {"leap day of 2000", Ticks(2000, 2, 29, 12, 0, 0, 0), "2000-02-29T12:00:00.000000"},
        {"1900 has no leap day", Ticks(1900, 2, 28, 0, 0, 0, 0) + 864000000000,
         "1900-03-01T00:00:00.000000"},
        {"new year", Ticks(2023, 12, 31, 23, 59, 59, 9999999), "2023-12-31T23:59:59.999999"},
        {"a night", Ticks(2026, 12, 21, 22, 13, 5, 0), "2026-12-21T22:13:05.000000"},
        {"the last tick", 3155378975999999999, "9999-12-31T23:59:59.999999"},
        {"past the year 9999", 3155378976000000000, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FitsDateFromTicks(c.ticks), c.date);
    }
}

// Every day of four centuries: the dates follow one another without a gap.
TEST(FitsDates, DaysFollowOneAnother) {
    std::tm day{};
    // Five runs of 1464 days each, starting on 1 January of 1800, 1900, 2000, 2100 and 2200. Of
    // these years only 2000 is a leap year, so both century rules are met.
    for (int year = 1800; year <= 2200; year += 100) {
        for (std::int64_t n = 0; n < 366 * 4; ++n) {
            const std::int64_t ticks = Ticks(year, 1, 1, 0, 0, 0, 0) + n * 864000000000;
            const std::optional<std::string> date = FitsDateFromTicks(ticks);
            // Fatal, since the optional is dereferenced below.
            ASSERT_TRUE(date);
            // The ticks here are whole seconds, so the division is exact, also for the negative
            // values before 1970.
            const std::time_t seconds = (ticks - kUnixEpochTicks) / 10000000;
            gmtime_r(&seconds, &day);
            char expected[40];
            // The zeros are literal text, because strftime has no microseconds and each day is
            // taken at midnight. The result has 26 characters.
            std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%S.000000", &day);
            // Stops at the first wrong day, as one calendar error would otherwise repeat for the
            // many days after it.
            ASSERT_EQ(*date, expected);
        }
    }
}

}  // namespace
