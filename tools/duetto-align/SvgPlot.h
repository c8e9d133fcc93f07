#ifndef DUETTO_ALIGN_SVGPLOT_H
#define DUETTO_ALIGN_SVGPLOT_H

#include "Alignment.h"

#include <string>

namespace duetto {

// A standalone SVG image of the path: time in A across, time in B up, both
// axes in seconds from 0 to the file's length with ticks and labels, the
// diagonal (equal times) dashed for reference, the path as one polyline.
// Elements carry ids "plot-area", "x-axis", "y-axis", "diagonal" and "path".
std::string svgText(const Alignment &alignment);

}

#endif
