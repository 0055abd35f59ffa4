/*
 * Turns arbitrary bytes into text for an HTML page or a URL path. DisplayText decodes the input
 * with DecodeAt, swaps control characters for visible ones and re-encodes through AppendUtf8;
 * HtmlText then escapes that result. UrlPath works on the raw bytes instead, because a link must
 * keep the bytes that decoding would replace.
 */
#include "outputs/html_text.h"

#include <cstddef>
#include <cstdint>

namespace {

// Checks nothing itself: it relies on DecodeAt to pass no surrogate and nothing above 0x10FFFF.
// For example, 0x240A takes the three-byte branch and becomes E2 90 8A.
void AppendUtf8(std::uint32_t code, std::string* out) {
    if (code < 0x80) {
        *out += static_cast<char>(code);
    } else if (code < 0x800) {
        *out += static_cast<char>(0xC0 | (code >> 6));
        *out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        *out += static_cast<char>(0xE0 | (code >> 12));
        *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | (code >> 18));
        *out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

constexpr std::uint32_t kReplacement = 0xFFFD;

// The code point of the well-formed UTF-8 sequence at bytes[i], and its length in `length`;
// kReplacement with a length of 1 when none begins there.
std::uint32_t DecodeAt(const std::string& bytes, std::size_t i, std::size_t* length) {
    // Plain char may be signed, so without the cast a byte such as 0xC3 could turn negative and
    // miss the range tests below.
    const auto byte = [&bytes](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char lead = byte(i);
    *length = 1;
    if (lead < 0x80) return lead;
    std::size_t n = 0;
    std::uint32_t code = 0;
    // The smallest code point that needs n bytes. It exposes overlong forms: E0 80 AF decodes to
    // 0x2F, below 0x800, and is refused.
    std::uint32_t least = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
        code = lead & 0x1F;
        least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        code = lead & 0x0F;
        least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        code = lead & 0x07;
        least = 0x10000;
    } else {
        return kReplacement;  // a continuation byte, an overlong lead (C0, C1) or F5 and up
    }
    // Tested before any continuation byte is read. On every failure the length stays 1, so the
    // caller retries at the very next byte: a trailing E2 82 yields two replacements, and in E2 82
    // 41 the final 'A' survives.
    if (i + n > bytes.size()) return kReplacement;
    for (std::size_t k = 1; k < n; ++k) {
        const unsigned char c = byte(i + k);
        if ((c & 0xC0) != 0x80) return kReplacement;
        code = (code << 6) | (c & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return kReplacement;
    *length = n;
    return code;
}

}  // namespace

std::string DisplayText(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t length = 1;
        std::uint32_t code = DecodeAt(bytes, i, &length);
        if (code < 0x20)
            code += 0x2400;
        else if (code == 0x7F)
            code = 0x2421;
        AppendUtf8(code, &out);
        i += length;
    }
    return out;
}

std::string HtmlText(const std::string& bytes) {
    const std::string text = DisplayText(bytes);
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    // Going byte by byte cannot split a character, since all bytes of a multi-byte UTF-8 sequence
    // are 0x80 or above and never match a case here.
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string UrlPath(const std::string& relative) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(relative.size());
    for (char c : relative) {
        // Unsigned, so that b >> 4 stays within 0 to 15 as an index into kHex: byte 0xE9 becomes
        // %E9.
        const auto b = static_cast<unsigned char>(c);
        const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                                (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' ||
                                b == '~' || b == '/';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        }
    }
    return out;
}
