#include "Run.h"

#include "Aligner.h"
#include "Batch.h"
#include "CleanExit.h"
#include "Failure.h"
#include "OutputFile.h"
#include "PluginDiagnostics.h"
#include "PluginHost.h"
#include "Progress.h"
#include "SvgPlot.h"
#include "TextWriters.h"

#include <cstdio>
#include <memory>

namespace duettoalign {

namespace {

// Refuses, before any work, outputs that would overwrite an input or each other.
void checkOutputs(const Options &options)
{
    const FileIdentity a = fileIdentity(options.fileA);
    const FileIdentity b = fileIdentity(options.fileB);
    struct Named { const char *option; const std::string &path; };
    for (const Named &o : { Named { "--output", options.outputPath }, Named { "--plot", options.plotPath } }) {
        if (o.path.empty() || o.path == "-") continue;
        const FileIdentity out = fileIdentity(o.path);
        for (const auto &input : { std::make_pair("A", &a), std::make_pair("B", &b) }) {
            if (sameFile(out, *input.second)) {
                throw UsageError(std::string(o.option) + " " + quoted(o.path) + " is the input " +
                                 input.first + ": refusing to overwrite it");
            }
        }
    }
    if (!options.plotPath.empty() && !options.outputPath.empty() && options.outputPath != "-" &&
        sameFile(fileIdentity(options.outputPath), fileIdentity(options.plotPath))) {
        throw UsageError("--output " + quoted(options.outputPath) + " and --plot " +
                         quoted(options.plotPath) + " name the same file");
    }
}

int alignPair(const Options &options)
{
    checkOutputs(options);
    // Opened before the alignment, so that an output that cannot be written
    // fails at once rather than after it.
    std::unique_ptr<OutputFile> plot;
    std::unique_ptr<OutputFile> output;
    if (!options.plotPath.empty()) plot.reset(new OutputFile(options.plotPath));
    if (!options.outputPath.empty() && options.outputPath != "-") {
        output.reset(new OutputFile(options.outputPath));
    }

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
    if (plot) plot->commit(svgText(alignment));
    if (output) {
        output->commit(text);
    } else {
        writeOutput("", text);
    }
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
    installCleanExitHandlers();
    setPluginSearchPath();
    PluginDiagnostics diagnostics(options.verbose);
    if (options.mode == Options::Mode::Batch) return runBatch(options);
    return alignPair(options);
}

}
