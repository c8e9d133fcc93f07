#include "Run.h"

#include "Aligner.h"
#include "Batch.h"
#include "Failure.h"
#include "OutputFile.h"
#include "PluginDiagnostics.h"
#include "PluginHost.h"
#include "Progress.h"
#include "SvgPlot.h"
#include "TextWriters.h"

#include <cstdio>

namespace duettoalign {

namespace {

int alignPair(const Options &options)
{
    Alignment alignment;
    {
        ProgressBar bar(options.progress, "aligning");
        alignment = alignFiles(options.fileA, options.fileB, options.parameters,
            [&bar](double doneSec, double totalSec) {
                if (totalSec >= progressMinSec) bar.update(doneSec, totalSec);
            });
    }

    // Everything is formatted before anything is written, so that a bad
    // --at leaves no files behind.
    std::string text;
    if (!options.atTimes.empty()) {
        text = atText(alignment, options.atTimes, options.reverse);
    } else if (options.format == OutputFormat::Json) {
        text = jsonText(alignment);
    } else {
        text = csvText(alignment, options.reverse);
    }
    if (!options.plotPath.empty()) writeFileAtomically(options.plotPath, svgText(alignment));
    writeOutput(options.outputPath, text);
    return ExitSuccess;
}

}

int
run(const Options &options)
{
    switch (options.mode) {
    case Options::Mode::Help:
        writeOutput("", helpText());
        return ExitSuccess;
    case Options::Mode::Version:
        writeOutput("", versionText());
        return ExitSuccess;
    case Options::Mode::Batch:
    case Options::Mode::Align:
        break;
    }
    setPluginSearchPath();
    PluginDiagnostics diagnostics(options.verbose);
    if (options.mode == Options::Mode::Batch) return runBatch(options);
    return alignPair(options);
}

}
