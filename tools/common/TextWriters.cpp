/*
 * Renders a finished alignment as CSV or JSON text, and maps single times through it. The JSON
 * writer builds its five series from one pair of templates, which take small accessor functions to
 * choose the member that fills each array. Numbers go through one formatting helper, except the
 * integer rate and step. Everything is built in memory and returned as a string.
 */
#include "TextWriters.h"

#include "Failure.h"
#include "TextEscapes.h"

#include <cstdio>

namespace duetto {

namespace {

// The printed value must fit in 63 characters, as snprintf cuts off the rest.
void appendNumber(std::string &out, double value, const char *format = "%.6f")
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    out += text;
}

void appendJsonString(std::string &out, const std::string &text)
{
    out += jsonString(text);
}

// "key": [v0, v1, ...]
template <typename T, typename Get>
void appendArray(std::string &out, const char *key, const std::vector<T> &items, Get get,
                 const char *format)
{
    // The key is written as it stands, so it must need no JSON escaping.
    out += '"';
    out += key;
    out += "\": [";
    for (size_t i = 0; i < items.size(); ++i) {
        // Putting the separator before each item but the first leaves no trailing comma, and an
        // empty list gives [].
        if (i) out += ", ";
        appendNumber(out, get(items[i]), format);
    }
    out += ']';
}

// "name": {"first": [...], "second": [...]}
template <typename T, typename GetFirst, typename GetSecond>
void appendSeries(std::string &out, const char *name,
                  const char *firstKey, GetFirst first,
                  const char *secondKey, GetSecond second,
                  const std::vector<T> &items, const char *secondFormat = "%.6f")
{
    out += "  \"";
    out += name;
    out += "\": {\n    ";
    // Both arrays are read from the same items in the same order, so entry i of one belongs to
    // entry i of the other.
    appendArray(out, firstKey, items, first, "%.6f");
    out += ",\n    ";
    appendArray(out, secondKey, items, second, secondFormat);
    out += "\n  }";
}

double timeA(const TimePair &p) { return p.timeASec; }
double timeB(const TimePair &p) { return p.timeBSec; }
double stampB(const TimedValue &v) { return v.timeBSec; }
double valueOf(const TimedValue &v) { return v.value; }

}

std::string
csvText(const Alignment &alignment, bool reverse)
{
    std::string out = reverse ? "time_b_sec,time_a_sec\n" : "time_a_sec,time_b_sec\n";
    // Only a size hint: a row such as 123.456789,123.456789 with its newline takes 22 characters,
    // and longer rows just make the string grow.
    out.reserve(out.size() + alignment.path.size() * 24);
    for (const TimePair &p : alignment.path) {
        appendNumber(out, reverse ? p.timeBSec : p.timeASec);
        out += ',';
        appendNumber(out, reverse ? p.timeASec : p.timeBSec);
        out += '\n';
    }
    return out;
}

std::string
jsonText(const Alignment &alignment)
{
    std::string out = "{\n  \"a\": ";
    // File names may hold quotes, backslashes or invalid UTF-8, so they need the full escaping.
    appendJsonString(out, alignment.fileA);
    out += ",\n  \"b\": ";
    appendJsonString(out, alignment.fileB);
    out += ",\n  \"duration_a_sec\": ";
    appendNumber(out, alignment.durationASec);
    out += ",\n  \"duration_b_sec\": ";
    appendNumber(out, alignment.durationBSec);
    out += ",\n  \"analysis_rate_hz\": " + std::to_string(alignment.analysisRateHz);
    out += ",\n  \"step_samples\": " + std::to_string(alignment.stepSamples);
    out += ",\n  \"parameters\": {";
    bool first = true;
    for (const auto &p : alignment.parameters) {
        out += first ? "" : ", ";
        first = false;
        appendJsonString(out, p.first);
        out += ": ";
        // Nine significant digits are enough to read a float back exactly, and a small value such
        // as 0.0000001 prints as 1e-07 where "%.6f" would give only zeros.
        appendNumber(out, p.second, "%.9g");
    }
    out += "},\n";
    // Each series is an object of equally long arrays; the first array is
    // the time the plug-in stamps the series with.
    appendSeries(out, "path", "time_a_sec", timeA, "time_b_sec", timeB, alignment.path);
    out += ",\n";
    // This timeline is stamped in B's time, so the accessors trade places compared with the path.
    appendSeries(out, "a_b", "time_b_sec", timeB, "time_a_sec", timeA, alignment.abTimeline);
    out += ",\n";
    appendSeries(out, "b_a", "time_a_sec", timeA, "time_b_sec", timeB, alignment.baTimeline);
    out += ",\n";
    // The aligner rounds divergences to whole milliseconds, so three decimals lose nothing.
    appendSeries(out, "divergence", "time_b_sec", stampB, "a_minus_b_sec", valueOf,
                 alignment.divergence, "%.3f");
    out += ",\n";
    appendSeries(out, "tempo_ratio", "time_b_sec", stampB, "ratio", valueOf,
                 alignment.tempoRatio);
    out += "\n}\n";
    return out;
}

std::string
atText(const Alignment &alignment, const std::vector<double> &times, bool reverse)
{
    // Built once and used for all the times.
    const TimeMap map(alignment, reverse);
    std::string out;
    for (const double t : times) {
        // Checked before mapping. A Failure here leaves the function and drops the lines built so
        // far, so the caller gets either a line for each time or no text at all.
        checkMappable(alignment, t, reverse, "--at");
        appendNumber(out, map(t));
        out += '\n';
    }
    return out;
}

}
