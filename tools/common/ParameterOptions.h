#ifndef DUETTO_TOOLS_PARAMETEROPTIONS_H
#define DUETTO_TOOLS_PARAMETEROPTIONS_H

#include "ParameterTable.h"

#include <functional>
#include <string>
#include <vector>

namespace duetto {

// Walks the command-line arguments, handing out option values given either
// as the next argument or after "=" in the same one ("--every 0.5",
// "--every=0.5").
class ArgumentCursor {
public:
    explicit ArgumentCursor(const std::vector<std::string> &args) : m_args(args) { }

    bool done() const { return m_index >= m_args.size(); }

    // Moves to the next option, collecting the operands on the way (every
    // argument that does not start with "-", "-" itself, and everything
    // after "--"); false once the arguments are used up. "--name=value" is
    // split into its name and inline value.
    bool nextOption();

    // The operands met so far, in order.
    const std::vector<std::string> &operands() const { return m_operands; }

    const std::string &name() const { return m_current; }

    // The option's value; throws UsageError when there is none.
    std::string value();

    // Throws UsageError when an option that takes no value was given one.
    void noValue() const;

    // Whether the option came as "--name=value".
    bool hasInlineValue() const { return m_hasInlineValue; }

private:
    const std::vector<std::string> &m_args;
    size_t m_index = 0;
    std::string m_current;
    std::string m_inlineValue;
    bool m_hasInlineValue = false;
    bool m_onlyOperands = false;
    std::vector<std::string> m_operands;

    void next();
};

// True when the arguments ask for help (-h, --help) or the version (-V,
// --version) anywhere before "--", which win over everything else on the
// line; sets version accordingly.
bool asksForHelpOrVersion(const std::vector<std::string> &args, bool &version);

// The plug-in parameters on the command line: the readable long options of
// the parameter table ("--zone-width 20", "--smooth", "--no-smooth") and
// "--param IDENTIFIER=VALUE". When the cursor's current argument is one of
// them, sets its value in values and returns true; otherwise returns false
// and leaves both alone. Throws UsageError for a bad value.
bool parseParameterOption(ParameterValues &values, ArgumentCursor &cursor);

// A time in seconds given to option: a finite number, not negative. Throws
// UsageError naming the option otherwise.
double parseSeconds(const std::string &option, const std::string &text);

// One --help entry: the usage in the first column, the description
// word-wrapped in the second.
std::string helpEntry(const std::string &usage, const std::string &description);

// Why a program's default for a parameter differs from the plug-in's own;
// asked only for those that differ.
using DefaultReason = std::function<std::string(const ParameterSpec &)>;

// What a parameter does in a program where the table's summary does not
// fit it; empty for the table's own.
using ParameterSummary = std::function<std::string(const ParameterSpec &)>;

// The --help entries of every plug-in parameter with the program's
// defaults: the range, the default, and where it is not the plug-in's own,
// the plug-in's and the measurement behind the choice.
std::string parameterHelp(const ParameterValues &defaults, const DefaultReason &why,
                          const ParameterSummary &summary = nullptr);

}

#endif
