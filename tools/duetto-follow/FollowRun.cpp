#include "FollowRun.h"

#include "AnalysisSettings.h"
#include "AudioInput.h"
#include "CleanExit.h"
#include "Diagnostics.h"
#include "Failure.h"
#include "JackInput.h"
#include "LiveFollow.h"
#include "LiveInput.h"
#include "OutputFile.h"
#include "PluginDiagnostics.h"
#include "PositionOutput.h"
#include "ScoreAudio.h"
#include "TextWriters.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace duetto::follow {

using duetto::AudioInput;
using duetto::Failure;
using duetto::UsageError;
using duetto::quoted;

namespace {

std::string secondsText(double sec)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", sec);
    return text;
}

// Refuses a --final that names one of the inputs, however it is spelt
// (another path to it, a symbolic link).
void checkFinalIsNoInput(const FollowOptions &options)
{
    const duetto::FileIdentity final = duetto::fileIdentity(options.finalPath);
    struct Input { const char *what; const std::string &path; };
    for (const Input &input : { Input { "the reference", options.reference }, Input { "the live input", options.live } }) {
        if (input.path == "-" || input.path.empty()) continue;
        if (duetto::sameFile(final, duetto::fileIdentity(input.path))) {
            throw UsageError("--final " + quoted(options.finalPath) + " is " + input.what +
                             ": refusing to overwrite it");
        }
    }
}

// The live input, checked before anything is read from it.
std::unique_ptr<LiveInput> openLive(const FollowOptions &options, const AnalysisSettings &settings)
{
    if (options.jack) return openJackInput(options.jackName, options.connect, settings.rateHz);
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

// What the first SIGINT, SIGTERM or SIGHUP does (on the signal thread):
// while the live input is followed it ends the input, and the follower
// finishes its lines and --final; before then there is nothing to keep,
// and the signal ends the program at once, as a second one always does.
class SignalStop {
public:
    static SignalStop &instance() {
        static SignalStop *s = new SignalStop;   // never destroyed: the signal thread may outlive main
        return *s;
    }

    bool onSignal(int signalNumber) {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_live) return false;
        m_signal = signalNumber;
        m_live->stop();
        return true;
    }

    // live is followed from now on (nullptr: no more).
    void following(LiveInput *live) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_live = live;
    }

    // The signal that ended following, or 0.
    int signal() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_signal;
    }

private:
    std::mutex m_lock;
    LiveInput *m_live = nullptr;
    int m_signal = 0;
};

// Keeps a live input registered for the signals while it is followed.
struct Following {
    explicit Following(LiveInput &live) { SignalStop::instance().following(&live); }
    ~Following() { SignalStop::instance().following(nullptr); }
};

std::string signalName(int signalNumber)
{
    switch (signalNumber) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(signalNumber);
    }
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

    duetto::installCleanExitHandlers([](int signalNumber) {
        return SignalStop::instance().onSignal(signalNumber);
    });

    // A descriptor the program was started without would be taken by the
    // first file opened, which would then be read as the live input or
    // written with the lines.
    if (options.live == "-" && ::fcntl(STDIN_FILENO, F_GETFD) < 0) throw Failure("standard input is closed");
    if (::fcntl(STDOUT_FILENO, F_GETFD) < 0) throw Failure("standard output is closed");

    // Everything that can be refused is, before the live input is touched:
    // the inputs, the --final file (opened now, so that a folder that
    // cannot be written costs no performance) and the OSC address.
    if (!options.finalPath.empty()) checkFinalIsNoInput(options);
    if (!options.soundFont.empty()) duetto::setSoundFont(options.soundFont);
    AudioInput reference(options.reference, "reference");
    reference.setTruncatedAdvice("");
    std::vector<duetto::ScoreBeat> beats;
    if (reference.score()) {
        // A score counted in SMPTE frames has no beats: its lines give none.
        try {
            beats = reference.score()->beats();
        } catch (const Failure &) {
            if (!options.beatOscHost.empty()) throw;
        }
    } else if (!options.beatOscHost.empty()) {
        throw UsageError("--beat-osc needs a MIDI score as the reference; " + reference.what() + " is not one");
    }
    const AnalysisSettings settings =
        analysisSettings(reference.fileRate(), options.parameters, reference.what());
    std::unique_ptr<duetto::OutputFile> finalFile;
    if (!options.finalPath.empty()) finalFile.reset(new duetto::OutputFile(options.finalPath));
    PositionOutput output(options);
    output.setBeats(std::move(beats));
    std::unique_ptr<LiveInput> live = openLive(options, settings);

    // A live source is taken in from now on, while the reference is
    // analysed; what it sends meanwhile is followed as soon as that is done.
    live->start();
    const bool liveSource = options.live == "-" || options.jack;
    // The core's lines (the finder's check of the band at the end, among
    // them) go through the filter: only its errors and warnings are passed on.
    Diagnostics::setStream(&duetto::PluginDiagnostics::filteredStream());
    ReferenceFrames features = referenceFeatures(reference, settings, reference.what());
    for (const std::string &w : referenceWarnings(reference)) duetto::printError("warning: " + w);

    // The last frame's window reaches past the reference's end; no
    // estimate does.
    const double referenceEndSec = reference.durationSec();
    EstimateRule rule;
    rule.steady = !options.rawPosition;
    LiveFollow follow(settings, std::move(features), referenceEndSec, !options.finalPath.empty(), rule,
                      reference.leadInSec(), referenceOnsets(reference, settings));
    auto onPosition = [&output](double liveSec, double referenceSec, double tempoRatio) {
        output.write(liveSec, referenceSec, tempoRatio);
    };

    // A live input that fails part way (a read error, a server gone) ends
    // following as its end would: the lines so far and --final are kept,
    // and the failure is reported last.
    std::string failure;
    int64_t liveSamples = 0;
    {
        Following registered(*live);
        output.start(settings.hopSec(), referenceEndSec);
        if (liveSource) {
            duetto::printError("ready: following " + live->description() + " against " + reference.what() +
                               " (" + secondsText(referenceEndSec) + ")");
        }
        std::vector<float> samples(settings.stepSamples);
        for (;;) {
            size_t got = 0;
            try {
                got = live->read(samples.data(), samples.size());
            } catch (const Failure &f) {
                failure = f.what();
            }
            if (got == 0) break;
            liveSamples += int64_t(got);
            follow.push(samples.data(), got, onPosition);
        }
    }
    follow.finish(onPosition);
    output.finish();
    if (const int signalNumber = SignalStop::instance().signal()) {
        duetto::printError(signalName(signalNumber) + ": following ended at " +
                           secondsText(double(liveSamples) / settings.rateHz) + " of live input");
    }
    const std::string warning = live->endWarning();
    if (!warning.empty()) duetto::printError("warning: " + warning);

    // An input that failed before any audio came leaves no path to write.
    if (!failure.empty() && liveSamples == 0) throw Failure(failure);
    if (finalFile) finalFile->commit(duetto::csvText(follow.finalPath(), false));
    if (!failure.empty()) {
        throw Failure(failure + ": following ended at " + secondsText(double(liveSamples) / settings.rateHz) +
                      " of live input");
    }
    return duetto::ExitSuccess;
}

}
