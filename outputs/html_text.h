// Text from files and recordings made safe for an HTML page.
//
// A recording's name is whatever bytes its file system allows (anything but '/' and NUL:
// quotes, ampersands, angle brackets, line breaks, bytes that are not UTF-8), and the text
// fields of a SER header are 40 bytes of anything. None of it may become markup on the night
// report's page, and none of it may break the page's UTF-8. These functions take such bytes
// and return text that a browser shows as the characters typed, in element content and in
// quoted attribute values alike, and relative links that point at the very file named.
#ifndef SERFOLD_OUTPUTS_HTML_TEXT_H
#define SERFOLD_OUTPUTS_HTML_TEXT_H

#include <string>

// `bytes` as valid UTF-8 for display: each byte that does not begin a well-formed UTF-8
// sequence (a stray continuation byte, a truncated or overlong sequence, a surrogate, a code
// point above U+10FFFF) becomes U+FFFD; control characters U+0000 to U+001F become their
// pictures U+2400 to U+241F (a line break shows as U+240A) and U+007F becomes U+2421, so
// that a name that holds them is still seen to hold them.
std::string DisplayText(const std::string& bytes);

// DisplayText(bytes) with &, <, >, " and ' written as character references: safe as element
// content and as an attribute value in double or single quotes.
std::string HtmlText(const std::string& bytes);

// A relative path ('/' separating its components) as a URL path: every byte of a component
// other than the unreserved A-Z a-z 0-9 - . _ ~ is percent-encoded (a space as %20, '%'
// itself as %25, '#' and '?' as %23 and %3F, each byte of a multi-byte character on its own),
// so that a browser asks for exactly the file with these bytes in its name. The result
// holds only characters that need no escaping in an HTML attribute.
std::string UrlPath(const std::string& relative);

#endif
