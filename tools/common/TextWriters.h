#ifndef DUETTO_TOOLS_TEXTWRITERS_H
#define DUETTO_TOOLS_TEXTWRITERS_H

#include "Alignment.h"

#include <string>
#include <vector>

namespace duetto {

// The path as CSV: the header "time_a_sec,time_b_sec" and one row per path
// point, seconds printed with "%.6f". With reverse the columns trade places
// (header "time_b_sec,time_a_sec").
std::string csvText(const Alignment &alignment, bool reverse);

// One JSON object: the inputs, the analysis rate and step, the parameters,
// and the path, both timelines, the divergence and the tempo ratio, each as
// an object of equally long number arrays (see the definition for the keys).
std::string jsonText(const Alignment &alignment);

// One line per time: the time in B matching each time in A (with reverse,
// in A for each time in B), "%.6f". Throws Failure for a time past the end
// of the file it is taken in.
std::string atText(const Alignment &alignment, const std::vector<double> &times, bool reverse);

}

#endif
