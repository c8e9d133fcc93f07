/*
 * Turns Python keyword arguments into plug-in parameter values by way of text. keywordParameters
 * looks each keyword up in the parameter table, has valueText write the value as text, and stores
 * the parsed result under the parameter's identifier, over the defaults it was passed.
 */
#include "KeywordParameters.h"

#include "Failure.h"

namespace py = pybind11;

namespace duetto::python {

std::string
keywordOf(const ParameterSpec &spec)
{
    std::string keyword = spec.option;
    for (char &c : keyword) {
        if (c == '-') c = '_';
    }
    return keyword;
}

namespace {

const ParameterSpec *findKeyword(const std::string &keyword)
{
    for (const ParameterSpec &spec : parameterTable()) {
        if (keyword == keywordOf(spec) || keyword == spec.identifier) return &spec;
    }
    return nullptr;
}

// The value as the command line would give it.
std::string valueText(const ParameterSpec &spec, const std::string &keyword, const py::handle &value)
{
    // Tested before int, because Python's bool is a subclass of int and str() would give "True".
    if (py::isinstance<py::bool_>(value)) return value.cast<bool>() ? "1" : "0";
    if (py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value) ||
        py::isinstance<py::str>(value)) {
        return std::string(py::str(value));
    }
    // numpy's scalars and other numbers.
    if (py::hasattr(value, "__float__") && !py::hasattr(value, "__len__")) {
        // Arrays have a length and fall through to the TypeError; np.int64(3) becomes "3.0".
        return std::string(py::repr(py::float_(py::reinterpret_borrow<py::object>(value))));
    }
    std::string expected = spec.kind == ParameterSpec::Kind::Switch ? "a bool"
                         : spec.kind == ParameterSpec::Kind::Choice ? "a number or a name" : "a number";
    throw py::type_error(keyword + " must be " + expected + ", not " +
                         std::string(py::str(py::type::handle_of(value).attr("__name__"))));
}

}

ParameterValues
keywordParameters(const py::dict &keywords, const std::string &function, ParameterValues values,
                  std::set<std::string> &given)
{
    for (const auto &item : keywords) {
        const std::string keyword = py::str(item.first);
        const ParameterSpec *spec = findKeyword(keyword);
        if (!spec) {
            throw py::type_error(function + "() got an unexpected keyword argument '" + keyword + "'");
        }
        // Keyed by identifier, so zone_width and zonewidth collide here although Python sees two
        // different keywords. The set must be empty on entry.
        if (!given.insert(spec->identifier).second) {
            throw py::type_error(function + "() got " + keywordOf(*spec) + " twice (as " +
                                 keywordOf(*spec) + " and " + spec->identifier + ")");
        }
        try {
            // Only Failure is translated; the TypeError from valueText passes through.
            values[spec->identifier] = parseParameterValue(*spec, valueText(*spec, keyword, item.second));
        } catch (const Failure &failure) {
            throw py::value_error(failure.what());
        }
    }
    return values;
}

}
