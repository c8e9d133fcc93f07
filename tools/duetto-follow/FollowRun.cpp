#include "FollowRun.h"

#include "AnalysisSettings.h"
#include "AudioInput.h"
#include "CleanExit.h"
#include "Failure.h"
#include "Follower.h"
#include "HostSpectrum.h"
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

// A reference shorter than this gives too few frames to follow anything.
const double shortReferenceSec = 1.0;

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

// The warnings a reference that was read whole deserves: how it decoded,
// silence, and a length too short to follow.
void warnAboutReference(const AudioInput &reference)
{
    for (const std::string &w : reference.warnings()) duetto::printError("warning: " + w);
    for (const std::string &w : duetto::contentWarnings(reference, "the positions are meaningless")) {
        duetto::printError("warning: " + w);
    }
    if (reference.durationSec() < shortReferenceSec) {
        char length[32];
        std::snprintf(length, sizeof length, "%.3f s", reference.durationSec());
        duetto::printError("warning: reference " + quoted(reference.path()) + " is only " + length +
                           " long: too short to follow a performance against");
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

void writeFinal(duetto::OutputFile &file, const AnalysisSettings &settings,
                const std::vector<std::pair<int, int>> &path)
{
    duetto::Alignment alignment;
    for (const auto &point : path) {
        alignment.path.push_back({ settings.frameTimeSec(point.first), settings.frameTimeSec(point.second) });
    }
    file.commit(duetto::csvText(alignment, false));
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
        analysisSettings(reference.fileRate(), options.parameters,
                         "reference " + quoted(options.reference));
    std::unique_ptr<duetto::OutputFile> finalFile;
    if (!options.finalPath.empty()) finalFile.reset(new duetto::OutputFile(options.finalPath));
    PositionOutput output(options);
    std::unique_ptr<LiveInput> live = openLive(options, settings);
    // The plug-in's core reports on std::cerr (the finder's check of the
    // band at the end); only its errors and warnings are passed on.
    duetto::PluginDiagnostics diagnostics(false);
    reference.setOutputRate(settings.rateHz);
    std::vector<std::vector<double>> features = featuresOf(reference, settings);
    if (features.empty()) throw Failure("reference " + quoted(options.reference) + " holds no audio");
    warnAboutReference(reference);

    // The last frame's window reaches past the reference's end; no
    // estimate does.
    const double referenceEndSec = reference.durationSec();
    Follower follower(settings, std::move(features), !options.finalPath.empty());
    duetto::SpectrumStream stream(settings.blockSamples, settings.stepSamples,
                                       duetto::HostSpectrum::Transform::HostSdk);
    auto onFrame = [&](const float *spectrum, int64_t frameNo) {
        const double referenceFrame = follower.follow(spectrum);
        output.write(settings.frameTimeSec(double(frameNo)),
                     std::min(settings.frameTimeSec(referenceFrame), referenceEndSec),
                     follower.tempoRatio());
    };

    output.start(settings.hopSec(), referenceEndSec);
    std::vector<float> samples(settings.stepSamples);
    for (;;) {
        const size_t got = live->read(samples.data(), samples.size());
        if (got == 0) break;
        stream.push(samples.data(), got, onFrame);
    }
    stream.finish(onFrame);
    output.finish();
    const std::string warning = live->endWarning();
    if (!warning.empty()) duetto::printError("warning: " + warning);

    if (finalFile) writeFinal(*finalFile, settings, follower.finalPath());
    return duetto::ExitSuccess;
}

}
