#ifndef DUETTO_TOOLS_TEXTESCAPES_H
#define DUETTO_TOOLS_TEXTESCAPES_H

#include <string>

namespace duetto {

// File names are bytes: they may hold control characters or bytes that are
// not UTF-8. These put such text where it must be safe.

// For a one-line message on a terminal: control characters and bytes that
// are not part of valid UTF-8 become \xNN, and a backslash becomes \\.
std::string escapedForMessage(const std::string &text);

// The text with every byte that is not part of valid UTF-8 replaced by
// U+FFFD, the replacement character (as JSON and XML need).
std::string validUtf8(const std::string &text);

// A JSON string literal, quotes included, of validUtf8(text).
std::string jsonString(const std::string &text);

// validUtf8(text) for XML or HTML, as character data or an attribute value:
// the five markup characters as entities, control characters (not allowed
// in XML 1.0) as "?".
std::string escapedForXml(const std::string &text);

}

#endif
