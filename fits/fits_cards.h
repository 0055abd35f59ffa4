// FITS header cards: writing them in the fixed format that every FITS reader takes, and
// reading their values back.
//
// A card is 80 characters of printable ASCII: the keyword in columns 1-8 (blank-padded),
// "= " in columns 9-10 when the card holds a value, then the value and, after a slash, a
// comment. The cards written here put their values where the FITS standard's fixed format
// puts them: a logical value (T or F) and an integer end in column 30; a string starts with
// its quote in column 11 and is padded with blanks to at least 8 characters, so that its
// closing quote stands in column 20 or further right. A quote inside a string is written
// twice. The comment follows the value after " / ". Whatever text goes into a card is first
// cleaned (CleanFitsText), and what does not fit in 80 columns is cut.
//
// The readers take values in the free format too, wherever they stand after "= ".
//
// Every function here keeps no state, prints nothing and never ends the process; the only
// failure, a keyword that FITS does not allow, comes back as a Status.
#ifndef SERFOLD_FITS_FITS_CARDS_H
#define SERFOLD_FITS_FITS_CARDS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fileio/status.h"

// True when `keyword` is 1 to 8 characters, each of A-Z, 0-9, '-' and '_'.
bool IsFitsKeyword(const std::string& keyword);

// `text` as a card may hold it: every character outside printable ASCII (0x20 to 0x7E) is
// replaced by '?' (a UTF-8 sequence of several bytes counts as one character, any other
// byte as one), and trailing blanks are removed. A text of blanks only comes back empty.
std::string CleanFitsText(const std::string& text);

// The card "keyword = T" (or F) in `*card`, 80 characters, the value in column 30 and the
// cleaned comment after it, cut to fit. Fails with kFailed when the keyword is not one that
// IsFitsKeyword accepts; `*card` is then unchanged.
Status FormatFitsLogicalCard(const std::string& keyword, bool value, const std::string& comment,
                             std::string* card);

// The card "keyword = value" for an integer, which ends in column 30; fails as above.
Status FormatFitsIntegerCard(const std::string& keyword, std::int64_t value,
                             const std::string& comment, std::string* card);

// The card "keyword = 'value'" for a text: `value` cleaned (CleanFitsText), each quote in it
// doubled, cut to the 68 characters that fit between the quotes (never between the two
// quotes of a pair; trailing blanks of a cut value removed), and padded to at least 8
// characters. The comment follows when there is room. Fails as above.
Status FormatFitsStringCard(const std::string& keyword, const std::string& value,
                            const std::string& comment, std::string* card);

// The END card: "END" and 77 blanks.
std::string FitsEndCard();

// The value of the first card of `cards` whose keyword (columns 1-8) is `keyword` and that
// holds a value ("= " in columns 9-10): for a string, its text without the quotes, each
// doubled quote made single and trailing blanks removed; for any other value, its text up
// to the comment's slash without the blanks around it. Empty when no card has the keyword,
// when its value is empty, or when a string's closing quote is missing. Cards shorter than
// 80 characters are read as if blank-padded.
std::optional<std::string> FitsCardValue(const std::vector<std::string>& cards,
                                         const std::string& keyword);

// FitsCardValue read as a whole base-10 integer (an optional sign, then digits); empty when
// the card is missing or its value is not such an integer or does not fit in 64 bits.
std::optional<std::int64_t> FitsCardIntegerValue(const std::vector<std::string>& cards,
                                                 const std::string& keyword);

// FitsCardValue read as a whole real number (integers included, and the exponent letters E
// and D); empty when the card is missing or its value is no number.
std::optional<double> FitsCardRealValue(const std::vector<std::string>& cards,
                                        const std::string& keyword);

#endif
