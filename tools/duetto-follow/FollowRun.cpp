#include "FollowRun.h"

#include "AnalysisSettings.h"
#include "AudioInput.h"
#include "Failure.h"
#include "Follower.h"
#include "HostSpectrum.h"
#include "LiveInput.h"
#include "OutputFile.h"
#include "PositionOutput.h"
#include "TextWriters.h"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace duetto::follow {

using duetto::AudioInput;
using duetto::Failure;
using duetto::quoted;

namespace {

// The live input, checked before anything is read from it.
std::unique_ptr<LiveInput> openLive(const FollowOptions &options, const AnalysisSettings &settings)
{
    if (options.live == "-") {
        if (analysisRate(options.rawRateHz) == 0) {
            throw Failure("--raw-rate " + std::to_string(options.rawRateHz) +
                          " Hz is below what the analysis supports");
        }
        return openRawInput(STDIN_FILENO, options.rawFormat, options.rawRateHz,
                            options.rawChannels, settings.rateHz);
    }
    std::unique_ptr<AudioInput> file(new AudioInput(options.live, "live"));
    if (analysisRate(file->fileRate()) == 0) {
        throw Failure("live " + quoted(options.live) + " has a sample rate of " +
                      std::to_string(file->fileRate()) + " Hz, below what the analysis supports");
    }
    file->setOutputRate(settings.rateHz);
    return openLiveFile(std::move(file), options.realtime);
}

void writeFinal(const FollowOptions &options, const AnalysisSettings &settings,
                const std::vector<std::pair<int, int>> &path)
{
    duetto::Alignment alignment;
    for (const auto &point : path) {
        alignment.path.push_back({ settings.frameTimeSec(point.first), settings.frameTimeSec(point.second) });
    }
    duetto::writeOutput(options.finalPath, duetto::csvText(alignment, false));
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

    // Everything that can be refused is, before the live input is touched.
    AudioInput reference(options.reference, "reference");
    const AnalysisSettings settings =
        analysisSettings(reference.fileRate(), options.parameters,
                         "reference " + quoted(options.reference));
    PositionOutput output(options);
    std::unique_ptr<LiveInput> live = openLive(options, settings);
    reference.setOutputRate(settings.rateHz);
    std::vector<std::vector<double>> features = featuresOf(reference, settings);
    if (features.empty()) throw Failure("reference " + quoted(options.reference) + " holds no audio");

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

    output.start();
    std::vector<float> samples(settings.stepSamples);
    for (;;) {
        const size_t got = live->read(samples.data(), samples.size());
        if (got == 0) break;
        stream.push(samples.data(), got, onFrame);
    }
    stream.finish(onFrame);
    const std::string warning = live->endWarning();
    if (!warning.empty()) duetto::printError("warning: " + warning);

    if (!options.finalPath.empty()) writeFinal(options, settings, follower.finalPath());
    return duetto::ExitSuccess;
}

}
