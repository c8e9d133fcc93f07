#ifndef DUETTO_ALIGN_TEXTLINES_H
#define DUETTO_ALIGN_TEXTLINES_H

#include <cstddef>
#include <string_view>

namespace duetto {

// Calls take(number, line, lineEnd) for each line of text, numbered from 1.
// A line ends with "\n", "\r\n" or a "\r" alone (as old Mac programs wrote
// them); the last may have no end. lineEnd is the line's end as it stands
// in the text, empty for a last line without one.
template <typename Take>
void forEachLine(std::string_view text, Take take)
{
    size_t pos = 0;
    size_t number = 0;
    while (pos < text.size()) {
        // A plain scan: find_first_of calls memchr on its set for every byte.
        size_t end = pos;
        while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
        if (end == text.size()) {
            take(++number, text.substr(pos), std::string_view());
            return;
        }
        size_t next = end + 1;
        if (text[end] == '\r' && next < text.size() && text[next] == '\n') ++next;
        take(++number, text.substr(pos, end - pos), text.substr(end, next - end));
        pos = next;
    }
}

}

#endif
