#include "FollowRun.h"

#include "AnalysisSettings.h"
#include "AudioInput.h"
#include "CleanExit.h"
#include "Failure.h"
#include "LiveFollow.h"
#include "LiveInput.h"
#include "OutputFile.h"
#include "PluginDiagnostics.h"
#include "PositionOutput.h"
#include "TextWriters.h"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace duetto::follow {

using duetto::AudioInput;
using duetto::Failure;
using duetto::UsageError;
using duetto::quoted;

namespace {

// Refuses a --final that names one of the inputs, however it is spelt
// (another path to it, a symbolic link).
void checkFinalIsNoInput(const FollowOptions &options)
{
    const duetto::FileIdentity final = duetto::fileIdentity(options.finalPath);
    struct Input { const char *what; const std::string &path; };
    for (const Input &input : { Input { "the reference", options.reference }, Input { "the live input", options.live } }) {
        if (input.path == "-") continue;
        if (duetto::sameFile(final, duetto::fileIdentity(input.path))) {
            throw UsageError("--final " + quoted(options.finalPath) + " is " + input.what +
                             ": refusing to overwrite it");
        }
    }
}

// The live input, checked before anything is read from it.
std::unique_ptr<LiveInput> openLive(const FollowOptions &options, const AnalysisSettings &settings)
{
    if (options.live == "-") {
        return openRawInput(STDIN_FILENO, options.rawFormat, options.rawRateHz,
                            options.rawChannels, settings.rateHz);
    }
    std::unique_ptr<AudioInput> file(new AudioInput(options.live, "live"));
    file->setTruncatedAdvice("");
    if (analysisRate(file->fileRate()) == 0) {
        throw Failure("live " + quoted(options.live) + " has a sample rate of " +
                      std::to_string(file->fileRate()) + " Hz, below what the analysis supports");
    }
    file->setOutputRate(settings.rateHz);
    return openLiveFile(std::move(file), options.realtime);
}

}

int
runFollow(const FollowOptions &options)
{
    if (options.mode == FollowOptions::Mode::Help) {
        std::fputs(followHelpText().c_str(), stdout);
        return duetto::ExitSuccess;
    }
    if (options.mode == FollowOptions::Mode::Version) {
        std::fputs(followVersionText().c_str(), stdout);
        return duetto::ExitSuccess;
    }

    duetto::installCleanExitHandlers();

    // Everything that can be refused is, before the live input is touched:
    // the inputs, the --final file (opened now, so that a folder that
    // cannot be written costs no performance) and the OSC address.
    if (!options.finalPath.empty()) checkFinalIsNoInput(options);
    AudioInput reference(options.reference, "reference");
    reference.setTruncatedAdvice("");
    const AnalysisSettings settings =
        analysisSettings(reference.fileRate(), options.parameters, reference.what());
    std::unique_ptr<duetto::OutputFile> finalFile;
    if (!options.finalPath.empty()) finalFile.reset(new duetto::OutputFile(options.finalPath));
    PositionOutput output(options);
    std::unique_ptr<LiveInput> live = openLive(options, settings);
    // The plug-in's core reports on std::cerr (the finder's check of the
    // band at the end); only its errors and warnings are passed on.
    duetto::PluginDiagnostics diagnostics(false);
    std::vector<std::vector<double>> features = referenceFeatures(reference, settings, reference.what());
    for (const std::string &w : referenceWarnings(reference)) duetto::printError("warning: " + w);

    // The last frame's window reaches past the reference's end; no
    // estimate does.
    const double referenceEndSec = reference.durationSec();
    EstimateRule rule;
    rule.steady = !options.rawPosition;
    LiveFollow follow(settings, std::move(features), referenceEndSec, !options.finalPath.empty(), rule);
    auto onPosition = [&output](double liveSec, double referenceSec, double tempoRatio) {
        output.write(liveSec, referenceSec, tempoRatio);
    };

    output.start(settings.hopSec(), referenceEndSec);
    std::vector<float> samples(settings.stepSamples);
    for (;;) {
        const size_t got = live->read(samples.data(), samples.size());
        if (got == 0) break;
        follow.push(samples.data(), got, onPosition);
    }
    follow.finish(onPosition);
    output.finish();
    const std::string warning = live->endWarning();
    if (!warning.empty()) duetto::printError("warning: " + warning);

    if (finalFile) finalFile->commit(duetto::csvText(follow.finalPath(), false));
    return duetto::ExitSuccess;
}

}
