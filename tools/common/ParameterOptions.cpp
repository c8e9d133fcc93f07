/*
 * Turns command-line text into parameter values and prints the help that describes them. An
 * ArgumentCursor steps through the arguments; once nextOption has stopped at an option,
 * parseParameterOption compares its name with the parameter table and fetches the value through
 * the same cursor. An option it does not know leaves the cursor where it was, so the caller can
 * try its own options. The help is generated from that same table, so the options listed are those
 * accepted.
 */
#include "ParameterOptions.h"

#include "Failure.h"

#include <cmath>
#include <cstdlib>

namespace duetto {

using Kind = ParameterSpec::Kind;

void
ArgumentCursor::next()
{
    // The caller must have checked done() first, as the index is not tested here.
    m_current = m_args[m_index++];
    m_inlineValue.clear();
    m_hasInlineValue = false;
    const size_t eq = m_current.find('=');
    // Only arguments starting with "--" are split, and at the first "=": "--param=zonewidth=20"
    // becomes the name "--param" and the value "zonewidth=20".
    if (m_current.rfind("--", 0) == 0 && eq != std::string::npos) {
        m_inlineValue = m_current.substr(eq + 1);
        m_current = m_current.substr(0, eq);
        m_hasInlineValue = true;
    }
}

bool
ArgumentCursor::nextOption()
{
    while (!done()) {
        next();
        const std::string &name = m_current;
        if (m_onlyOperands || name == "-" || name.empty() || name[0] != '-') {
            m_operands.push_back(name);
        } else if (name == "--") {
            m_onlyOperands = true;
        } else {
            return true;
        }
    }
    return false;
}

bool
asksForHelpOrVersion(const std::vector<std::string> &args, bool &version)
{
    // Arguments are compared whole and the first match decides, so "-V -h" asks for the version.
    // Without a match, version is left as it was.
    for (const std::string &a : args) {
        if (a == "--") break;
        if (a == "-h" || a == "--help" || a == "-V" || a == "--version") {
            version = a == "-V" || a == "--version";
            return true;
        }
    }
    return false;
}

std::string
ArgumentCursor::value()
{
    if (m_hasInlineValue) {
        // Clearing the flag uses the inline value up; another call would take the next argument.
        // The flag, not the text, tells whether a value came, so "--every=" yields an empty value
        // instead of consuming what follows.
        m_hasInlineValue = false;
        return m_inlineValue;
    }
    if (done()) throw UsageError(m_current + " needs a value");
    // The next argument is taken even if it starts with "-", which lets negative numbers through
    // to the parser.
    return m_args[m_index++];
}

void
ArgumentCursor::noValue() const
{
    if (m_hasInlineValue) throw UsageError(m_current + " takes no value");
}

namespace {

void setParameterFromText(ParameterValues &values, const std::string &assignment)
{
    const size_t eq = assignment.find('=');
    if (eq == std::string::npos) {
        throw UsageError("--param needs IDENTIFIER=VALUE, not " + quoted(assignment));
    }
    const std::string identifier = assignment.substr(0, eq);
    const ParameterSpec *spec = findParameter(identifier);
    if (!spec) throw UsageError("unknown parameter " + quoted(identifier) + " (see --help)");
    // parseParameterValue checks the text against the parameter's range, so values set this way
    // obey the same limits as those from the long options.
    values[identifier] = parseParameterValue(*spec, assignment.substr(eq + 1));
}

const size_t helpColumn = 34;
const size_t helpWidth = 80;

}

bool
parseParameterOption(ParameterValues &values, ArgumentCursor &cursor)
{
    // This reference stays good across cursor.value(), which advances the index but does not touch
    // the current name.
    const std::string &name = cursor.name();
    if (name == "--param") {
        setParameterFromText(values, cursor.value());
        return true;
    }
    for (const ParameterSpec &spec : parameterTable()) {
        const std::string option = std::string("--") + spec.option;
        if (spec.kind == Kind::Switch) {
            // "--smooth" stores 1 and "--no-smooth" stores 0, while "--smooth=1" is refused by
            // noValue. If an option is repeated, the last one wins.
            if (name == option || name == "--no-" + std::string(spec.option)) {
                cursor.noValue();
                values[spec.identifier] = name == option ? 1.0f : 0.0f;
                return true;
            }
        } else if (name == option) {
            values[spec.identifier] = parseParameterValue(spec, cursor.value());
            return true;
        }
    }
    return false;
}

double
parseSeconds(const std::string &option, const std::string &text)
{
    char *end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // An end short of the text means trailing characters, as in "1.5s". Empty text needs its own
    // test, because there the end matches. isfinite refuses "nan", "inf" and numbers too large for
    // a double.
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value)) {
        throw UsageError(option + ": " + quoted(text) + " is not a number");
    }
    if (value < 0) throw UsageError(option + ": a time must not be negative");
    return value;
}

std::string
helpEntry(const std::string &usage, const std::string &description)
{
    std::string text = "  " + usage;
    // At least one space must separate the columns: 33 characters still fit before column 34,
    // while 34 push the description to a line of its own.
    if (text.size() + 1 > helpColumn) {
        text += "\n";
        text += std::string(helpColumn, ' ');
    } else {
        text.resize(helpColumn, ' ');
    }
    size_t lineLength = helpColumn;
    size_t pos = 0;
    bool lineEmpty = true;
    while (pos < description.size()) {
        size_t end = description.find(' ', pos);
        if (end == std::string::npos) end = description.size();
        const std::string word = description.substr(pos, end - pos);
        // A description line holds 80 - 34 = 46 characters. A longer word is not split but runs
        // past the edge, and the lineEmpty test avoids a blank line before it.
        if (!lineEmpty && lineLength + 1 + word.size() > helpWidth) {
            text += "\n" + std::string(helpColumn, ' ');
            lineLength = helpColumn;
            lineEmpty = true;
        }
        if (!lineEmpty) {
            text += ' ';
            ++lineLength;
        }
        text += word;
        lineLength += word.size();
        lineEmpty = false;
        pos = end + 1;
    }
    return text + "\n";
}

std::string
parameterHelp(const ParameterValues &defaults, const DefaultReason &why, const ParameterSummary &summary)
{
    std::string text;
    for (const ParameterSpec &spec : parameterTable()) {
        std::string usage = std::string("--") + spec.option;
        std::string range;
        if (spec.kind == Kind::Switch) {
            usage += ", --no-" + std::string(spec.option);
            range = "0 or 1";
        } else if (spec.kind == Kind::Choice) {
            usage += " NAME";
            for (size_t i = 0; i < spec.valueNames.size(); ++i) {
                // Names count up from the minimum: with a minimum of 0 the range starts "0 none, 1
                // sum-to-1".
                range += (i ? ", " : "") + formatNumber(spec.minValue + i) + " " +
                         spec.valueNames[i];
            }
        } else {
            usage += spec.unit[0] ? " SEC" : " N";
            range = formatNumber(spec.minValue) + " to " + formatNumber(spec.maxValue);
            if (spec.wholeNumbers) range += ", whole numbers";
        }
        // at() throws if an identifier is missing, so defaults must cover the whole table, as the
        // map from defaultParameterValues does.
        const float value = defaults.at(spec.identifier);
        std::string defaultText = "default " + describeValue(spec, value);
        // why is called only here and must be callable if a default differs; summary may be null.
        if (value != spec.pluginDefault) {
            defaultText += " (the plug-in's own: " + describeValue(spec, spec.pluginDefault) +
                     "; measured: " + why(spec) + ")";
        }
        const std::string own = summary ? summary(spec) : std::string();
        text += helpEntry(usage, (own.empty() ? std::string(spec.summary) : own) + ". " + spec.identifier + ": " +
                          range + "; " + defaultText);
    }
    return text;
}

}
