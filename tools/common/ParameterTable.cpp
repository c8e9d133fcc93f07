/*
 * Holds the one list of parameters that option parsing and help work from, and converts between
 * their text and float values. Each row joins what the plug-in declares, looked up by identifier,
 * with the tool's option name, default and wording. The list is built once and then only read, so
 * pointers and references to its rows stay valid until the program exits. parseParameterValue and
 * describeValue both number a Choice from the minimum, so a name that is parsed is printed back as
 * the same name.
 */
#include "ParameterTable.h"

#include "DuettoParameterTable.h"
#include "Failure.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace duetto {

namespace {

using Kind = ParameterSpec::Kind;

// What the plug-in declares of a parameter (range, quantisation, unit, its
// own default) taken from the plug-in's table; the rest is the tool's.
ParameterSpec
spec(const char *identifier, const char *option, Kind kind, float toolDefault,
     const char *whyDefault, std::vector<std::string> valueNames, const char *summary)
{
    const DuettoParameterTable::Entry *entry = DuettoParameterTable::find(identifier);
    // An identifier the plug-in lacks is a mistake in the table below, not in the user's input,
    // hence a logic_error and not a UsageError. It surfaces on the first use of the table.
    if (!entry) throw std::logic_error(std::string("no plug-in parameter ") + identifier);
    const bool wholeNumbers = entry->isQuantized && entry->quantizeStep == 1;
    // The values are matched to the members of ParameterSpec by position, so this order must
    // follow any change to the struct.
    return { identifier, option, kind, entry->minValue, entry->maxValue, wholeNumbers,
             toolDefault, DuettoParameterTable::defaultValue(*entry), whyDefault,
             std::move(valueNames), entry->unit, summary };
}

// The tool's defaults were chosen by measurement on the accuracy benchmark
// (bench/accuracy, seed 1: 24 synthesized and 8 time-warped pairs); where
// they differ from the plug-in's own defaults the reason says what changed.
// The plug-in's defaults stay as they are: hosts and saved sessions rely on
// them. Built on first use, after the plug-in's table.
const std::vector<ParameterSpec> &
table()
{
    // Being local and static, the list is initialised once, even with several threads. The order
    // of rows is also the order of the help entries. Value names must be listed from the minimum
    // upwards, without gaps, since their position gives the value.
    static const std::vector<ParameterSpec> specs = {
        spec("framenorm", "frame-norm", Kind::Choice, 1, "",
             { "none", "sum-to-1", "long-term-average" },
             "normalisation of each frame's features"),
        spec("distnorm", "dist-norm", Kind::Choice, 1,
             "with diagonal weight 1.5: no pair lost against 6 of 32, 91% of onsets within 200 ms against 83%",
             { "none", "sum-of-frames", "log-sum-of-frames" },
             "normalisation of the distance between frames"),
        spec("usespecdiff", "spec-diff", Kind::Switch, 1, "", {},
             "half-wave rectified spectral difference instead of the spectrum"),
        spec("usechroma", "chroma", Kind::Switch, 0, "", {},
             "chroma frequency map instead of the warped spectrogram"),
        spec("gradientlimit", "gradient-limit", Kind::Number, 3, "", {},
             "frames accepted from one input before one from the other"),
        spec("zonewidth", "zone-width", Kind::Number, 30,
             "the last lost pair of 32 aligns; 45 s changes nothing more", {},
             "search zone either side of the ongoing match, in seconds"),
        spec("diagonalweight", "diagonal-weight", Kind::Number, 1.5f,
             "the largest effect: at 2, 16 of 32 pairs are lost (B held still while A runs on)", {},
             "cost of a diagonal step against a straight one (nearer 1: smoother)"),
        spec("smooth", "smooth", Kind::Switch, 0,
             "median onset error 13 ms against 18 ms on synthesized pairs, 7 against 8 on warped ones", {},
             "smooth the path by replacing steps with diagonals"),
        spec("serialise", "serialise", Kind::Switch, 0, "", {},
             "run one alignment at a time within the process (less memory in --batch)"),
    };
    return specs;
}

bool parseNumber(const std::string &text, double &value)
{
    // strtod consumes nothing from an empty text, so the end test below would pass and give 0.
    if (text.empty()) return false;
    char *end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() && std::isfinite(value);
}

}

const std::vector<ParameterSpec> &
parameterTable()
{
    return table();
}

const ParameterSpec *
findParameter(const std::string &identifier)
{
    // Compares the identifier, not the option: "zonewidth" is found, "zone-width" is not.
    for (const ParameterSpec &spec : table()) {
        if (identifier == spec.identifier) return &spec;
    }
    return nullptr;
}

ParameterValues
defaultParameterValues()
{
    ParameterValues values;
    // Fills in every row, so a lookup by any identifier of the table succeeds before the command
    // line is read.
    for (const ParameterSpec &spec : table()) values[spec.identifier] = spec.toolDefault;
    return values;
}

std::string
formatNumber(double value)
{
    char text[32];
    // Six significant digits without trailing zeros: 30 prints as "30" and 1.5 as "1.5". The
    // longest result is far below 32 characters.
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

float
parseParameterValue(const ParameterSpec &spec, const std::string &text)
{
    const std::string name = spec.identifier;
    for (size_t i = 0; i < spec.valueNames.size(); ++i) {
        // Names are tried before numbers. "sum-to-1" stands at index 1 and gives the minimum plus
        // 1. For a Switch or Number the list is empty and the loop does nothing.
        if (text == spec.valueNames[i]) return spec.minValue + float(i);
    }
    if (spec.kind == Kind::Switch) {
        if (text == "on" || text == "yes" || text == "true") return 1;
        if (text == "off" || text == "no" || text == "false") return 0;
    }
    double value = 0;
    // A Choice or Switch gets here too when the text matched no name, so "--frame-norm 1" works as
    // well as the name. Only the wording of the error depends on the kind.
    if (!parseNumber(text, value)) {
        std::string expected = "a number";
        if (spec.kind == Kind::Switch) expected = "0 or 1 (or on/off)";
        if (spec.kind == Kind::Choice) {
            expected = "one of";
            for (const std::string &n : spec.valueNames) expected += " " + n;
        }
        throw UsageError(name + ": " + quoted(text) + " is not " + expected);
    }
    // Both limits are allowed. The check is made on the double, before it is narrowed to float.
    if (value < spec.minValue || value > spec.maxValue) {
        throw UsageError(name + " " + formatNumber(value) + " is outside its range " +
                         formatNumber(spec.minValue) + " to " + formatNumber(spec.maxValue));
    }
    if (spec.wholeNumbers && value != std::floor(value)) {
        throw UsageError(name + " " + formatNumber(value) + " is not a whole number");
    }
    return float(value);
}

std::string
describeValue(const ParameterSpec &spec, float value)
{
    // Rounding absorbs small float errors in a Choice value. An index outside the names falls
    // through to the plain number, so the list is not read out of bounds.
    const long index = std::lround(value - spec.minValue);
    if (spec.kind == Kind::Choice && index >= 0 && size_t(index) < spec.valueNames.size()) {
        return spec.valueNames[size_t(index)];
    }
    // A Switch is held as a float, so anything above one half reads as "on".
    if (spec.kind == Kind::Switch) return value > 0.5f ? "on" : "off";
    return formatNumber(value);
}

}
