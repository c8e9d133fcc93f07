/*
 * Makes arbitrary bytes fit for messages, JSON and XML. One walker splits the text into valid
 * UTF-8 sequences and stray bytes; the message escaper and the UTF-8 repair each decide what to do
 * with a piece. The JSON and XML escapers run on the repaired text, so they only have to deal with
 * their own special characters.
 */
#include "TextEscapes.h"

#include <cstdio>

namespace duetto {

namespace {

// The length of the valid UTF-8 sequence starting at text[pos], or 0 when
// the byte there does not start one (overlong forms, surrogates and code
// points above U+10FFFF are not valid).
size_t utf8Length(const std::string &text, size_t pos)
{
    const unsigned char c = (unsigned char)text[pos];
    if (c < 0x80) return 1;
    size_t length = 0;
    unsigned minimum = 0;
    unsigned code = 0;
    // C0 and C1 are left out as they could only begin overlong forms. For the bytes E2 82 AC, code
    // starts as 2, becomes 0x82 and then 0x20AC, which passes the minimum of 0x800.
    if (c >= 0xC2 && c <= 0xDF) { length = 2; code = c & 0x1F; minimum = 0x80; }
    else if (c >= 0xE0 && c <= 0xEF) { length = 3; code = c & 0x0F; minimum = 0x800; }
    else if (c >= 0xF0 && c <= 0xF4) { length = 4; code = c & 0x07; minimum = 0x10000; }
    else return 0;
    // Must come before the loop, which would otherwise read past the end of a sequence cut short.
    if (pos + length > text.size()) return 0;
    for (size_t i = 1; i < length; ++i) {
        const unsigned char k = (unsigned char)text[pos + i];
        if ((k & 0xC0) != 0x80) return 0;
        code = (code << 6) | (k & 0x3F);
    }
    // E0 80 AF decodes to 0x2F, below 0x800, and ED A0 80 to the surrogate 0xD800; both end here.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

std::string hexByte(unsigned char c)
{
    char text[8];
    std::snprintf(text, sizeof text, "\\x%02x", unsigned(c));
    return text;
}

}

// Calls piece(pos, length) for each valid UTF-8 sequence of text and
// piece(pos, 0) for each byte that is not part of one, in order.
template <typename Piece>
void walkUtf8(const std::string &text, Piece piece)
{
    for (size_t pos = 0; pos < text.size();) {
        const size_t length = utf8Length(text, pos);
        piece(pos, length);
        // Stepping a single byte past a bad one keeps what follows: in E2 41 only E2 is reported
        // as stray, and 41 is still read as a letter.
        pos += length ? length : 1;
    }
}

std::string
escapedForMessage(const std::string &text)
{
    std::string out;
    walkUtf8(text, [&](size_t pos, size_t length) {
        const unsigned char c = (unsigned char)text[pos];
        if (length == 0 || c < 0x20 || c == 0x7F) {
            out += hexByte(c);
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out.append(text, pos, length);
        }
    });
    return out;
}

std::string
validUtf8(const std::string &text)
{
    std::string out;
    walkUtf8(text, [&](size_t pos, size_t length) {
        if (length == 0) {
            // One replacement goes in per stray byte, so a truncated E2 82 yields two.
            out += "\xEF\xBF\xBD";
        } else {
            out.append(text, pos, length);
        }
    });
    return out;
}

std::string
jsonString(const std::string &text)
{
    std::string out = "\"";
    // Going byte by byte is enough, since every byte of a multi-byte sequence is 0x80 or above and
    // matches no case.
    for (const char c : validUtf8(text)) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            // Without the cast, bytes from 0x80 up would be negative where char is signed, and
            // would be escaped as controls.
            if ((unsigned char)c < 0x20 || c == 0x7F) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", (unsigned)(unsigned char)c);
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

std::string
escapedForXml(const std::string &text)
{
    std::string out;
    // A single pass over the input means the ampersands of the entities added here are not escaped
    // again.
    for (const char c : validUtf8(text)) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            // Control characters are not allowed in XML 1.0.
            out += ((unsigned char)c < 0x20 && c != '\t') ? '?' : c;
        }
    }
    return out;
}

}
