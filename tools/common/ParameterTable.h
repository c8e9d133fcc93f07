#ifndef DUETTO_TOOLS_PARAMETERTABLE_H
#define DUETTO_TOOLS_PARAMETERTABLE_H

#include <map>
#include <string>
#include <vector>

namespace duetto {

// One plug-in parameter as the tool offers it: the plug-in's identifier,
// range, quantisation, unit and default (read from the plug-in's own
// parameter table, never repeated here), a readable long option, and the
// value the tool uses when the user gives none. The tool's defaults live here and only here; every run sets
// every parameter explicitly, so they apply whatever the plug-in's own
// defaults are.
struct ParameterSpec {
    enum class Kind {
        Switch,   // 0 or 1: --NAME turns it on, --no-NAME off
        Choice,   // a whole number naming one of valueNames
        Number    // a number in [minValue, maxValue]
    };
    const char *identifier;   // the plug-in's parameter identifier
    const char *option;       // long option, without the leading "--"
    Kind kind;
    float minValue;
    float maxValue;
    bool wholeNumbers;        // the plug-in declares the parameter quantized to 1
    float toolDefault;        // value used when the command line gives none
    float pluginDefault;      // the plug-in's own default, shown beside the tool's
    const char *whyDefault;   // the measurement behind a tool default that differs
    std::vector<std::string> valueNames;   // Choice only: names of min, min+1, ...
    const char *unit;         // for --help ("s" or empty)
    const char *summary;      // one line for --help
};

// Parameter identifier to value, for every parameter of the table.
using ParameterValues = std::map<std::string, float>;

const std::vector<ParameterSpec> &parameterTable();

// Null when there is no such parameter.
const ParameterSpec *findParameter(const std::string &identifier);

// The tool's defaults for every parameter.
ParameterValues defaultParameterValues();

// Reads a value for spec from text: a number, or for a Choice one of its
// value names, or for a Switch on/off/yes/no/true/false. Throws UsageError
// naming the parameter when the text is not a value or lies outside the range.
float parseParameterValue(const ParameterSpec &spec, const std::string &text);

// "none", "sum-to-1", ... for a Choice value; the number itself otherwise.
std::string describeValue(const ParameterSpec &spec, float value);

// Shortest decimal form of a float as the user would type it ("10", "2", "0.5").
std::string formatNumber(double value);

}

#endif
