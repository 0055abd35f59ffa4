/*
 * Builds FITS header cards and reads values back out of them. The card formatters check the
 * keyword first, then lay out keyword, indicator and value, and leave the comment and the final
 * padding to WithComment. String values and comments pass through CleanFitsText, so that only
 * printable ASCII reaches a card. For reading, FitsCardValue finds the card and returns its value
 * as text, which the integer and real readers convert, giving nothing unless the whole text is a
 * number.
 */
#include "fits/fits_cards.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "fits/fits_format.h"

namespace {

constexpr std::size_t kCardChars = kFitsCardBytes;
constexpr std::size_t kValueColumn = 10;        // column 11, counted from 0
constexpr std::size_t kFixedValueEnd = 30;      // a fixed-format value ends in column 30
// The 80 columns less 10 for keyword and indicator and 2 for the quotes.
constexpr std::size_t kStringRoom = 68;         // columns 12 to 79, between the quotes
constexpr std::size_t kShortestStringBody = 8;  // closing quote in column 20 or later

bool IsPrintable(unsigned char c) {
    return c >= 0x20 && c <= 0x7e;
}

// The keyword is cleaned for the message because a refused one may hold control characters or
// other bytes unfit for a line of text.
Status NotAKeyword(const std::string& keyword) {
    return Status(StatusCode::kFailed,
                  "\"" + CleanFitsText(keyword) +
                      "\" is not a FITS keyword (1 to 8 characters of A-Z, 0-9, - and _)");
}

// "KEYWORD = " with the keyword blank-padded to 8 columns.
std::string Indicator(const std::string& keyword) {
    std::string text = keyword;
    text.resize(8, ' ');
    return text + "= ";
}

// `text` (a card's keyword, indicator and value) with " / comment" after it when there is
// room for a slash and at least one character of comment (the slash in column 32 after a
// shorter value), cut and padded to 80 columns.
std::string WithComment(std::string text, const std::string& comment) {
    const std::string cleaned = CleanFitsText(comment);
    // The 4 is " / " plus one character. A 64-character string value makes `text` 76 long, which
    // leaves room for one character of comment; from 77 on the comment is dropped.
    if (!cleaned.empty() && text.size() + 4 <= kCardChars) {
        // Short values get their comments in the column of the fixed-format ones.
        if (text.size() < kFixedValueEnd) text.resize(kFixedValueEnd, ' ');
        text += " / " + cleaned;
    }
    // Cuts as well as pads: a long comment loses its tail, while the value stays whole, since its
    // callers keep `text` within the card.
    text.resize(kCardChars, ' ');
    return text;
}

// A value of a fixed-format logical or integer card: right-justified to end in column 30.
std::string FixedValueCard(const std::string& keyword, const std::string& value,
                           const std::string& comment) {
    std::string text = Indicator(keyword);
    // "42" gets 30 - 10 - 2 = 18 blanks before it. A value may have at most 20 characters; a
    // longer one would wrap this unsigned subtraction.
    text += std::string(kFixedValueEnd - kValueColumn - value.size(), ' ') + value;
    return WithComment(text, comment);
}

bool IsBlank(char c) {
    return c == ' ';
}

std::string Trimmed(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsBlank(text[begin]))
        ++begin;
    while (end > begin && IsBlank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

}  // namespace

bool IsFitsKeyword(const std::string& keyword) {
    if (keyword.empty() || keyword.size() > 8) return false;
    for (const char c : keyword) {
        const bool allowed =
            (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

// Replaces each character outside printable ASCII with one '?', a whole UTF-8 sequence counting as
// one: the bytes C2 B5 give a single '?'. Trailing blanks go too, so a text of blanks comes back
// empty.
std::string CleanFitsText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (IsPrintable(c)) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        out += '?';
        ++i;
        // The continuation bytes of a UTF-8 sequence belong to the character just replaced.
        const int continuations = c >= 0xf0 && c <= 0xf7   ? 3
                                  : c >= 0xe0 && c <= 0xef ? 2
                                  : c >= 0xc2 && c <= 0xdf ? 1
                                                           : 0;
        for (int k = 0; k < continuations && i < text.size(); ++k, ++i) {
            const auto next = static_cast<unsigned char>(text[i]);
            // A sequence that breaks off early takes no more than its own bytes: E2 followed by
            // 'A' gives "?A", because the 'A' is left for the outer loop.
            if (next < 0x80 || next > 0xbf) break;
        }
    }
    while (!out.empty() && IsBlank(out.back()))
        out.pop_back();
    return out;
}

Status FormatFitsLogicalCard(const std::string& keyword, bool value, const std::string& comment,
                             std::string* card) {
    if (!IsFitsKeyword(keyword)) return NotAKeyword(keyword);
    *card = FixedValueCard(keyword, value ? "T" : "F", comment);
    return Status();
}

Status FormatFitsIntegerCard(const std::string& keyword, std::int64_t value,
                             const std::string& comment, std::string* card) {
    if (!IsFitsKeyword(keyword)) return NotAKeyword(keyword);
    // At most 20 characters ("-9223372036854775808"), the width of columns 11 to 30.
    char digits[24];
    std::snprintf(digits, sizeof digits, "%" PRId64, value);
    *card = FixedValueCard(keyword, digits, comment);
    return Status();
}

Status FormatFitsStringCard(const std::string& keyword, const std::string& value,
                            const std::string& comment, std::string* card) {
    if (!IsFitsKeyword(keyword)) return NotAKeyword(keyword);
    std::string body;
    for (const char c : CleanFitsText(value)) {
        // A quote inside a string is written twice. Counting both halves together keeps the cut
        // from splitting the pair, which would leave a lone quote that ends the string early: with
        // 67 characters in `body`, a quote no longer fits.
        const std::size_t width = c == '\'' ? 2 : 1;
        if (body.size() + width > kStringRoom) break;
        body += c;
        if (c == '\'') body += '\'';
    }
    // The cut can fall just after a blank.
    while (!body.empty() && IsBlank(body.back()))
        body.pop_back();
    // The value 5' f/8 becomes 5'' f/8, 7 characters, and gets one blank. An empty value becomes
    // eight blanks.
    if (body.size() < kShortestStringBody) body.resize(kShortestStringBody, ' ');
    *card = WithComment(Indicator(keyword) + "'" + body + "'", comment);
    return Status();
}

std::string FitsEndCard() {
    std::string card = "END";
    card.resize(kCardChars, ' ');
    return card;
}

// The first card with this keyword and a value indicator decides, even when its value is blank or
// malformed; later duplicates are not looked at. An absent and a blank value both give nullopt.
std::optional<std::string> FitsCardValue(const std::vector<std::string>& cards,
                                         const std::string& keyword) {
    std::string key = keyword;
    key.resize(8, ' ');
    for (std::string card : cards) {
        // Works on a padded copy, so that the fixed columns compared below exist even in a short
        // card.
        card.resize(kCardChars, ' ');
        if (card.compare(0, 8, key) != 0) continue;
        // A card without "= " in columns 9 and 10, such as a COMMENT card, carries no value.
        if (card.compare(8, 2, "= ") != 0) continue;
        std::size_t at = kValueColumn;
        while (at < card.size() && IsBlank(card[at]))
            ++at;
        // Quoted strings are handled apart because a slash between the quotes is text and not the
        // start of a comment.
        if (at < card.size() && card[at] == '\'') {
            std::string text;
            for (std::size_t i = at + 1; i < card.size(); ++i) {
                if (card[i] != '\'') {
                    text += card[i];
                    continue;
                }
                // A doubled quote stands for one quote and does not end the string: 'a''b' reads
                // as a'b.
                if (i + 1 < card.size() && card[i + 1] == '\'') {
                    text += '\'';
                    ++i;
                    continue;
                }
                // Trailing blanks are only padding, but leading ones are kept.
                while (!text.empty() && IsBlank(text.back()))
                    text.pop_back();
                return text.empty() ? std::nullopt : std::optional<std::string>(text);
            }
            // The closing quote is missing, so there is no telling where the value ends.
            return std::nullopt;
        }
        // Without quotes the value runs to the first slash: "1.5 / gain" gives "1.5".
        const std::size_t slash = card.find('/', at);
        const std::string text =
            Trimmed(card.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
        return text.empty() ? std::nullopt : std::optional<std::string>(text);
    }
    return std::nullopt;
}

std::optional<std::int64_t> FitsCardIntegerValue(const std::vector<std::string>& cards,
                                                 const std::string& keyword) {
    const std::optional<std::string> text = FitsCardValue(cards, keyword);
    if (!text) return std::nullopt;
    const char* begin = text->c_str();
    if (*begin == '+' || *begin == '-') ++begin;
    // strtoll would skip leading blanks and return 0 for text without digits, so a digit is
    // required right after the optional sign.
    if (*begin < '0' || *begin > '9') return std::nullopt;
    // strtoll sets errno on overflow but does not clear it, so an old ERANGE would reject a good
    // number.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text->c_str(), &end, 10);
    // "12.0" stops at the point and is refused, as is a number beyond 64 bits.
    if (*end != '\0' || errno == ERANGE) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

std::optional<double> FitsCardRealValue(const std::vector<std::string>& cards,
                                        const std::string& keyword) {
    const std::optional<std::string> found = FitsCardValue(cards, keyword);
    if (!found) return std::nullopt;
    std::string text = *found;
    // "1.5D3" becomes "1.5E3" and reads as 1500.
    for (char& c : text) {
        // FITS writes double-precision exponents with D.
        if (c == 'D' || c == 'd') c = 'E';
        // strtod would also take hexadecimal numbers, infinities and NaNs.
        const bool numeric =
            (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'E' || c == 'e';
        if (!numeric) return std::nullopt;
    }
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // Refuses text with no number ("-"), text with something left over ("1-2"), and a number too
    // large for a double ("1E999"), which strtod returns as infinity.
    if (end == text.c_str() || *end != '\0' || !std::isfinite(value)) return std::nullopt;
    return value;
}
