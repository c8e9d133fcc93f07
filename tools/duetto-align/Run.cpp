#include "Run.h"

#include "Aligner.h"
#include "Batch.h"
#include "CleanExit.h"
#include "DecoderMessages.h"
#include "Failure.h"
#include "LabelFile.h"
#include "ListeningPage.h"
#include "OutputFile.h"
#include "PluginDiagnostics.h"
#include "PluginHost.h"
#include "Progress.h"
#include "ScoreAudio.h"
#include "ScoreBeats.h"
#include "SvgPlot.h"
#include "TextWriters.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace duetto {

namespace {

// What the run reads: the audio and the labels files.
InputFiles inputsOf(const Options &options)
{
    InputFiles inputs;
    inputs.add(options.fileA, "the input A");
    inputs.add(options.fileB, "the input B");
    for (const std::string &labels : options.labelFiles) inputs.add(labels, "the labels file " + quoted(labels));
    return inputs;
}

// Refuses, before any work, outputs that would overwrite an input or each
// other (the outputs of --labels are checked by labelOutputs).
void checkOutputs(const Options &options)
{
    const InputFiles inputs = inputsOf(options);
    if (options.labelFiles.empty()) inputs.refuseOverwriting(options.outputPath, "--output " + quoted(options.outputPath));
    if (!options.plotPath.empty()) inputs.refuseOverwriting(options.plotPath, "--plot " + quoted(options.plotPath));
    if (!options.beatsPath.empty() && options.beatsPath != "-") {
        inputs.refuseOverwriting(options.beatsPath, "--beats " + quoted(options.beatsPath));
    }
    struct Named { const char *option; const std::string &path; };
    const Named outputs[] = { { "--output", options.outputPath }, { "--plot", options.plotPath },
                              { "--beats", options.beatsPath } };
    for (size_t i = 0; i < 3; ++i) {
        for (size_t j = i + 1; j < 3; ++j) {
            const Named &x = outputs[i];
            const Named &y = outputs[j];
            if (x.path.empty() || x.path == "-" || y.path.empty() || y.path == "-") continue;
            if (sameFile(fileIdentity(x.path), fileIdentity(y.path))) {
                throw UsageError(std::string(x.option) + " " + quoted(x.path) + " and " + y.option + " " +
                                 quoted(y.path) + " name the same file");
            }
        }
    }
}

// The score's beats, for --beats: the score is A, or else B. Read before
// the alignment, so that a score without beats costs no time.
struct ScoreSide {
    std::vector<ScoreBeat> beats;
    bool isB = false;
};

ScoreSide scoreBeats(const Options &options)
{
    ScoreSide side;
    side.isB = !isMidiFile(options.fileA);
    if (side.isB && !isMidiFile(options.fileB)) {
        throw UsageError("--beats needs a MIDI score as A or B; neither " + quoted(options.fileA) +
                         " nor " + quoted(options.fileB) + " is one");
    }
    const std::string &path = side.isB ? options.fileB : options.fileA;
    side.beats = Score::read(path, std::string(side.isB ? "B" : "A") + " " + quoted(path)).beats();
    return side;
}

std::string beatsText(const Options &options, const ScoreSide &side, const Alignment &alignment)
{
    const TimeMap toPerformance(alignment, side.isB);
    const std::vector<BeatTiming> timings =
        beatTimings(side.beats, [&toPerformance](double sec) { return toPerformance(sec); });
    return options.format == OutputFormat::Json ? beatsJson(timings) : beatsCsv(timings);
}

// The alignment, with a progress bar for long inputs; its warnings are
// printed once the bar is gone.
Alignment alignWithProgress(const Options &options)
{
    Alignment alignment;
    {
        ProgressBar bar(options.progress, "aligning");
        alignment = alignNarrowFirst(options.fileA, options.fileB, options.parameters,
                                     options.zoneWidthGiven,
            [&bar](double doneSec, double totalSec) {
                if (totalSec >= progressMinSec) bar.update(doneSec, totalSec);
            }, options.allowTruncated, options.refine);
    }
    for (const std::string &warning : alignment.warnings) printError("warning: " + warning);
    return alignment;
}

bool isFolder(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string baseName(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where each --labels file goes: stdout or -o for one file, or the folder
// -o names, under the file's own name. Refuses outputs that would replace
// an input (audio or labels) or each other.
std::vector<std::string> labelOutputs(const Options &options, bool intoFolder)
{
    const InputFiles inputs = inputsOf(options);
    std::vector<std::string> outputs;
    std::set<std::string> names;
    for (const std::string &labels : options.labelFiles) {
        std::string output = options.outputPath;
        if (intoFolder) {
            if (labels == "-") throw UsageError("--labels - (the standard input) has no name to write it under");
            const std::string name = baseName(labels);
            if (!names.insert(name).second) {
                throw UsageError("two --labels files are named " + quoted(name) + "; -o " +
                                 quoted(options.outputPath) + " can hold only one");
            }
            output = options.outputPath + (output.back() == '/' ? "" : "/") + name;
        }
        if (!output.empty() && output != "-") {
            inputs.refuseOverwriting(output, "the output " + quoted(output));
            if (!options.plotPath.empty() && sameFile(fileIdentity(output), fileIdentity(options.plotPath))) {
                throw UsageError("the output " + quoted(output) + " and --plot name the same file");
            }
        }
        outputs.push_back(output);
    }
    return outputs;
}

// A folder made for the outputs, taken away again if they are never written.
class MadeFolder {
public:
    explicit MadeFolder(const std::string &path) {
        if (::mkdir(path.c_str(), 0777) == 0) {
            m_path = path;
        } else if (errno != EEXIST) {
            throw Failure("cannot make the folder " + quoted(path) + ": " + std::strerror(errno));
        }
    }
    ~MadeFolder() {
        if (!m_path.empty()) ::rmdir(m_path.c_str());   // only while it is empty
    }
    void keep() { m_path.clear(); }

private:
    std::string m_path;
};

int carryLabelFiles(const Options &options)
{
    // Every labels file is read and checked, and every output opened, before
    // the alignment, so that a bad one costs no time and leaves nothing behind.
    checkOutputs(options);
    std::vector<LabelFile> files;
    for (const std::string &path : options.labelFiles) {
        files.push_back(LabelFile::read(path, options.labelsFormat));
        for (const std::string &warning : files.back().warnings()) printError("warning: " + warning);
    }
    const bool intoFolder = options.labelFiles.size() > 1 || isFolder(options.outputPath) ||
                            (!options.outputPath.empty() && options.outputPath.back() == '/');
    const std::vector<std::string> paths = labelOutputs(options, intoFolder);
    std::unique_ptr<MadeFolder> folder;
    if (intoFolder) folder.reset(new MadeFolder(options.outputPath));
    std::unique_ptr<OutputFile> plot;
    if (!options.plotPath.empty()) plot.reset(new OutputFile(options.plotPath));
    std::vector<std::unique_ptr<OutputFile>> outputs;
    for (const std::string &path : paths) {
        outputs.emplace_back(path.empty() || path == "-" ? nullptr : new OutputFile(path));
    }

    const Alignment alignment = alignWithProgress(options);
    std::vector<std::string> texts;
    for (const LabelFile &file : files) {
        std::string warning;
        texts.push_back(carriedBytes(file, alignment, options.reverse, warning));
        if (!warning.empty()) printError(warning);
    }

    if (plot) plot->commit(svgText(alignment));
    if (folder) folder->keep();
    for (size_t i = 0; i < files.size(); ++i) {
        if (outputs[i]) {
            outputs[i]->commit(texts[i]);
        } else {
            writeOutput("", texts[i]);
        }
    }
    return ExitSuccess;
}

int alignPair(const Options &options)
{
    if (!options.labelFiles.empty()) return carryLabelFiles(options);
    checkOutputs(options);
    // Opened before the alignment, so that an output that cannot be written
    // fails at once rather than after it.
    ScoreSide score;
    if (!options.beatsPath.empty()) score = scoreBeats(options);
    std::unique_ptr<OutputFile> plot;
    std::unique_ptr<OutputFile> output;
    std::unique_ptr<OutputFile> beats;
    if (!options.plotPath.empty()) plot.reset(new OutputFile(options.plotPath));
    if (!options.outputPath.empty() && options.outputPath != "-") {
        output.reset(new OutputFile(options.outputPath));
    }
    if (!options.beatsPath.empty() && options.beatsPath != "-") beats.reset(new OutputFile(options.beatsPath));

    const Alignment alignment = alignWithProgress(options);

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
    const std::string beatsLines = options.beatsPath.empty() ? "" : beatsText(options, score, alignment);
    if (plot) plot->commit(svgText(alignment));
    if (beats) beats->commit(beatsLines);
    if (output) {
        output->commit(text);
    } else {
        writeOutput("", text);
    }
    if (options.beatsPath == "-") writeOutput("", beatsLines);   // the path went to -o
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
    case Options::Mode::Page:
    case Options::Mode::Align:
        break;
    }
    if (!options.soundFont.empty()) setSoundFont(options.soundFont);
    installCleanExitHandlers();
    catchDecoderMessages();
    setPluginSearchPath();
    PluginDiagnostics diagnostics(options.verbose);
    if (options.mode == Options::Mode::Batch) return runBatch(options);
    if (options.mode == Options::Mode::Page) return writeListeningPage(options);
    return alignPair(options);
}

}
