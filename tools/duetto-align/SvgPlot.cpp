/*
 * Builds a whole SVG document as one string, and leaves writing it to the caller. The axis spans
 * are settled first, from the file durations and the path, because the scale and the tick spacing
 * both depend on them. One scale then turns seconds into image coordinates for the ticks, the
 * diagonal and the path, so they stay in register. Elements are appended in painting order: the
 * white background comes first and the path last, on top of the rest.
 */
#include "SvgPlot.h"

#include "TextEscapes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace duetto {

namespace {

// The margins leave a plot area 540 wide and 530 high. The bottom one has to hold both the tick
// labels, at y 600, and the axis title, at y 625.
const double imageWidth = 640;
const double imageHeight = 640;
const double marginLeft = 70;
const double marginRight = 30;
const double marginTop = 50;
const double marginBottom = 60;
const double plotWidth = imageWidth - marginLeft - marginRight;
const double plotHeight = imageHeight - marginTop - marginBottom;
const double tickLength = 6;

// The format must take exactly one double. Coordinates use the default two decimals, while "%g"
// keeps labels short: 20 rather than 20.00.
std::string number(double value, const char *format = "%.2f")
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// 1, 2 or 5 times a power of ten, giving at most eight intervals over span.
double tickStep(double span)
{
    // The span must be above zero for the logarithm to be finite; svgText sees to that. For a span
    // of 100, raw is 12.5 and power is 10, so 10 is too small and 20 is chosen, giving five
    // intervals.
    const double raw = span / 8;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (const double m : { 1.0, 2.0, 5.0, 10.0 }) {
        if (m * power >= raw) return m * power;
    }
    return 10 * power;
}

// Maps seconds to image coordinates.
struct Scale {
    // Both spans are divisors, so neither may be zero.
    double spanA;
    double spanB;
    double x(double timeASec) const { return marginLeft + timeASec / spanA * plotWidth; }
    // SVG's y grows downwards, so time is subtracted from the bottom edge: 0 s lands at 580 and
    // spanB at 50.
    double y(double timeBSec) const { return marginTop + plotHeight - timeBSec / spanB * plotHeight; }
};

std::string axisTicks(const Scale &scale, bool horizontal, double span)
{
    const double step = tickStep(span);
    std::string out;
    // The small tolerance keeps the last tick when rounding lifts it just past the span: with a
    // span of 0.3 and a step of 0.05, 6 * 0.05 comes out slightly above 0.3.
    for (int i = 0; i * step <= span * (1 + 1e-9); ++i) {
        const double t = i * step;
        const std::string label = number(t, "%g");
        if (horizontal) {
            const std::string x = number(scale.x(t));
            const std::string y0 = number(marginTop + plotHeight);
            out += "    <line stroke=\"black\" x1=\"" + x + "\" y1=\"" + y0 + "\" x2=\"" + x + "\" y2=\"" +
                   number(marginTop + plotHeight + tickLength) + "\"/>\n";
            out += "    <text x=\"" + x + "\" y=\"" + number(marginTop + plotHeight + 20) +
                   "\" text-anchor=\"middle\">" + label + "</text>\n";
        } else {
            const std::string y = number(scale.y(t));
            out += "    <line stroke=\"black\" x1=\"" + number(marginLeft - tickLength) + "\" y1=\"" + y +
                   "\" x2=\"" + number(marginLeft) + "\" y2=\"" + y + "\"/>\n";
            // Text is placed by its baseline, so it is moved 4 down to look centred on the tick.
            out += "    <text x=\"" + number(marginLeft - 10) + "\" y=\"" + number(scale.y(t) + 4) +
                   "\" text-anchor=\"end\">" + label + "</text>\n";
        }
    }
    return out;
}

}

std::string
svgText(const Alignment &alignment)
{
    // The axes run to the end of each file, or of the path if it goes further.
    double spanA = alignment.durationASec;
    double spanB = alignment.durationBSec;
    for (const TimePair &p : alignment.path) {
        spanA = std::max(spanA, p.timeASec);
        spanB = std::max(spanB, p.timeBSec);
    }
    // Empty files with an empty path would give a span of zero, which neither the scale nor
    // tickStep can take.
    spanA = std::max(spanA, 1e-3);
    spanB = std::max(spanB, 1e-3);
    const Scale scale { spanA, spanB };
    const double bottom = marginTop + plotHeight;
    const double right = marginLeft + plotWidth;
    // Equal times exist only up to the shorter span: with 100 s and 80 s, the diagonal stops at 80
    // s on both axes.
    const double diagonalEnd = std::min(spanA, spanB);

    std::string out;
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(imageWidth, "%g") +
           "\" height=\"" + number(imageHeight, "%g") + "\" viewBox=\"0 0 " +
           number(imageWidth, "%g") + " " + number(imageHeight, "%g") +
           "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    out += "  <title>Alignment of " + escapedForXml(alignment.fileA) + " (A) and " +
           escapedForXml(alignment.fileB) + " (B)</title>\n";
    out += "  <rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    out += "  <text x=\"" + number(imageWidth / 2) + "\" y=\"24\" text-anchor=\"middle\" font-size=\"14\">" +
           escapedForXml(alignment.fileA) + " against " + escapedForXml(alignment.fileB) + "</text>\n";
    out += "  <rect id=\"plot-area\" x=\"" + number(marginLeft) + "\" y=\"" + number(marginTop) +
           "\" width=\"" + number(plotWidth) + "\" height=\"" + number(plotHeight) +
           "\" fill=\"none\" stroke=\"#ccc\"/>\n";

    out += "  <g id=\"x-axis\" fill=\"black\">\n";
    out += "    <line stroke=\"black\" x1=\"" + number(marginLeft) + "\" y1=\"" + number(bottom) + "\" x2=\"" +
           number(right) + "\" y2=\"" + number(bottom) + "\"/>\n";
    out += axisTicks(scale, true, spanA);
    out += "    <text x=\"" + number(marginLeft + plotWidth / 2) + "\" y=\"" +
           number(imageHeight - 15) + "\" text-anchor=\"middle\">Time in A (s)</text>\n";
    out += "  </g>\n";

    out += "  <g id=\"y-axis\" fill=\"black\">\n";
    out += "    <line stroke=\"black\" x1=\"" + number(marginLeft) + "\" y1=\"" + number(marginTop) + "\" x2=\"" +
           number(marginLeft) + "\" y2=\"" + number(bottom) + "\"/>\n";
    out += axisTicks(scale, false, spanB);
    // The rotation is about the text's own anchor point, so the title turns to read upwards
    // without moving away from the axis's middle.
    out += "    <text x=\"20\" y=\"" + number(marginTop + plotHeight / 2) +
           "\" text-anchor=\"middle\" transform=\"rotate(-90 20 " +
           number(marginTop + plotHeight / 2) + ")\">Time in B (s)</text>\n";
    out += "  </g>\n";

    out += "  <line id=\"diagonal\" x1=\"" + number(scale.x(0)) + "\" y1=\"" + number(scale.y(0)) +
           "\" x2=\"" + number(scale.x(diagonalEnd)) + "\" y2=\"" + number(scale.y(diagonalEnd)) +
           "\" stroke=\"#999\" stroke-dasharray=\"6 4\"/>\n";

    out += "  <polyline id=\"path\" fill=\"none\" stroke=\"#c0392b\" stroke-width=\"1.5\" points=\"";
    for (size_t i = 0; i < alignment.path.size(); ++i) {
        const TimePair &p = alignment.path[i];
        out += (i ? " " : "") + number(scale.x(p.timeASec)) + "," + number(scale.y(p.timeBSec));
    }
    out += "\"/>\n";
    out += "</svg>\n";
    return out;
}

}
