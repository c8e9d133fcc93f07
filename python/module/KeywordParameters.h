#ifndef DUETTO_PYTHON_KEYWORDPARAMETERS_H
#define DUETTO_PYTHON_KEYWORDPARAMETERS_H

#include "ParameterTable.h"

#include <pybind11/pybind11.h>

#include <set>
#include <string>

namespace duetto::python {

// The keyword of a plug-in parameter: its long option with "_" for "-"
// (zone_width for --zone-width). Its identifier (zonewidth) is taken too.
std::string keywordOf(const ParameterSpec &spec);

// The plug-in parameters among keywords, set over defaults: a number, a
// bool for a switch, or text as the command line takes it ("sum-to-1",
// "on"). Every keyword must be a parameter: TypeError for an unknown one,
// one given twice (by keyword and identifier) or a value of the wrong
// type; ValueError with the programs' message for a value they refuse.
// given receives the identifiers set.
ParameterValues keywordParameters(const pybind11::dict &keywords, const std::string &function,
                                  ParameterValues defaults, std::set<std::string> &given);

}

#endif
